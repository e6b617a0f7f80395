package b;

import java.util.ArrayList;
import java.util.List;

/**
 * Runs one native call in a process of its own, so that the test runner can look at exactly
 * what the library wrote to standard output and standard error. Results the runner needs go to
 * standard error as lines starting with "PROBE ".
 */
public final class Probe {
    public static final class Recorder {
        public final List<String> received = new ArrayList<>();

        public void onResult(String message) {
            received.add(message);
        }
    }

    public static final class Thrower {
        public void onResult(String message) {
            throw new IllegalStateException("thrown by onResult");
        }
    }

    static String fromHex(String hex) {
        StringBuilder s = new StringBuilder();
        for (int i = 0; i + 4 <= hex.length(); i += 4) {
            s.append((char) Integer.parseInt(hex.substring(i, i + 4), 16));
        }
        return s.toString();
    }

    static String toHex(String text) {
        StringBuilder s = new StringBuilder();
        for (int i = 0; i < text.length(); i++) {
            s.append(String.format("%04x", (int) text.charAt(i)));
        }
        return s.toString();
    }

    static void report(String line) {
        System.err.println("PROBE " + line);
        System.err.flush();
    }

    public static void main(String[] args) {
        String mode = args[0];
        try {
            switch (mode) {
                case "callback": {
                    Recorder recorder = new Recorder();
                    KavoNative.runCallback(fromHex(args[1]), recorder);
                    for (String r : recorder.received) report("ARG " + toHex(r));
                    report("RETURNED");
                    break;
                }
                case "callback-threads": {
                    // Long lines from several threads at once: each must reach stdout whole.
                    List<Thread> threads = new ArrayList<>();
                    for (int t = 0; t < 8; t++) {
                        final int id = t;
                        Thread thread = new Thread(() -> {
                            for (int i = 0; i < 25; i++) {
                                KavoNative.runCallback("T" + id + "-" + i + "-" + "x".repeat(20000), new Recorder());
                            }
                        });
                        thread.start();
                        threads.add(thread);
                    }
                    for (Thread thread : threads) thread.join();
                    report("RETURNED");
                    break;
                }
                case "callback-throws":
                    KavoNative.runCallback("x", new Thrower());
                    report("RETURNED");
                    break;
                case "callback-null-callback":
                    KavoNative.runCallback("x", null);
                    report("RETURNED");
                    break;
                case "callback-null-input":
                    KavoNative.runCallback(null, new Recorder());
                    report("RETURNED");
                    break;
                case "writer": {
                    // args: path, sheet name (hex), header count, header length
                    int count = Integer.parseInt(args[3]);
                    int length = Integer.parseInt(args[4]);
                    String[] headers = new String[count];
                    for (int i = 0; i < count; i++) headers[i] = "h".repeat(length);
                    long handle = KavoNative.ExcelWriter.init(args[1], fromHex(args[2]), headers);
                    boolean first = KavoNative.ExcelWriter.write(handle, new String[][] {{"a", "b"}});
                    boolean second = KavoNative.ExcelWriter.write(handle, new String[][] {{"c"}});
                    KavoNative.ExcelWriter.close(handle);
                    report("WRITE " + first + " " + second);
                    report("RETURNED");
                    break;
                }
                default:
                    report("UNKNOWN MODE");
            }
        } catch (Throwable t) {
            report("THREW " + t.getClass().getName() + " " + t.getMessage());
        }
    }
}
