// Test support: private temporary folders, zip packages written entry by entry, a small writer
// of binary (BIFF12) workbooks, and the conversions done by other spreadsheet programs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace reader_test {

namespace fs = std::filesystem;

// The first column of a workbook, as the reader returns it.
using Texts = std::vector<std::string>;
// The first column of `p`, with a test failure when the reader refuses it (fixture_reads.cpp:
// linked into the test program only, not into the benchmark that shares these fixtures).
Texts texts_of(const fs::path& p);
// The reader's error for `p`, with a test failure when it reads the file.
std::string error_of(const fs::path& p);

// A folder of its own under the system temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

using ZipEntries = std::vector<std::pair<std::string, std::string>>;  // name, bytes
void write_zip(const fs::path& file, const ZipEntries& entries);
void write_file(const fs::path& file, const std::string& bytes);
std::string read_file(const fs::path& file);

// An xlsx package around the given sheet XML bodies (the <sheetData> contents), with optional
// shared strings; the first sheet may be hidden.
struct XlsxSheet {
  std::string name;
  std::string sheet_data;  // inner XML of <sheetData>
  bool hidden = false;
};
ZipEntries xlsx_package(const std::vector<XlsxSheet>& sheets,
                        const std::vector<std::string>& shared_strings = {});

// An ods package around the given table bodies (table:table-row elements).
struct OdsTable {
  std::string name;
  std::string rows;
};
ZipEntries ods_package(const std::vector<OdsTable>& tables);

// Cells of a binary workbook, written as the record each kind uses.
struct XlsbCell {
  enum Kind { Real, Rk, String, RichString, SharedIndex, Bool, Error, FormulaNumber, FormulaString, FormulaBool, FormulaError, Blank };
  std::uint32_t row;
  std::uint32_t col;
  Kind kind;
  double number = 0;       // Real, FormulaNumber
  std::uint32_t bits = 0;  // Rk (raw RK), SharedIndex, Bool, Error codes
  std::string text;        // String kinds (UTF-8)
  // Written as the compact record, which leaves the column out: the cell must then sit right
  // after the previous cell of its row (Blank, Rk, Error, Bool, Real, String, SharedIndex).
  bool compact = false;
};
struct XlsbSheet {
  std::string name;
  std::vector<XlsbCell> cells;
};
ZipEntries xlsb_package(const std::vector<XlsbSheet>& sheets,
                        const std::vector<std::string>& shared_strings = {});

// Runs a shell command; returns its exit status.
int run(const std::string& command);
// LibreOffice in headless mode with a private profile: converts each input into `format`
// (a --convert-to argument such as "xls" or "csv") in `out_dir`. One call converts all.
bool soffice_convert(const std::vector<fs::path>& inputs, const std::string& format,
                     const fs::path& out_dir);
// A folder shared by the test processes of this program, for files that are slow to make
// (LibreOffice conversions): made once under a lock, then reused by every test process.
fs::path shared_fixture_dir();
// Serialises slow fixture making between the parallel test processes.
class FixtureLock {
 public:
  FixtureLock();
  ~FixtureLock();

 private:
  int fd_;
};

}  // namespace reader_test

namespace reader_test {
// Converts `entries` (written as `name` in the shared fixture folder) with LibreOffice into each
// of `formats` (--convert-to arguments; the output keeps the input's stem and takes the
// format's extension, given in `extensions`, as "<stem>-lo.<ext>"). Conversions are redone only when the input
// changed. Returns the output paths, in the order of `extensions`.
std::vector<fs::path> libreoffice_outputs(const std::string& name, const ZipEntries& entries,
                                          const std::vector<std::string>& formats,
                                          const std::vector<std::string>& extensions);
}  // namespace reader_test

namespace reader_test {
// One BIFF record: type, length, body.
std::string biff_record(std::uint16_t type, const std::string& body);
// A compound file holding one stream (padded to 4096 bytes so that it sits in regular
// sectors), as a legacy workbook keeps its "Workbook" (BIFF8) or "Book" (BIFF5) stream.
std::string compound_file(const std::string& stream_name, std::string stream);
// Little-endian fields for record bodies.
std::string le16(std::uint16_t v);
std::string le32(std::uint32_t v);
std::string le64f(double v);
}  // namespace reader_test
