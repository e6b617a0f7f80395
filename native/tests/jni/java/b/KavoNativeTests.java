package b;

import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Comparator;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.concurrent.CountDownLatch;
import java.util.stream.Stream;

/**
 * Tests of libkavoinner in a real Java virtual machine. Written files are read back by
 * independent readers (openpyxl, python-docx); what the library prints is captured from a
 * separate probe process. Prints "N passed, N failed" and exits non-zero on any failure.
 *
 * Arguments: library folder, folder of the Python helpers, class path of these classes.
 */
public final class KavoNativeTests {
    static final String PYTHON = "/usr/bin/python3";
    static Path libDir;
    static Path scripts;
    static String classPath;
    static Path work;
    static int passed;
    static int failed;

    interface Body {
        void run() throws Exception;
    }

    static void test(String name, Body body) {
        try {
            body.run();
            passed++;
            System.out.println("ok   " + name);
        } catch (Throwable t) {
            failed++;
            System.out.println("FAIL " + name + ": " + t);
            t.printStackTrace(System.out);
        }
        System.out.flush();
    }

    static void check(boolean condition, String what) {
        if (!condition) throw new AssertionError(what);
    }

    static void eq(Object expected, Object actual, String what) {
        if (expected == null ? actual != null : !expected.equals(actual)) {
            throw new AssertionError(what + ": expected <" + expected + "> but was <" + actual + ">");
        }
    }

    static Throwable thrown(Body body) {
        try {
            body.run();
        } catch (Throwable t) {
            return t;
        }
        return null;
    }

    static void panics(Body body, String what) {
        Throwable t = thrown(body);
        check(t != null && t.getClass() == RuntimeException.class && "Native panic".equals(t.getMessage()),
                what + ": expected RuntimeException \"Native panic\", got " + t);
    }

    static String hex(String text) {
        return text.isEmpty() ? "-" : toHex(text.getBytes(StandardCharsets.UTF_8));
    }

    static String toHex(byte[] bytes) {
        StringBuilder s = new StringBuilder();
        for (byte b : bytes) s.append(String.format("%02x", b & 0xff));
        return s.toString();
    }

    // ---- processes

    static final class Run {
        byte[] out;
        String err;
        int exit;

        List<String> probeLines() {
            List<String> lines = new ArrayList<>();
            for (String line : err.split("\n")) {
                if (line.startsWith("PROBE ")) lines.add(line.substring(6));
            }
            return lines;
        }
    }

    static Run run(List<String> command) throws IOException, InterruptedException {
        ProcessBuilder builder = new ProcessBuilder(command);
        Path out = Files.createTempFile(work, "out", ".txt");
        Path err = Files.createTempFile(work, "err", ".txt");
        builder.redirectOutput(out.toFile()).redirectError(err.toFile());
        Process process = builder.start();
        process.getOutputStream().close();
        Run r = new Run();
        r.exit = process.waitFor();
        r.out = Files.readAllBytes(out);
        r.err = new String(Files.readAllBytes(err), StandardCharsets.UTF_8);
        return r;
    }

    static Run probe(String... args) throws IOException, InterruptedException {
        List<String> command = new ArrayList<>(List.of(javaBinary(), "-Xcheck:jni", "-Djava.library.path=" + libDir, "-cp", classPath, "b.Probe"));
        command.addAll(Arrays.asList(args));
        Run r = run(command);
        // -Xcheck:jni reports misuse of the interface (unchecked exceptions, bad references).
        check(!r.err.contains("WARNING in native method") && !r.err.contains("FATAL ERROR"), "JNI check: " + r.err);
        return r;
    }

    /** A probe whose standard output is redirected by the shell ("&gt;&amp;-" closes it). */
    static Run probeWithStdout(String redirect, String... args) throws IOException, InterruptedException {
        StringBuilder script = new StringBuilder("exec \"$@\" " + redirect);
        List<String> command = new ArrayList<>(List.of("/bin/sh", "-c", script.toString(), "sh",
                javaBinary(), "-Xcheck:jni", "-Djava.library.path=" + libDir, "-cp", classPath, "b.Probe"));
        command.addAll(Arrays.asList(args));
        return run(command);
    }

    static String javaBinary() {
        return Paths.get(System.getProperty("java.home"), "bin", "java").toString();
    }

