// Legacy workbooks written record by record by the test: every BIFF8 cell record the reader
// knows (including MULRK, a formula's STRING after a shared-formula record, and a shared
// string whose characters change width across a CONTINUE record), and a BIFF5 workbook.
#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "sheet_reader/read_first_column.hpp"

namespace reader_test {
namespace {

using kavo::sheet::read_first_column;

std::string cell(std::uint16_t row, std::uint16_t col) { return le16(row) + le16(col) + le16(15); }
// A formula record: the cell, its cached result, flags, chn and an empty token list.
std::string formula(std::uint16_t row, std::uint16_t col, const std::string& result8) {
  return biff_record(0x0006, cell(row, col) + result8 + le16(0) + le32(0) + le16(0));
}
std::string special(std::uint8_t kind, std::uint8_t value) {
  return std::string{static_cast<char>(kind), 0, static_cast<char>(value), 0, 0, 0} + le16(0xFFFF);
}
std::string bof(std::uint16_t version, std::uint16_t kind) {
  return biff_record(0x0809, le16(version) + le16(kind) + le16(0) + le16(0) + le32(0) + le32(0));
}
const std::string kEof = biff_record(0x000A, "");

// Globals (BOF, BOUNDSHEETs, SST, EOF) followed by the sheets; the BOUNDSHEET offsets are
// filled in once the globals' length is known.
std::string workbook(std::uint16_t version, const std::vector<std::pair<std::string, std::string>>& sheets,
                     const std::string& sst_records, std::uint16_t code_page = 0) {
  if (code_page == 0) code_page = version == 0x0600 ? 1200 : 1252;
  auto boundsheet = [&](std::uint32_t offset, const std::string& name) {
    std::string body = le32(offset) + std::string(2, '\0');
    if (version == 0x0600)
      body += std::string{static_cast<char>(name.size()), 0} + name;
    else
      body += std::string{static_cast<char>(name.size())} + name;
    return biff_record(0x0085, body);
  };
  std::size_t globals_len = bof(version, 5).size() + biff_record(0x0042, le16(1252)).size() + sst_records.size() + kEof.size();
  for (const auto& s : sheets) globals_len += boundsheet(0, s.first).size();
  std::string globals = bof(version, 5) + biff_record(0x0042, le16(code_page));
  std::size_t offset = globals_len;
  std::string bodies;
  for (const auto& s : sheets) {
    globals += boundsheet(static_cast<std::uint32_t>(offset), s.first);
    std::string dims = version == 0x0600 ? le32(0) + le32(100) + le16(0) + le16(10) + le16(0)
                                         : le16(0) + le16(100) + le16(0) + le16(10) + le16(0);
    std::string sub = bof(version, 0x10) + biff_record(0x0200, dims) + s.second + kEof;
    offset += sub.size();
    bodies += sub;
  }
  return globals + sst_records + kEof + bodies;
}

TEST(XlsRecords, Biff8CellRecords) {
  // SST: "  abc  " whole, then "ab" in one-byte characters that goes on in a CONTINUE record
  // as two-byte "長x", then "decoy".
  std::string sst = biff_record(0x00FC, le32(3) + le32(3) + le16(7) + std::string(1, '\0') + "  abc  " + le16(4) +
                                            std::string(1, '\0') + "ab");
  sst += biff_record(0x003C, std::string(1, '\x01') + le16(0x9577) + le16('x') + le16(5) + std::string(1, '\0') + "decoy");
  std::string rows;
  rows += biff_record(0x00FD, cell(0, 1) + le32(0)) + biff_record(0x00FD, cell(0, 2) + le32(2));
  rows += biff_record(0x0203, cell(1, 1) + le64f(0.30000000000000004));
  rows += biff_record(0x027E, cell(2, 1) + le32((42u << 2) | 2));
  // MULRK over B..D: only B's value counts.
  rows += biff_record(0x00BD, le16(3) + le16(1) + le16(15) + le32(0x3FF00000u | 1) + le16(15) + le32((7u << 2) | 2) +
                                  le16(15) + le32((8u << 2) | 2) + le16(3));
  rows += biff_record(0x0205, cell(4, 1) + std::string{1, 0});
  rows += biff_record(0x0205, cell(5, 1) + std::string{7, 1});
  rows += formula(6, 1, special(0, 0)) + biff_record(0x04BC, std::string(8, '\0')) +
          biff_record(0x0207, le16(4) + std::string(1, '\0') + "calc");
  rows += formula(7, 1, le64f(45292.5));
  rows += formula(8, 1, special(1, 0));
  rows += formula(9, 1, special(2, 0x2A));
  rows += formula(10, 1, special(3, 0));
  rows += biff_record(0x0204, cell(11, 1) + le16(7) + std::string(1, '\0') + "label \xe9");
  rows += biff_record(0x00FD, cell(12, 1) + le32(1));
  rows += biff_record(0x0201, cell(13, 1)) + biff_record(0x0203, cell(13, 2) + le64f(13));
  std::string other = biff_record(0x0203, cell(0, 0) + le64f(99));

  TempDir dir;
  write_file(dir / "records.xls", compound_file("Workbook", workbook(0x0600, {{"Data", rows}, {"Other", other}}, sst)));
  auto r = read_first_column((dir / "records.xls").string());
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.texts.strings(), (Texts{"abc", "0.30000000000000004", "42", "0.01", "true", "ERROR(Div0)", "calc", "45292.5",
                            "false", "ERROR(NA)", "label \u00e9", "ab\u9577x"}));

