package b;

import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;

/**
 * Streams ROWS rows of ten string cells into an xlsx file through the JNI writer, in batches of
 * 1,000 rows, and prints the wall time and the process's peak resident set size.
 * Usage: WriterBench ROWS OUTPUT
 */
public final class WriterBench {
    public static void main(String[] args) throws Exception {
        int rows = Integer.parseInt(args[0]);
        String out = args[1];
        int batchRows = 1000;
        String[] headers = new String[10];
        for (int c = 0; c < 10; c++) headers[c] = "column " + c;
        long start = System.nanoTime();
        long handle = KavoNative.ExcelWriter.init(out, "Bench", headers);
        for (int first = 0; first < rows; first += batchRows) {
            int n = Math.min(batchRows, rows - first);
            String[][] batch = new String[n][];
            for (int r = 0; r < n; r++) {
                String[] cells = new String[10];
                for (int c = 0; c < 10; c++) cells[c] = "row " + (first + r) + " cell " + c;
                batch[r] = cells;
            }
            KavoNative.ExcelWriter.write(handle, batch);
        }
        long queued = System.nanoTime();
        KavoNative.ExcelWriter.close(handle);
        long end = System.nanoTime();
        // The peak holds the Java heap and the batches waiting in the writer's bounded queue;
        // the workbook itself streams to disk.
        System.out.printf("jni-writer rows=%d wall=%.2fs (write calls %.2fs, close %.2fs) peak_rss=%dMiB"
                        + " java_heap_committed=%dMiB file=%dKiB%n",
                rows, (end - start) / 1e9, (queued - start) / 1e9, (end - queued) / 1e9, peakRssKiB() / 1024,
                Runtime.getRuntime().totalMemory() >> 20, Files.size(Paths.get(out)) / 1024);
    }

    static long peakRssKiB() throws Exception {
        for (String line : Files.readAllLines(Path.of("/proc/self/status"))) {
            if (line.startsWith("VmHWM:")) return Long.parseLong(line.replaceAll("[^0-9]", ""));
        }
        return -1;
    }
}