    static List<String> python(String script, String... args) throws IOException, InterruptedException {
        List<String> command = new ArrayList<>(List.of(PYTHON, scripts.resolve(script).toString()));
        command.addAll(Arrays.asList(args));
        Run r = run(command);
        if (r.exit != 0) throw new AssertionError(script + " failed: " + r.err);
        return Arrays.asList(new String(r.out, StandardCharsets.UTF_8).split("\n"));
    }

    // ---- small natives

    static void smallNatives() {
        test("add wraps around in 32 bits", () -> {
            int[][] cases = {
                {2147483647, 1, -2147483648}, {-2147483648, -1, 2147483647}, {-1, -1, -2}, {0, 0, 0}, {40, 2, 42},
            };
            for (int[] c : cases) eq(c[2], KavoNative.add(c[0], c[1]), "add(" + c[0] + ", " + c[1] + ")");
        });
        test("getSecret returns equal texts in distinct objects", () -> {
            String a = KavoNative.getSecret();
            String b = KavoNative.getSecret();
            eq("山水花鸟月", a, "secret");
            eq(a, b, "second secret");
            check(a != b, "two calls returned the same object");
        });
        test("library exports exactly the eight natives", () -> {
            Run r = run(List.of("nm", "-D", "--defined-only", libDir.resolve("libkavoinner.so").toString()));
            eq(0, r.exit, "nm exit");
            List<String> names = new ArrayList<>();
            for (String line : new String(r.out, StandardCharsets.UTF_8).split("\n")) {
                String[] f = line.trim().split("\\s+");
                if (f.length == 3) names.add(f[2]);
            }
            names.sort(null);
            eq(List.of("Java_b_KavoNative_00024ExcelWriter_close", "Java_b_KavoNative_00024ExcelWriter_init",
                    "Java_b_KavoNative_00024ExcelWriter_write", "Java_b_KavoNative_add",
                    "Java_b_KavoNative_convertDocx", "Java_b_KavoNative_getSecret",
                    "Java_b_KavoNative_readExcel", "Java_b_KavoNative_runCallback"), names, "exported names");
        });
    }

    // ---- runCallback

    static final String GREETING = "Native greeting, ";

    public static final class Recorder {
        final List<String> received = new ArrayList<>();

        public void onResult(String message) {
            received.add(message);
        }
    }

    public static final class StaticOnly {
        public static void onResult(String message) {}
    }

    public static final class WrongArgument {
        public void onResult(Object message) {}
    }

    public static final class Thrower {
        final RuntimeException error = new IllegalStateException("from onResult");

        public void onResult(String message) {
            throw error;
        }
    }

