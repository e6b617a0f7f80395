// Benchmark of the first-column reader on large workbooks.
//
// Files (made once per run, or kept in --dir for later runs):
//   xlsx 1,000,000 rows x 5 columns, every cell a shared string
//   xlsb and ods of 100,000 rows x 5 columns; xls of 65,536 rows x 5 columns (the most rows
//   the legacy format holds)
//   xlsx 100,000 rows x 1 column and x 50 columns, to show that memory follows the first
//   column and not the width of the sheet
// For each: our reader's wall time and peak RSS (measured in a child process), and for the
// xlsx files the time to merely inflate the sheet part (unzip -p, the lower bound) and the
// time of openpyxl's read-only mode.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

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

struct Figures {
  double seconds = 0;
  long peak_kib = 0;
  long texts = 0;
};

// Runs the reader in a freshly started copy of this program, so that its peak memory is its
// own and not what this process had built before forking.
Figures measure_reader(const fs::path& file) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  double t0 = now();
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::string fd = std::to_string(fds[1]);
    execl("/proc/self/exe", "bench_reader", "--read", file.c_str(), fd.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  long n = -1;
  if (read(fds[0], &n, sizeof n) != sizeof n) n = -1;
  close(fds[0]);
  int status = 0;
  struct rusage ru {};
  wait4(pid, &status, 0, &ru);
  return {now() - t0, ru.ru_maxrss, n};
}

double time_command(const std::string& cmd) {
  double t0 = now();
  int rc = std::system(cmd.c_str());
  double t = now() - t0;
  return rc == 0 ? t : -1;
}

void report(const std::string& label, const fs::path& file, bool inflate, bool openpyxl) {
  Figures f = measure_reader(file);
  std::printf("%-34s reader: %8.3f s  peak RSS %8.1f MiB  texts %ld\n", label.c_str(), f.seconds,
              f.peak_kib / 1024.0, f.texts);
  if (inflate) {
    double t = time_command("unzip -p '" + file.string() + "' xl/worksheets/sheet1.xml >/dev/null");
    std::printf("%-34s unzip -p sheet (lower bound): %8.3f s   reader/inflate = %.2f\n", "", t, f.seconds / t);
  }
  if (openpyxl) {
    double t = time_command(
        "/usr/bin/python3 -c \"import sys, openpyxl\n"
        "wb = openpyxl.load_workbook(sys.argv[1], read_only=True)\n"
        "ws = wb.worksheets[0]\n"
        "n = sum(1 for (v,) in ws.iter_rows(max_col=1, values_only=True) if v is not None)\n"
        "print(n, file=sys.stderr)\" '" + file.string() + "' 2>/dev/null");
    std::printf("%-34s openpyxl read-only: %8.3f s   openpyxl/reader = %.1f\n", "", t, t / f.seconds);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--read") == 0) {
    auto r = kavo::sheet::read_first_column(argv[2]);
    long n = r.ok ? static_cast<long>(r.texts.size()) : -1;
    int fd = std::atoi(argv[3]);
    if (write(fd, &n, sizeof n) != sizeof n) return 2;
    return r.ok ? 0 : 1;
  }
  fs::path dir;
  bool openpyxl = true;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--dir") == 0 && i + 1 < argc) dir = argv[++i];
    else if (std::strcmp(argv[i], "--no-openpyxl") == 0) openpyxl = false;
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

  std::printf("\n");
  report("xlsx 1,000,000 x 5 (shared strings)", big, true, openpyxl);
  report("xlsx 100,000 x 5", mid, true, openpyxl);
  report("xlsx 100,000 x 1", narrow, false, false);
  report("xlsx 100,000 x 50", wide, false, false);
  report("xlsb 100,000 x 5", xlsb, false, false);
  report("xls 65,536 x 5 (LibreOffice)", xls, false, false);
  report("ods 100,000 x 5 (LibreOffice)", ods, false, false);
  return 0;
}
