// Benchmark of the first-column reader on large workbooks.
//
// Files (made once per run, or kept in --dir for later runs):
//   xlsx 1,000,000 rows x 5 columns, every cell a shared string
//   xlsb and ods of 100,000 rows x 5 columns; xls of 65,536 rows x 5 columns (the most rows
//   the legacy format holds)
//   xlsx 100,000 rows x 1 column and x 50 columns, to show that memory follows the first
//   column and not the width of the sheet
// For each input: the inflate floors (the time merely to inflate the parts the reader reads,
// with ISA-L and with zlib, CRC-32 included), our reader's time and its peak resident size,
// both measured inside a freshly started child process that does nothing else (the peak is the
// child's own high-water mark, read after the read, so nothing the parent built counts).
// The measures are taken in rounds: each round times the ISA-L floor, the zlib floor and the
// reader back to back, so a change in the machine's load lands on the floor and the reader
// alike, and the reader's ratio to the floor is taken within each round. Every figure is
// printed as best, median and worst of the rounds; the verdicts against the targets use the
// median (and the highest peak memory), never the best.
// With --jni, the same read through the JNI library in a warm JVM, interleaved in the same way
// with the ISA-L floor: the Java call's time, and the JVM's peak resident size with the call
// against the same JVM that did only the warm-up reads and against a bare JVM that only loaded
// the library.
// Targets are printed next to the figures; nothing is asserted.
#include <isa-l/igzip_lib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "sheet_reader/read_first_column.hpp"

namespace fs = std::filesystem;
using namespace reader_test;