    static void callbacks() {
        test("greeting has 17 characters and ends with a comma and a space", () -> {
            eq(17, GREETING.length(), "greeting length");
            Recorder r = new Recorder();
            KavoNative.runCallback("", r);
            eq(List.of(GREETING), r.received, "empty input");
        });
        test("callback strings cross the boundary in both directions", () -> {
            String bad = "a\uD800b\uD83D\uDE00";  // unpaired high surrogate, then a correct pair
            String[][] cases = {
                {"plain", "plain"},
                {"two\nlines", "two\nlines"},
                {"nul\u0000inside", "nul\u0000inside"},
                {"beyond \uD83D\uDE00 BMP", "beyond \uD83D\uDE00 BMP"},
                {"山水", "山水"},
                {bad, "a\uFFFD\uFFFD\uFFFDb\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"},
                {"\uDC00", "\uFFFD\uFFFD\uFFFD"},
                {"\u0000\uDBFF", "\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"},
            };
            for (String[] c : cases) {
                Recorder r = new Recorder();
                KavoNative.runCallback(c[0], r);
                eq(List.of(GREETING + c[1]), r.received, "onResult argument for " + Probe.toHex(c[0]));
            }
        });
        test("callback line is printed whole on standard output", () -> {
            String[][] cases = {
                {"", ""},
                {"two\nlines", "two\nlines"},
                {"nul\u0000x \uD83D\uDE00", "nul\u0000x \uD83D\uDE00"},
                {"a\uD800b", "a\uFFFD\uFFFD\uFFFDb"},
            };
            for (String[] c : cases) {
                Run r = probe("callback", Probe.toHex(c[0]));
                byte[] expected = ("Received input from Java: " + c[1] + "\n").getBytes(StandardCharsets.UTF_8);
                eq(toHex(expected), toHex(r.out), "stdout for " + Probe.toHex(c[0]));
                eq(List.of("ARG " + Probe.toHex(GREETING + c[1]), "RETURNED"), r.probeLines(), "probe for " + Probe.toHex(c[0]));
            }
        });
        test("concurrent callback lines never interleave", () -> {
            Run r = probe("callback-threads");
            eq(List.of("RETURNED"), r.probeLines(), "probe");
            List<String> lines = new ArrayList<>(Arrays.asList(new String(r.out, StandardCharsets.UTF_8).split("\n")));
            List<String> expected = new ArrayList<>();
            for (int t = 0; t < 8; t++) {
                for (int i = 0; i < 25; i++) expected.add("Received input from Java: T" + t + "-" + i + "-" + "x".repeat(20000));
            }
            lines.sort(null);
            expected.sort(null);
            eq(expected.size(), lines.size(), "line count");
            check(expected.equals(lines), "lines were torn or mixed");
        });
        test("throwing onResult reaches the caller unchanged", () -> {
            Thrower t = new Thrower();
            Throwable seen = thrown(() -> KavoNative.runCallback("x", t));
            check(seen == t.error, "expected the very exception onResult threw, got " + seen);
            Run r = probe("callback-throws");
            eq("Received input from Java: x\n", new String(r.out, StandardCharsets.UTF_8), "stdout");
            eq(List.of("THREW java.lang.IllegalStateException thrown by onResult"), r.probeLines(), "probe");
            check(r.err.contains("[kavoinner] internal failure in runCallback"), "guard report on stderr: " + r.err);
        });
        test("callback without a matching onResult gives NoSuchMethodError", () -> {
            for (Object cb : new Object[] {new Object(), new StaticOnly(), new WrongArgument()}) {
                Throwable seen = thrown(() -> KavoNative.runCallback("x", cb));
                check(seen instanceof NoSuchMethodError, cb.getClass().getSimpleName() + ": got " + seen);
            }
        });
        test("null input or callback gives Native panic", () -> {
            panics(() -> KavoNative.runCallback(null, new Recorder()), "null input");
            panics(() -> KavoNative.runCallback("x", null), "null callback");
            Run in = probe("callback-null-input");
            eq(0, in.out.length, "nothing printed for a null input");
            eq(List.of("THREW java.lang.RuntimeException Native panic"), in.probeLines(), "null input probe");
            Run cb = probe("callback-null-callback");
            eq("Received input from Java: x\n", new String(cb.out, StandardCharsets.UTF_8), "line stays printed");
            eq(List.of("THREW java.lang.RuntimeException Native panic"), cb.probeLines(), "null callback probe");
        });
        test("closed standard output drops the line, a failing one panics", () -> {
            Run closed = probeWithStdout(">&-", "callback", Probe.toHex("x"));
            eq(List.of("ARG " + Probe.toHex(GREETING + "x"), "RETURNED"), closed.probeLines(), "closed stdout");
            Run full = probeWithStdout(">/dev/full", "callback", Probe.toHex("x"));
            eq(List.of("THREW java.lang.RuntimeException Native panic"), full.probeLines(), "stdout on /dev/full");
        });
    }

    // ---- ExcelWriter

    static final class Cell {
        final boolean bold;
        final String valueHex;

        Cell(boolean bold, String valueHex) {
            this.bold = bold;
            this.valueHex = valueHex;
        }
    }

    static final class Book {
        int sheets;
        String titleHex;
        final Map<String, Cell> cells = new HashMap<>();

        Cell at(int row, int col) {
            return cells.get(row + "," + col);
        }

        void expect(int row, int col, String text, boolean bold) {
            Cell c = at(row, col);
            check(c != null, "no cell at " + row + "," + col);
            eq(hex(text), c.valueHex, "value at " + row + "," + col);
            eq(bold, c.bold, "bold at " + row + "," + col);
        }
    }

    static Book readBook(Path path) throws Exception {
        Book book = new Book();
        for (String line : python("xlsx_dump.py", "cells", path.toString())) {
            String[] f = line.split(" ");
            if (f[0].equals("SHEETS")) book.sheets = Integer.parseInt(f[1]);
            if (f[0].equals("TITLE")) book.titleHex = f[1];
            if (f[0].equals("CELL")) book.cells.put(f[1] + "," + f[2], new Cell(f[3].equals("1"), f[4]));
        }
        return book;
    }

