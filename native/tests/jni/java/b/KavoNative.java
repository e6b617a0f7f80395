package b;

/** The native methods of libkavoinner, declared as the Runtime declares them. */
public class KavoNative {
    static {
        System.loadLibrary("kavoinner");
    }

    public static native int add(int a, int b);

    public static native String getSecret();

    /** The callback may be any object with an instance method {@code void onResult(String)}. */
    public static native void runCallback(String input, Object callback);

    public static native String[] readExcel(String path);

    public static native boolean convertDocx(String text, String[] imagePaths, String outputPath);

    public static class ExcelWriter {
        static {
            System.loadLibrary("kavoinner");
        }

        public static native long init(String path, String sheetName, String[] headers);

        public static native boolean write(long handle, String[][] rows);

        public static native void close(long handle);
    }
}