namespace {

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
// Streams a sheet of `rows` x `cols` shared-string cells and its string table to disk, then
// zips them (deflate) with the package parts around them.
void make_xlsx(const fs::path& file, long rows, int cols) {
  fs::path tmp = file.string() + ".parts";
  fs::create_directories(tmp);
  {
    std::ofstream sheet(tmp / "sheet1.xml");
    std::ofstream sst(tmp / "sharedStrings.xml");
    sheet << "<?xml version=\"1.0\" encoding=\"UTF-8\"?><worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><sheetData>";
    sst << "<?xml version=\"1.0\" encoding=\"UTF-8\"?><sst xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">";
    long index = 0;
    std::string line;
    for (long r = 1; r <= rows; ++r) {
      line = "<row r=\"" + std::to_string(r) + "\">";
      for (int c = 0; c < cols; ++c) {
        std::string ref;
        int n = c + 1;
        while (n > 0) {
          ref.insert(ref.begin(), static_cast<char>('A' + (n - 1) % 26));
          n = (n - 1) / 26;
        }
        line += "<c r=\"" + ref + std::to_string(r) + "\" t=\"s\"><v>" + std::to_string(index++) + "</v></c>";
        sst << "<si><t>value " << r << "-" << c << "</t></si>";
      }
      line += "</row>";
      sheet << line;
    }
    sheet << "</sheetData></worksheet>";
    sst << "</sst>";
  }
  auto pkg = xlsx_package({{"Data", ""}}, {"<t>x</t>"});
  int err = 0;
  zip_t* z = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  for (auto& [name, bytes] : pkg) {
    zip_source_t* src;
    if (name == "xl/worksheets/sheet1.xml")
      src = zip_source_file(z, (tmp / "sheet1.xml").c_str(), 0, -1);
    else if (name == "xl/sharedStrings.xml")
      src = zip_source_file(z, (tmp / "sharedStrings.xml").c_str(), 0, -1);
    else {
      void* copy = malloc(bytes.size());
      std::memcpy(copy, bytes.data(), bytes.size());
      src = zip_source_buffer(z, copy, bytes.size(), 1);
    }
    zip_file_add(z, name.c_str(), src, ZIP_FL_OVERWRITE);
  }
  zip_close(z);
  fs::remove_all(tmp);
}

void make_xlsb(const fs::path& file, long rows, int cols) {
  XlsbSheet s{"Data", {}};
  std::vector<std::string> shared;
  for (long r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) {
      s.cells.push_back({static_cast<std::uint32_t>(r), static_cast<std::uint32_t>(c), XlsbCell::SharedIndex, 0,
                         static_cast<std::uint32_t>(shared.size()), ""});
      shared.push_back("value " + std::to_string(r + 1) + "-" + std::to_string(c));
    }
  write_zip(file, xlsb_package({s}, shared));
}

// The process's own peak resident size, in KiB (VmHWM starts afresh at exec).
long own_peak_kib() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

struct Figures {
  double seconds = -1;
  double cpu = -1;  // user and system time of the read: steadier than wall time on a busy machine
  long peak_kib = -1;
  long texts = -1;
};

// One read in a freshly started copy of this program.
Figures measure_once(const fs::path& file) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::string fd = std::to_string(fds[1]);
    execl("/proc/self/exe", "bench_reader", "--read", file.c_str(), fd.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  Figures f;
  if (read(fds[0], &f, sizeof f) != static_cast<ssize_t>(sizeof f)) f = {};
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return f;
}

// Best, median and worst of a set of figures; the median of an even count is the mean of the
// two middle ones.
struct Spread {
  double best = -1, median = -1, worst = -1;
  std::size_t count = 0;
};

Spread spread_of(std::vector<double> values) {
  Spread s;
  s.count = values.size();
  if (values.empty()) return s;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  s.best = values.front();
  s.worst = values.back();
  s.median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  return s;
}

// "best 0.411 s, median 0.726 s, worst 0.912 s" with the given unit and scale.
std::string describe(const Spread& s, const char* unit, double scale = 1, int decimals = 3) {
  if (s.count == 0) return "no successful run";
  char text[160];
  std::snprintf(text, sizeof text, "best %.*f%s, median %.*f%s, worst %.*f%s", decimals, s.best * scale, unit, decimals,
                s.median * scale, unit, decimals, s.worst * scale, unit);
  return text;
}

const char* verdict(bool met) { return met ? "met" : "not met"; }

// The time to read `parts` of the archive and inflate them into a scratch buffer, with the
// CRC-32 of the output computed as a reader must: ISA-L (its inflate keeps the CRC as it goes)
// or zlib (inflate, then crc32 over each piece). One run; -1 when a part is missing or its
// CRC does not match.
double inflate_floor(const fs::path& file, const std::vector<std::string>& parts, bool isal) {
  constexpr std::size_t kIn = 1 << 17, kOut = 1 << 18;
  std::unique_ptr<unsigned char[]> in(new unsigned char[kIn]), out(new unsigned char[kOut]);
  double t0 = now();
  int err = 0;
  zip_t* z = zip_open(file.c_str(), ZIP_RDONLY, &err);
  if (!z) return -1;
  bool ok = true;
  for (const auto& part : parts) {
    zip_stat_t st;
    if (zip_stat(z, part.c_str(), 0, &st) != 0 || st.comp_method != ZIP_CM_DEFLATE) {
      ok = false;
      break;
    }
    zip_file_t* f = zip_fopen(z, part.c_str(), ZIP_FL_COMPRESSED);
    if (!f) {
      ok = false;
      break;
    }
    std::uint32_t crc = 0;
    if (isal) {
      auto s = std::make_unique<inflate_state>();
      isal_inflate_init(s.get());
      s->crc_flag = ISAL_GZIP_NO_HDR;
      while (s->block_state != ISAL_BLOCK_FINISH) {
        if (s->avail_in == 0) {
          zip_int64_t n = zip_fread(f, in.get(), kIn);
          if (n <= 0) break;
          s->next_in = in.get();
          s->avail_in = static_cast<std::uint32_t>(n);
        }
        s->next_out = out.get();
        s->avail_out = kOut;
        if (isal_inflate(s.get()) < 0) break;
      }
      crc = s->crc;
    } else {
      z_stream zs{};
      inflateInit2(&zs, -15);
      int rc = Z_OK;
      while (rc != Z_STREAM_END) {
        if (zs.avail_in == 0) {
          zip_int64_t n = zip_fread(f, in.get(), kIn);
          if (n <= 0) break;
          zs.next_in = in.get();
          zs.avail_in = static_cast<uInt>(n);
        }
        zs.next_out = out.get();
        zs.avail_out = kOut;
        rc = inflate(&zs, Z_NO_FLUSH);
        crc = static_cast<std::uint32_t>(crc32(crc, out.get(), static_cast<uInt>(kOut - zs.avail_out)));
        if (rc != Z_OK && rc != Z_STREAM_END) break;
      }
      inflateEnd(&zs);
    }
    zip_fclose(f);
    if (crc != st.crc) ok = false;
  }
  zip_discard(z);
  return ok ? now() - t0 : -1;
}

struct Input {
  std::string label;
  fs::path file;
  std::vector<std::string> parts;  // the deflated parts the reader inflates
  double target_seconds = -1;      // printed, never asserted
  long target_peak_kib = -1;
};

// Measures one input in `runs` rounds and prints its figures.
void report(const Input& in, int runs) {
  const bool compressed = !in.parts.empty();
  std::vector<double> floor_isal, floor_zlib, seconds, cpu, peak_kib, ratio;
  long texts = -1;
  int failed = 0;
  for (int round = 0; round < runs; ++round) {
    double fi = compressed ? inflate_floor(in.file, in.parts, true) : -1;
    double fz = compressed ? inflate_floor(in.file, in.parts, false) : -1;
    Figures f = measure_once(in.file);
    if (fi >= 0) floor_isal.push_back(fi);
    if (fz >= 0) floor_zlib.push_back(fz);
    if (f.seconds < 0 || f.texts < 0) {
      ++failed;
      continue;
    }
    seconds.push_back(f.seconds);
    cpu.push_back(f.cpu);
    peak_kib.push_back(static_cast<double>(f.peak_kib));
    texts = f.texts;
    // The ratio within one round, where the floor and the read ran under the same load.
    if (fi > 0) ratio.push_back(f.seconds / fi);
  }
  const Spread s = spread_of(seconds), r = spread_of(ratio), peak = spread_of(peak_kib);
  std::printf("%s\n", in.label.c_str());
  if (compressed) {
    std::printf("  inflate floor ISA-L: %s\n", describe(spread_of(floor_isal), " s").c_str());
    std::printf("  inflate floor zlib:  %s\n", describe(spread_of(floor_zlib), " s").c_str());
  } else {
    std::printf("  inflate floor: none (the file is not compressed)\n");
  }
  std::printf("  reader:              %s\n", describe(s, " s").c_str());
  std::printf("  reader CPU:          %s\n", describe(spread_of(cpu), " s").c_str());
  std::printf("  reader peak RSS:     %s; %ld texts\n", describe(peak, " MiB", 1 / 1024.0, 1).c_str(), texts);
  if (compressed) std::printf("  reader / ISA-L floor, same round: %s\n", describe(r, " x", 1, 2).c_str());
  if (failed > 0) std::printf("  %d of %d reads failed\n", failed, runs);
  if (in.target_seconds > 0)
    std::printf("  target (median time and ratio, highest peak): <= %.2f s (%s), <= 3 x the ISA-L floor (%s), "
                "peak RSS <= %ld MiB (%s)\n",
                in.target_seconds, verdict(s.count > 0 && s.median <= in.target_seconds),
                verdict(r.count > 0 && r.median <= 3), in.target_peak_kib / 1024,
                verdict(peak.count > 0 && peak.worst <= in.target_peak_kib));
}

// The JNI figures: a small Java program, compiled here, loads the library and then, by its
// mode, either warms up with a few reads of a small file and reads `file` (timing the call),
// or does only the warm-up reads, or does nothing more. Each mode runs in its own JVM, which
// prints its own peak resident size at the end. A round times the ISA-L floor of `file` and
// then runs the three JVMs, so the call and its floor share the load of that moment.
void report_jni(const fs::path& file, const std::vector<std::string>& parts, const fs::path& warm,
                const fs::path& lib_dir, const fs::path& work, int runs) {
  fs::path src = work / "jni-src" / "b";
  fs::create_directories(src);
  write_file(src / "KavoNative.java",
             "package b;\npublic class KavoNative {\n  static { System.loadLibrary(\"kavoinner\"); }\n"
             "  public static native String[] readExcel(String path);\n}\n");
  write_file(src / "ReaderBench.java",
             "package b;\nimport java.nio.file.*;\npublic class ReaderBench {\n"
             "  static long hwm() throws Exception {\n"
             "    for (String l : Files.readAllLines(Paths.get(\"/proc/self/status\")))\n"
             "      if (l.startsWith(\"VmHWM:\")) return Long.parseLong(l.replaceAll(\"[^0-9]\", \"\"));\n"
             "    return -1;\n  }\n"
             "  public static void main(String[] a) throws Exception {\n"
             "    Class.forName(\"b.KavoNative\");\n"
             "    if (!a[2].equals(\"bare\")) for (int i = 0; i < 20; ++i) KavoNative.readExcel(a[1]);\n"
             "    double t = -1; int n = -1;\n"
             "    if (a[2].equals(\"call\")) {\n"
             "      long t0 = System.nanoTime();\n"
             "      String[] r = KavoNative.readExcel(a[0]);\n"
             "      t = (System.nanoTime() - t0) / 1e9; n = r.length;\n"
             "    }\n"
             "    System.out.println(t + \" \" + n + \" \" + hwm());\n  }\n}\n");
  fs::path classes = work / "jni-classes";
  if (run("javac -d '" + classes.string() + "' '" + (src / "KavoNative.java").string() + "' '" +
          (src / "ReaderBench.java").string() + "'") != 0) {
    std::printf("JNI: javac failed\n");
    return;
  }
  auto java = [&](const std::string& mode, double& seconds, long& texts, long& peak) {
    std::string cmd = "java -Djava.library.path='" + lib_dir.string() + "' -cp '" + classes.string() +
                      "' b.ReaderBench '" + file.string() + "' '" + warm.string() + "' " + mode;
    FILE* p = popen(cmd.c_str(), "r");
    seconds = -1, texts = -1, peak = -1;
    if (!p) return;
    if (std::fscanf(p, "%lf %ld %ld", &seconds, &texts, &peak) != 3) peak = -1;
    pclose(p);
  };
  std::vector<double> floor, call, ratio, above_warm, above_bare, peak_call;
  long texts = -1;
  int failed = 0;
  for (int round = 0; round < runs; ++round) {
    double fi = inflate_floor(file, parts, true);
    double s, ignored;
    long n, no_texts, pk_call, pk_warm, pk_bare;
    java("call", s, n, pk_call);
    java("warm", ignored, no_texts, pk_warm);
    java("bare", ignored, no_texts, pk_bare);
    if (fi > 0) floor.push_back(fi);
    if (s < 0 || pk_call < 0 || pk_warm < 0 || pk_bare < 0) {
      ++failed;
      continue;
    }
    texts = n;
    call.push_back(s);
    if (fi > 0) ratio.push_back(s / fi);
    peak_call.push_back(static_cast<double>(pk_call));
    above_warm.push_back(static_cast<double>(pk_call - pk_warm));
    above_bare.push_back(static_cast<double>(pk_call - pk_bare));
  }
  const Spread c = spread_of(call), r = spread_of(ratio), warm_up = spread_of(above_warm),
               bare = spread_of(above_bare);
  std::printf("JNI (%s, warm JVM)\n", file.filename().c_str());
  std::printf("  inflate floor ISA-L: %s\n", describe(spread_of(floor), " s").c_str());
  std::printf("  Java call:           %s; %ld texts\n", describe(c, " s").c_str(), texts);
  std::printf("  call / ISA-L floor, same round: %s\n", describe(r, " x", 1, 2).c_str());
  std::printf("  JVM peak RSS with the call:     %s\n", describe(spread_of(peak_call), " MiB", 1 / 1024.0, 1).c_str());
  std::printf("  above the JVM after the warm-up reads:   %s\n", describe(warm_up, " MiB", 1 / 1024.0, 1).c_str());
  std::printf("  above a bare JVM with the library loaded: %s\n", describe(bare, " MiB", 1 / 1024.0, 1).c_str());
  if (failed > 0) std::printf("  %d of %d rounds failed\n", failed, runs);
  std::printf("  target (medians): <= 0.70 s (%s), <= 4 x the ISA-L floor (%s), <= 150 MiB above the warmed-up JVM "
              "(%s), above the bare JVM (%s)\n",
              verdict(c.count > 0 && c.median <= 0.7), verdict(r.count > 0 && r.median <= 4),
              verdict(warm_up.count > 0 && warm_up.median <= 150 * 1024),
              verdict(bare.count > 0 && bare.median <= 150 * 1024));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--read") == 0) {
    Figures f;
    auto cpu_now = [] {
      struct rusage ru {};
      getrusage(RUSAGE_SELF, &ru);
      return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    };
    double c0 = cpu_now();
    double t0 = now();
    auto r = kavo::sheet::read_first_column(argv[2]);
    f.seconds = now() - t0;
    f.cpu = cpu_now() - c0;
    f.texts = r.ok ? static_cast<long>(r.texts.size()) : -1;
    f.peak_kib = own_peak_kib();
    int fd = std::atoi(argv[3]);
    if (write(fd, &f, sizeof f) != static_cast<ssize_t>(sizeof f)) return 2;
    return r.ok ? 0 : 1;
  }
  fs::path dir;
  fs::path jni_lib;
  int runs = 5;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--dir") == 0 && i + 1 < argc) dir = argv[++i];
    else if (std::strcmp(argv[i], "--jni") == 0 && i + 1 < argc) jni_lib = argv[++i];
    else if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
  }
  std::unique_ptr<TempDir> temp;
  if (dir.empty()) {
    temp = std::make_unique<TempDir>();
    dir = temp->path();
  }
  fs::create_directories(dir);
  auto ensure = [&](const std::string& name, auto make) {
    fs::path p = dir / name;
    if (!fs::exists(p)) {
      double t0 = now();
      make(p);
      std::printf("made %s in %.1f s\n", p.c_str(), now() - t0);
    }
    return p;
  };

  fs::path big = ensure("big-1M-x5.xlsx", [](const fs::path& p) { make_xlsx(p, 1000000, 5); });
  fs::path mid = ensure("mid-100k-x5.xlsx", [](const fs::path& p) { make_xlsx(p, 100000, 5); });
  fs::path narrow = ensure("narrow-100k-x1.xlsx", [](const fs::path& p) { make_xlsx(p, 100000, 1); });
  fs::path wide = ensure("wide-100k-x50.xlsx", [](const fs::path& p) { make_xlsx(p, 100000, 50); });
  fs::path xlsb = ensure("mid-100k-x5.xlsb", [](const fs::path& p) { make_xlsb(p, 100000, 5); });
  fs::path legacy = ensure("legacy-65536-x5.xlsx", [](const fs::path& p) { make_xlsx(p, 65536, 5); });
  fs::path xls = dir / "legacy-65536-x5-lo.xls";
  fs::path ods = dir / "mid-100k-x5-lo.ods";
  if (!fs::exists(xls) || !fs::exists(ods)) {
    double t0 = now();
    TempDir out;
    soffice_convert({legacy}, "xls", out.path());
    soffice_convert({mid}, "ods", out.path());
    fs::copy_file(out / "legacy-65536-x5.xls", xls, fs::copy_options::overwrite_existing);
    fs::copy_file(out / "mid-100k-x5.ods", ods, fs::copy_options::overwrite_existing);
    std::printf("made xls and ods with LibreOffice in %.1f s\n", now() - t0);
  }

  const std::vector<std::string> xlsx_parts = {"xl/worksheets/sheet1.xml", "xl/sharedStrings.xml"};
  const std::vector<std::string> xlsb_parts = {"xl/worksheets/sheet1.bin", "xl/sharedStrings.bin"};
  std::printf("\n%d rounds per input; a round times the floors and the reader back to back; best, median and worst "
              "of the rounds, verdicts on the median\n",
              runs);
  report({"xlsx 1,000,000 x 5 (shared strings)", big, xlsx_parts, 0.5, 64 * 1024}, runs);
  report({"xlsx 100,000 x 5", mid, xlsx_parts}, runs);
  report({"xlsx 100,000 x 1", narrow, xlsx_parts}, runs);
  report({"xlsx 100,000 x 50", wide, xlsx_parts}, runs);
  report({"xlsb 100,000 x 5", xlsb, xlsb_parts}, runs);
  report({"xls 65,536 x 5 (LibreOffice)", xls, {}}, runs);
  report({"ods 100,000 x 5 (LibreOffice)", ods, {"content.xml"}}, runs);
  if (!jni_lib.empty()) report_jni(big, xlsx_parts, narrow, jni_lib, dir, runs);
  return 0;
}