    static void writer() {
        test("writer keeps positions of null headers, rows and cells", () -> {
            Path out = work.resolve("positions.xlsx");
            long h = KavoNative.ExcelWriter.init(out.toString(), "Sheet A", new String[] {"A", null, "C", ""});
            check(h != 0, "handle");
            eq(false, KavoNative.ExcelWriter.write(h, new String[][] {
                {"x", "y"}, null, {}, {"a", null, "c"}, {"", "e"}, {"山水 \uD83D\uDE00", "nul\u0000"},
            }), "write result");
            eq(false, KavoNative.ExcelWriter.write(h, new String[][] {{"next batch"}}), "second write");
            eq(false, KavoNative.ExcelWriter.write(h, new String[0][]), "empty write");
            eq(false, KavoNative.ExcelWriter.write(h, null), "null rows");
            check(!Files.exists(out), "file exists before close");
            KavoNative.ExcelWriter.close(h);
            check(Files.exists(out), "file missing after close");
            Book book = readBook(out);
            eq(1, book.sheets, "sheet count");
            eq(hex("Sheet A"), book.titleHex, "sheet name");
            book.expect(0, 0, "A", true);
            book.expect(0, 1, "C", true);
            Cell blankHeader = book.at(0, 2);
            check(blankHeader != null && blankHeader.bold && blankHeader.valueHex.equals("-"), "bold blank header cell");
            book.expect(1, 0, "x", false);
            book.expect(1, 1, "y", false);
            book.expect(4, 0, "a", false);
            book.expect(4, 2, "c", false);
            book.expect(5, 1, "e", false);
            book.expect(6, 0, "山水 \uD83D\uDE00", false);
            book.expect(7, 0, "next batch", false);
            for (String missing : new String[] {"0,3", "2,0", "3,0", "4,1", "5,0"}) {
                check(!book.cells.containsKey(missing) || book.cells.get(missing).valueHex.equals("-"), "cell " + missing + " should be empty");
            }
            book.expect(6, 1, "nul\u0000", false);
            eq(11, book.cells.size(), "cell count");
        });
        test("writer keeps characters that XML cannot hold and texts that look like escapes", () -> {
            Path out = work.resolve("escapes.xlsx");
            String[] texts = {
                "nul\u0000inside", "one\u0001two", "\uFFFE and \uFFFF", "cr\rlf\n tab\t",
                "_x0041_ stays literal", "_x005F_ too", "_x12G4_ is no escape", "bell\u0007_x0000_",
            };
            long h = KavoNative.ExcelWriter.init(out.toString(), "E", new String[0]);
            String[][] rows = new String[texts.length][];
            for (int i = 0; i < texts.length; i++) rows[i] = new String[] {texts[i]};
            KavoNative.ExcelWriter.write(h, rows);
            KavoNative.ExcelWriter.close(h);
            Book book = readBook(out);
            for (int i = 0; i < texts.length; i++) book.expect(i + 1, 0, texts[i], false);
            // Our own reader decodes the same escapes: every text comes back whole.
            String[] column = KavoNative.readExcel(out.toString());
            List<String> expected = new ArrayList<>(Arrays.asList(texts));
            expected.set(3, "cr\rlf\n tab");  // the reader trims the white space at the ends
            eq(expected, Arrays.asList(column), "first column read back");
        });
        test("writer without headers starts data at row 1 and replaces an old file", () -> {
            Path out = work.resolve("noheaders.xlsx");
            Files.write(out, "old content".getBytes(StandardCharsets.UTF_8));
            long h = KavoNative.ExcelWriter.init(out.toString(), "山".repeat(31), new String[0]);
            KavoNative.ExcelWriter.write(h, new String[][] {{"first"}});
            eq("old content", new String(Files.readAllBytes(out), StandardCharsets.UTF_8), "old file kept until close");
            KavoNative.ExcelWriter.close(h);
            Book book = readBook(out);
            eq(hex("山".repeat(31)), book.titleHex, "31-character name");
            eq(1, book.cells.size(), "only one cell");
            book.expect(1, 0, "first", false);
        });
        test("writer keeps the column and text length limits", () -> {
            Path out = work.resolve("limits.xlsx");
            long h = KavoNative.ExcelWriter.init(out.toString(), "L", new String[] {"h"});
            String[] wide = new String[20000];
            for (int i = 0; i < wide.length; i++) wide[i] = "c" + i;
            String longest = "é".repeat(32767);
            KavoNative.ExcelWriter.write(h, new String[][] {wide, {longest, longest + "é", "after"}});
            KavoNative.ExcelWriter.close(h);
            Book book = readBook(out);
            book.expect(1, 0, "c0", false);
            book.expect(1, 16383, "c16383", false);
            check(book.cells.keySet().stream().noneMatch(k -> k.startsWith("1,") && Integer.parseInt(k.substring(2)) > 16383), "column beyond the limit");
            book.expect(2, 0, longest, false);
            check(book.at(2, 1) == null || book.at(2, 1).valueHex.equals("-"), "32,768 characters written");
            book.expect(2, 2, "after", false);
        });
        test("writer drops rows beyond the last sheet row and still saves", () -> {
            Path out = work.resolve("rows.xlsx");
            long h = KavoNative.ExcelWriter.init(out.toString(), "R", new String[] {"h"});
            String[][] batch = new String[65536][];
            for (int i = 0; i < batch.length; i++) batch[i] = new String[] {"r"};
            for (int written = 0; written < 1_048_576 + 100; written += batch.length) {
                KavoNative.ExcelWriter.write(h, batch);
            }
            KavoNative.ExcelWriter.close(h);
            eq(List.of("LASTROW 1048575"), python("xlsx_dump.py", "lastrow", out.toString()), "last row");
        });
        test("writes to a writer whose thread has ended never wait for room in the queue", () -> {
            // The queue holds a few MiB of batches; a writer that failed on its sheet name takes
            // nothing, so senders must be let go instead of waiting for room.
            Path out = work.resolve("ended.xlsx");
            long h = KavoNative.ExcelWriter.init(out.toString(), "a:b", new String[] {"h"});
            String[][] batch = new String[1000][];
            for (int i = 0; i < batch.length; i++) batch[i] = new String[] {"x".repeat(1000)};
            for (int i = 0; i < 40; i++) eq(false, KavoNative.ExcelWriter.write(h, batch), "write " + i);
            KavoNative.ExcelWriter.close(h);
            check(!Files.exists(out), "file written by a failed writer");
        });
        test("writer handle 0 and bad arguments", () -> {
            eq(true, KavoNative.ExcelWriter.write(0, new String[][] {{"x"}}), "write with handle 0");
            eq(true, KavoNative.ExcelWriter.write(0, null), "write with handle 0 and null rows");
            KavoNative.ExcelWriter.close(0);
            String p = work.resolve("never.xlsx").toString();
            panics(() -> KavoNative.ExcelWriter.init(null, "s", new String[0]), "null path");
            panics(() -> KavoNative.ExcelWriter.init(p, null, new String[0]), "null sheet");
            panics(() -> KavoNative.ExcelWriter.init(p, "s", null), "null headers");
            check(!Files.exists(Paths.get(p)), "file created by a failed init");
        });
        test("several threads write to one handle", () -> {
            Path out = work.resolve("threads.xlsx");
            long h = KavoNative.ExcelWriter.init(out.toString(), "T", new String[] {"h"});
            int threads = 8, batches = 100, rows = 5;
            CountDownLatch start = new CountDownLatch(1);
            List<Thread> workers = new ArrayList<>();
            for (int t = 0; t < threads; t++) {
                final int id = t;
                Thread w = new Thread(() -> {
                    try {
                        start.await();
                    } catch (InterruptedException e) {
                        return;
                    }
                    for (int b = 0; b < batches; b++) {
                        String[][] batch = new String[rows][];
                        for (int r = 0; r < rows; r++) batch[r] = new String[] {id + ":" + b + ":" + r};
                        KavoNative.ExcelWriter.write(h, batch);
                    }
                });
                w.start();
                workers.add(w);
            }
            start.countDown();
            for (Thread w : workers) w.join();
            KavoNative.ExcelWriter.close(h);
            Book book = readBook(out);
            int[] nextBatch = new int[threads];
            int row = 1;
            while (row <= threads * batches * rows) {
                Cell c = book.at(row, 0);
                check(c != null, "missing row " + row);
                String[] f = new String(hexBytes(c.valueHex), StandardCharsets.UTF_8).split(":");
                int t = Integer.parseInt(f[0]), b = Integer.parseInt(f[1]);
                eq(nextBatch[t], b, "batch order of thread " + t);
                for (int r = 0; r < rows; r++) book.expect(row + r, 0, t + ":" + b + ":" + r, false);
                nextBatch[t]++;
                row += rows;
            }
            eq(threads * batches * rows + 1, book.cells.size(), "cell count");
        });
        test("writer failures give the error line, no file and a normal close", () -> {
            String longName = "x".repeat(32);
            Object[][] cases = {
                {"", "SheetnameCannotBeBlank(worksheet.set_name(\"\"))", 1, 1},
                {longName, "SheetnameLengthExceeded(worksheet.set_name(\"" + longName + "\"))", 1, 1},
                {"山".repeat(32), "SheetnameLengthExceeded(worksheet.set_name(\"" + "山".repeat(32) + "\"))", 1, 1},
                {"a:b", "SheetnameContainsInvalidCharacter(worksheet.set_name(\"a:b\"))", 1, 1},
                {"x[1]", "SheetnameContainsInvalidCharacter(worksheet.set_name(\"x[1]\"))", 1, 1},
                {"'quoted", "SheetnameStartsOrEndsWithApostrophe(worksheet.set_name(\"'quoted\"))", 1, 1},
                {"quoted'", "SheetnameStartsOrEndsWithApostrophe(worksheet.set_name(\"quoted'\"))", 1, 1},
                {"ok", "RowColumnLimitError", 16385, 1},
                {"ok", "MaxStringLengthExceeded", 1, 32768},
            };
            for (Object[] c : cases) {
                Path out = work.resolve("bad.xlsx");
                Run r = probe("writer", out.toString(), Probe.toHex((String) c[0]), c[2].toString(), c[3].toString());
                eq(List.of("WRITE false false", "RETURNED"), r.probeLines(), "probe for " + c[1]);
                eq(List.of("Excel 写入失败: " + c[1]), errorLines(r.err), "error line");
                check(!Files.exists(out), "file created for " + c[1]);
            }
            Path missing = work.resolve("no-such-folder").resolve("out.xlsx");
            Run r = probe("writer", missing.toString(), Probe.toHex("ok"), "1", "1");
            eq(List.of("WRITE false false", "RETURNED"), r.probeLines(), "probe for a missing folder");
            eq(List.of("Excel 写入失败: IoError(No such file or directory)"), errorLines(r.err), "IoError line");
            check(!Files.exists(missing), "file in a missing folder");
        });
    }