  // Column A gets a cell late in the sheet: it becomes the first column.
  std::string late = biff_record(0x0203, cell(0, 1) + le64f(1)) + biff_record(0x027E, cell(1, 0) + le32((2u << 2) | 2));
  write_file(dir / "late.xls", compound_file("Workbook", workbook(0x0600, {{"Late", late}}, "")));
  EXPECT_EQ(read_first_column((dir / "late.xls").string()).texts.strings(), Texts{"2"});

  // No BOUNDSHEET at all.
  write_file(dir / "none.xls", compound_file("Workbook", workbook(0x0600, {}, "")));
  EXPECT_EQ(read_first_column((dir / "none.xls").string()).error, "workbook has no sheets");

  // An encrypted workbook is refused when opened.
  std::string locked = workbook(0x0600, {{"Data", rows}}, sst);
  locked.insert(bof(0x0600, 5).size(), biff_record(0x002F, std::string(6, '\0')));
  write_file(dir / "locked.xls", compound_file("Workbook", locked));
  EXPECT_EQ(read_first_column((dir / "locked.xls").string()).error,
            "open workbook: \"" + (dir / "locked.xls").string() + "\"");
}

TEST(XlsRecords, Biff5Workbook) {
  std::string rows;
  rows += biff_record(0x0204, cell(0, 1) + le16(7) + "caf\xe9 \x80" "5");  // Windows-1252 text
  rows += biff_record(0x0204, cell(0, 2) + le16(5) + "decoy");
  rows += biff_record(0x0203, cell(1, 1) + le64f(2.5));
  rows += biff_record(0x027E, cell(2, 1) + le32((7u << 2) | 2));
  rows += biff_record(0x0205, cell(3, 1) + std::string{0, 0});
  rows += formula(4, 1, special(0, 0)) + biff_record(0x0207, le16(4) + "calc");
  TempDir dir;
  write_file(dir / "old.xls", compound_file("Book", workbook(0x0500, {{"Alt", rows}}, "")));
  auto r = read_first_column((dir / "old.xls").string());
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.texts.strings(), (Texts{"caf\u00e9 \u20ac5", "2.5", "7", "false", "calc"}));
}

// Excel 5/95 stores byte strings in the code page its CODEPAGE record names: Cyrillic text in
// 1251, Chinese in the double-byte page 936. A lead byte without its trail byte at the end of
// a text reads as U+FFFD; an unknown page falls back to Windows-1252.
TEST(XlsRecords, Biff5TextFollowsTheCodePage) {
  struct Case {
    std::uint16_t code_page;
    std::vector<std::string> labels;  // bytes in that page
    Texts expected;
  } cases[] = {
      {1251, {"\xcf\xf0\xe8\xe2\xe5\xf2, \xec\xe8\xf0", "\xc0\xe1\xe2 \xb8\xa8"},
       {"Привет, мир", "Абв ёЁ"}},
      {936, {"\xd6\xd0\xce\xc4 abc", "\xb1\xed\xb8\xf1", "x\xd6\xd0\xd6"},
       {"中文 abc", "表格", "x中�"}},
      {1252, {"caf\xe9 \x80"}, {"café €"}},
      {12345, {"caf\xe9 \x80"}, {"café €"}},
  };
  TempDir dir;
  for (const auto& c : cases) {
    std::string rows;
    for (std::size_t i = 0; i < c.labels.size(); ++i)
      rows += biff_record(0x0204, cell(static_cast<std::uint16_t>(i), 0) +
                                      le16(static_cast<std::uint16_t>(c.labels[i].size())) + c.labels[i]);
    // A formula's text result is a byte string too.
    rows += formula(static_cast<std::uint16_t>(c.labels.size()), 0, special(0, 0)) +
            biff_record(0x0207, le16(static_cast<std::uint16_t>(c.labels[0].size())) + c.labels[0]);
    fs::path file = dir / ("cp" + std::to_string(c.code_page) + ".xls");
    write_file(file, compound_file("Book", workbook(0x0500, {{"S", rows}}, "", c.code_page)));
    auto r = read_first_column(file.string());
    ASSERT_TRUE(r.ok) << c.code_page << ": " << r.error;
    Texts expected = c.expected;
    expected.push_back(c.expected[0]);
    EXPECT_EQ(r.texts.strings(), expected) << c.code_page;
  }
}