    static List<String> errorLines(String err) {
        List<String> lines = new ArrayList<>();
        for (String line : err.split("\n")) {
            if (!line.startsWith("PROBE ") && !line.isEmpty()) lines.add(line);
        }
        return lines;
    }

    static byte[] hexBytes(String hex) {
        if (hex.equals("-")) return new byte[0];
        byte[] b = new byte[hex.length() / 2];
        for (int i = 0; i < b.length; i++) b[i] = (byte) Integer.parseInt(hex.substring(2 * i, 2 * i + 2), 16);
        return b;
    }

    // ---- convertDocx

    static Path picture(String name, String... convertArgs) throws Exception {
        Path out = work.resolve(name);
        List<String> command = new ArrayList<>(List.of("convert"));
        command.addAll(Arrays.asList(convertArgs));
        command.add(out.toString());
        Run r = run(command);
        if (r.exit != 0) throw new AssertionError("convert failed: " + r.err);
        return out;
    }

    static void docx() {
        test("document holds the pictures in order and the text last", () -> {
            Path png = picture("big.png", "-size", "640x480", "xc:red", "-density", "300", "-units", "PixelsPerInch");
            Path jpeg = picture("photo.jpg", "-size", "320x200", "gradient:blue-yellow", "-density", "72");
            Path jpegNamedPng = work.resolve("photo-really-jpeg.png");
            Files.move(jpeg, jpegNamedPng);
            Path gif = picture("anim.gif", "-size", "30x20", "xc:green");
            Path bmp = picture("pic.bmp", "-size", "17x9", "xc:blue");
            Path tiff = picture("pic.tiff", "-size", "50x40", "xc:yellow", "-compress", "lzw");
            Path out = work.resolve("doc.docx");
            String[] paths = {png.toString(), jpegNamedPng.toString(), work.resolve("missing.png").toString(), null,
                gif.toString(), bmp.toString(), tiff.toString(), png.toString()};
            eq(false, KavoNative.convertDocx("a\nb\r\nc & <d>", paths, out.toString()), "result");
            List<String> lines = python("docx_dump.py", out.toString());
            eq("PAGE 11906 16838 1985 1701 1701 1701 851 992 0 portrait", lines.get(0), "page setup");
            List<String> body = new ArrayList<>();
            for (String line : lines) {
                if (line.startsWith("ZIP ")) check(line.endsWith(" 8"), "part not deflated: " + line);
                if (line.startsWith("PIC ") || line.startsWith("TEXT ")) body.add(line);
            }
            eq(List.of(
                    "PIC 6096000 4572000 640 480 image/png",
                    "PIC 3048000 1905000 320 200 image/png",
                    "PIC 285750 190500 30 20 image/png",
                    "PIC 161925 85725 17 9 image/png",
                    "PIC 476250 381000 50 40 image/png",
                    "PIC 6096000 4572000 640 480 image/png",
                    "TEXT 1 " + hex("ab\rc & <d>")), body, "paragraphs");
        });
        test("text edge cases of the document", () -> {
            Object[][] cases = {
                {"", List.of()},
                {"\n", List.of("TEXT 1 -")},
                {"  spaced  ", List.of("TEXT 1 " + hex("  spaced  "))},
                {"山水 \uD83D\uDE00", List.of("TEXT 1 " + hex("山水 \uD83D\uDE00"))},
            };
            for (Object[] c : cases) {
                Path out = work.resolve("text.docx");
                eq(false, KavoNative.convertDocx((String) c[0], new String[0], out.toString()), "result");
                List<String> body = new ArrayList<>();
                for (String line : python("docx_dump.py", out.toString())) {
                    if (line.startsWith("PIC ") || line.startsWith("TEXT ")) body.add(line);
                }
                eq(c[1], body, "paragraphs for " + Probe.toHex((String) c[0]));
            }
        });
        test("undecodable picture panics and leaves the old output alone", () -> {
            Path text = work.resolve("notes.png");
            Files.write(text, "just some text".getBytes(StandardCharsets.UTF_8));
            Path empty = work.resolve("empty.png");
            Files.write(empty, new byte[0]);
            Path truncated = work.resolve("truncated.png");
            byte[] good = Files.readAllBytes(picture("whole.png", "-size", "64x64", "plasma:"));
            Files.write(truncated, Arrays.copyOf(good, good.length / 2));
            Path out = work.resolve("kept.docx");
            for (Path bad : new Path[] {text, empty, truncated}) {
                Files.write(out, "previous".getBytes(StandardCharsets.UTF_8));
                panics(() -> KavoNative.convertDocx("t", new String[] {bad.toString()}, out.toString()), bad.getFileName().toString());
                eq("previous", new String(Files.readAllBytes(out), StandardCharsets.UTF_8), "old output for " + bad.getFileName());
            }
        });
        test("unwritable output gives true, null arguments panic", () -> {
            Path out = work.resolve("no-such-folder").resolve("x.docx");
            eq(true, KavoNative.convertDocx("t", new String[0], out.toString()), "missing folder");
            check(!Files.exists(out), "file in a missing folder");
            String p = work.resolve("y.docx").toString();
            panics(() -> KavoNative.convertDocx(null, new String[0], p), "null text");
            panics(() -> KavoNative.convertDocx("t", null, p), "null pictures");
            panics(() -> KavoNative.convertDocx("t", new String[0], null), "null output");
            check(!Files.exists(Paths.get(p)), "file written after a panic");
        });
    }

    // ---- readExcel

    static void readExcel() {
        test("readExcel returns the trimmed first column", () -> {
            Path book = work.resolve("column.xlsx");
            python("make_book.py", "column", book.toString());
            eq(List.of("abc", "5", "0.3", "true", "x y", "0.0000001", "山水"),
                    Arrays.asList(KavoNative.readExcel(book.toString())), "texts");
            Path upper = work.resolve("report.XLSX");
            Files.copy(book, upper);
            eq(Arrays.asList(KavoNative.readExcel(book.toString())), Arrays.asList(KavoNative.readExcel(upper.toString())), "found by trial");
        });
        test("readExcel returns a long column whole and in order", () -> {
            // Long enough to be turned into Java strings by several threads at once.
            Path out = work.resolve("long-column.xlsx");
            String[] forms = {"row ", "山水 ", "nul\u0000", "\uD83D\uDE00 ", "é"};
            String[] texts = new String[200_003];
            for (int i = 0; i < texts.length; i++) texts[i] = forms[i % forms.length] + i;
            long h = KavoNative.ExcelWriter.init(out.toString(), "L", new String[0]);
            for (int from = 0; from < texts.length; from += 10_000) {
                String[][] rows = new String[Math.min(10_000, texts.length - from)][];
                for (int i = 0; i < rows.length; i++) rows[i] = new String[] {texts[from + i], "x"};
                KavoNative.ExcelWriter.write(h, rows);
            }
            KavoNative.ExcelWriter.close(h);
            int threadsBefore = java.lang.management.ManagementFactory.getThreadMXBean().getThreadCount();
            for (int round = 0; round < 3; round++) {
                String[] column = KavoNative.readExcel(out.toString());
                eq(texts.length, column.length, "length");
                check(Arrays.equals(texts, column), "every text in its place");
            }
            // The threads that made the strings were attached for the call only.
            eq(threadsBefore, java.lang.management.ManagementFactory.getThreadMXBean().getThreadCount(), "Java threads after the reads");
        });
        test("readExcel reads only the first sheet", () -> {
            Path book = work.resolve("second.xlsx");
            python("make_book.py", "second", book.toString());
            String[] texts = KavoNative.readExcel(book.toString());
            check(texts != null && texts.length == 0, "expected an empty array");
        });
        test("readExcel failures carry the reader's message", () -> {
            Path column = work.resolve("column.xlsx");
            Path namedXls = work.resolve("really-xlsx.xls");
            Files.copy(column, namedXls);
            Path noSheets = work.resolve("nosheets.xlsx");
            python("make_book.py", "nosheets", noSheets.toString());
            Path odd = work.resolve("odd \"name\\ e\u0301.xlsx");
            String[][] cases = {
                {work.resolve("missing.xlsx").toString(), "open workbook: \"" + work.resolve("missing.xlsx") + "\""},
                {namedXls.toString(), "open workbook: \"" + namedXls + "\""},
                {odd.toString(), "open workbook: \"" + work + "/odd \\\"name\\\\ e\\u{301}.xlsx\""},
                {noSheets.toString(), "workbook has no sheets"},
            };
            for (String[] c : cases) {
                Throwable t = thrown(() -> KavoNative.readExcel(c[0]));
                check(t != null && t.getClass() == RuntimeException.class, "exception for " + c[0] + ": " + t);
                eq("readExcelCol failed: " + c[1], t.getMessage(), "message");
            }
            Path badSheet = work.resolve("badsheet.xlsx");
            python("make_book.py", "badsheet", badSheet.toString());
            Throwable t = thrown(() -> KavoNative.readExcel(badSheet.toString()));
            check(t != null && t.getClass() == RuntimeException.class, "exception for a damaged sheet: " + t);
            check(t.getMessage().startsWith("readExcelCol failed: ") && !t.getMessage().contains("open workbook")
                    && t.getMessage().length() > "readExcelCol failed: ".length(), "damaged sheet message: " + t.getMessage());
            panics(() -> KavoNative.readExcel(null), "null path");
        });
    }

    static void deleteTree(Path root) throws IOException {
        try (Stream<Path> s = Files.walk(root)) {
            s.sorted(Comparator.reverseOrder()).forEach(p -> p.toFile().delete());
        }
    }

    public static void main(String[] args) throws Exception {
        libDir = Paths.get(args[0]);
        scripts = Paths.get(args[1]);
        classPath = args[2];
        work = Files.createTempDirectory("kavo-jni-test-");
        try {
            smallNatives();
            callbacks();
            writer();
            docx();
            readExcel();
        } finally {
            deleteTree(work);
        }
        System.out.println(passed + " passed, " + failed + " failed");
        System.exit(failed == 0 ? 0 : 1);
    }
}