// A first sheet whose records stop before its EOF (the stream cut, or a record running past
// the stream's end) lost cells: the read fails instead of returning the rows before the cut.
TEST(XlsRecords, CutSheetsFail) {
  std::string rows;
  for (std::uint16_t i = 0; i < 40; ++i) rows += biff_record(0x0203, cell(i, 0) + le64f(i));
  const std::string whole = workbook(0x0600, {{"Data", rows}}, "");
  const std::string eof = kEof;
  ASSERT_EQ(whole.substr(whole.size() - eof.size()), eof);
  std::string long_record = whole.substr(0, whole.size() - eof.size());
  long_record += biff_record(0x0203, cell(40, 0) + le64f(40)).substr(0, 2) + le16(0xFFF0) + std::string(14, '\0');
  struct Case {
    const char* name;
    std::string stream;
  } cases[] = {
      {"no-eof", whole.substr(0, whole.size() - eof.size())},
      {"cut-in-a-record", whole.substr(0, whole.size() - eof.size() - 5)},
      {"cut-in-half", whole.substr(0, whole.size() - rows.size() / 2)},
      {"record-past-the-end", long_record},
  };
  TempDir dir;
  for (const auto& c : cases) {
    fs::path file = dir / (std::string(c.name) + ".xls");
    write_file(file, compound_file("Workbook", c.stream));
    auto r = read_first_column(file.string());
    EXPECT_FALSE(r.ok) << c.name;
    EXPECT_EQ(r.error, "sheet \"Data\" is damaged: its records end before the sheet does") << c.name;
  }
  // The whole stream still reads.
  write_file(dir / "whole.xls", compound_file("Workbook", whole));
  EXPECT_EQ(read_first_column((dir / "whole.xls").string()).texts.size(), 40u);
}

// LibreOffice opens the hand-made BIFF8 file too and sees the same plain values, which keeps
// the record writer above honest.
TEST(XlsRecords, LibreOfficeReadsTheHandMadeFile) {
  std::string sst = biff_record(0x00FC, le32(1) + le32(1) + le16(5) + std::string(1, '\0') + "hello");
  std::string rows = biff_record(0x00FD, cell(4, 1) + le32(0)) + biff_record(0x0203, cell(0, 1) + le64f(2.5)) + biff_record(0x027E, cell(1, 1) + le32((42u << 2) | 2)) +
                     biff_record(0x0204, cell(2, 1) + le16(5) + std::string(1, '\0') + "label") +
                     biff_record(0x00BD, le16(3) + le16(1) + le16(15) + le32((7u << 2) | 2) + le16(15) +
                                             le32((8u << 2) | 2) + le16(2));
  fs::path shared = shared_fixture_dir();
  fs::path xls = shared / "hand.xls", csv = shared / "hand.csv";
  {
    FixtureLock lock;
    write_file(xls, compound_file("Workbook", workbook(0x0600, {{"Data", rows}}, sst)));
    fs::remove(csv);
    ASSERT_TRUE(soffice_convert({xls}, "csv", shared)) << "LibreOffice (soffice) must be installed";
  }
  EXPECT_EQ(read_file(csv), ",2.5,\n,42,\n,label,\n,7,8\n,hello,\n");
  EXPECT_EQ(read_first_column(xls.string()).texts.strings(), (Texts{"2.5", "42", "label", "7", "hello"}));
}

}  // namespace
}  // namespace reader_test
