// The OpenDocument and binary workbook readers on packages written by the tests, and the check
// that LibreOffice, an independent reader, sees the same first column in our binary workbooks.
#include <gtest/gtest.h>

#include <fstream>

#include "fixtures.hpp"
#include "sheet_reader/read_first_column.hpp"

namespace reader_test {
namespace {

using kavo::sheet::read_first_column;

std::string cell(const std::string& attrs, const std::string& body = "") {
  return "<table:table-cell " + attrs + ">" + body + "</table:table-cell>";
}
std::string row(const std::string& cells, const std::string& attrs = "") {
  return "<table:table-row " + attrs + ">" + cells + "</table:table-row>";
}
const std::string kEmptyA = "<table:table-cell table:number-columns-repeated=\"1\"/>";

TEST(OdsReader, CellKindsRepeatsAndTheFirstColumn) {
  std::string rows =
      row(kEmptyA + cell("office:value-type=\"float\" office:value=\"5\"", "<text:p>5,00</text:p>") +
          cell("office:value-type=\"string\"", "<text:p>decoy</text:p>")) +
      row(kEmptyA + cell("office:value-type=\"percentage\" office:value=\"0.30000000000000004\"")) +
      row(kEmptyA + cell("office:value-type=\"currency\" office:currency=\"EUR\" office:value=\"-0\"")) +
      row(kEmptyA + cell("office:value-type=\"date\" office:date-value=\"2024-01-01T12:00:00\"")) +
      row(kEmptyA + cell("office:value-type=\"time\" office:time-value=\"PT12H30M00S\"")) +
      row(kEmptyA + cell("office:value-type=\"boolean\" office:boolean-value=\"true\"")) +
      row(kEmptyA + cell("office:value-type=\"boolean\" office:boolean-value=\"false\"")) +
      // Paragraphs join with a line feed; text:s, text:tab and spans are part of the text, a
      // note is not.
      row(kEmptyA + cell("office:value-type=\"string\"",
                         "<office:annotation><text:p>a note</text:p></office:annotation>"
                         "<text:p>  two<text:s text:c=\"3\"/>sp<text:tab/>x</text:p><text:p><text:span>next</text:span></text:p>")) +
      row(kEmptyA + cell("office:value-type=\"string\" office:string-value=\"from attribute\"", "<text:p>shown</text:p>")) +
      row(kEmptyA + cell("office:value-type=\"string\" calcext:value-type=\"error\" table:formula=\"of:=1/0\"",
                         "<text:p>#DIV/0!</text:p>")) +
      row(kEmptyA + cell("office:value-type=\"string\" calcext:value-type=\"error\"", "<text:p>#N/A</text:p>")) +
      // A cell without a value type is empty whatever its text.
      row(kEmptyA + cell("table:style-name=\"ce1\"", "<text:p>styled only</text:p>")) +
      row(kEmptyA + cell("office:value-type=\"string\"", "<text:p>\u3000</text:p>")) +
      // Three rows from one element, then a huge run of empty rows that is never expanded.
      row(kEmptyA + cell("office:value-type=\"string\"", "<text:p>thrice</text:p>"),
          "table:number-rows-repeated=\"3\"") +
      row("<table:table-cell table:number-columns-repeated=\"16384\"/>", "table:number-rows-repeated=\"1048000\"") +
      row(kEmptyA + cell("office:value-type=\"float\" office:value=\"1E-7\""));
  TempDir dir;
  write_zip(dir / "kinds.ods",
            ods_package({{"First", rows}, {"Second", row(cell("office:value-type=\"float\" office:value=\"9\""))}}));
  EXPECT_EQ(texts_of(dir / "kinds.ods"),
            (Texts{"5", "0.30000000000000004", "-0", "DateTimeIso(\"2024-01-01T12:00:00\")",
                   "DurationIso(\"PT12H30M00S\")", "true", "false", "two   sp\tx\nnext", "from attribute",
                   "ERROR(Div0)", "ERROR(NA)", "thrice", "thrice", "thrice", "0.0000001"}));
}

TEST(OdsReader, RangeRuleCoveredCellsAndDamage) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string rows;
    Texts expected;
  } cases[] = {
      // Column A gets a value only on the last row: A decides.
      {"A late", row(kEmptyA + cell("office:value-type=\"float\" office:value=\"1\"")) +
                     row(cell("office:value-type=\"float\" office:value=\"2\"")),
       {"2"}},
      // A repeated run of empty cells shifts the first value to column D.
      {"column repeat", row("<table:table-cell table:number-columns-repeated=\"3\"/>" +
                            cell("office:value-type=\"float\" office:value=\"4\"")),
       {"4"}},
      {"covered cell", row(kEmptyA + "<table:covered-table-cell office:value-type=\"float\" office:value=\"6\"/>"), {"6"}},
      {"no rows", "", {}},
      // Repeat counts far beyond the sheet size are clipped, never expanded.
      {"absurd repeat", row(cell("office:value-type=\"string\"", "<text:p>r</text:p>"),
                            "table:number-rows-repeated=\"99999999999999999999\"") +
                            row(cell("office:value-type=\"string\"", "<text:p>after</text:p>")),
       Texts(1u << 20, "r")},
  };
  for (const auto& c : cases) {
    write_zip(dir / "c.ods", ods_package({{"S", c.rows}}));
    EXPECT_EQ(texts_of(dir / "c.ods"), c.expected) << c.name;
  }

  // Another OpenDocument kind is not a spreadsheet.
  auto text_doc = ods_package({{"S", ""}});
  text_doc.front().second = "application/vnd.oasis.opendocument.text";
  write_zip(dir / "text.ods", text_doc);
  EXPECT_EQ(read_first_column((dir / "text.ods").string()).error, "open workbook: \"" + (dir / "text.ods").string() + "\"");

  // Broken XML inside the first sheet is the reader's own error.
  auto broken = ods_package({{"S", row(cell("office:value-type=\"float\" office:value=\"1\""))}});
  broken.back().second.resize(broken.back().second.size() - 40);
  write_zip(dir / "broken.ods", broken);
  auto r = read_first_column((dir / "broken.ods").string());
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error.rfind("content.xml: XML error", 0), 0u) << r.error;
}

XlsbSheet kinds_sheet() {
  XlsbSheet s{"Kinds", {}};
  auto add = [&](std::uint32_t row, std::uint32_t col, XlsbCell::Kind k, double num, std::uint32_t bits,
                 std::string text = "") { s.cells.push_back({row, col, k, num, bits, std::move(text)}); };
  add(0, 1, XlsbCell::SharedIndex, 0, 0);
  add(0, 2, XlsbCell::String, 0, 0, "decoy");
  add(1, 1, XlsbCell::Real, 0.30000000000000004, 0);
  add(2, 1, XlsbCell::Rk, 0, (42u << 2) | 2);
  add(3, 1, XlsbCell::Rk, 0, (12345u << 2) | 3);
  add(4, 1, XlsbCell::Bool, 0, 1);
  add(5, 1, XlsbCell::Error, 0, 0x07);
  add(6, 1, XlsbCell::String, 0, 0, "  inline \u00e9  ");
  add(7, 1, XlsbCell::RichString, 0, 0, "rich 😀");
  add(8, 1, XlsbCell::FormulaNumber, 45292.5, 0);
  add(9, 1, XlsbCell::FormulaString, 0, 0, "calc");
  add(10, 1, XlsbCell::FormulaBool, 0, 0);
  add(11, 1, XlsbCell::FormulaError, 0, 0x2A);
  add(12, 1, XlsbCell::Blank, 0, 0);
  add(12, 2, XlsbCell::Real, 12, 0);
  add(13, 1, XlsbCell::SharedIndex, 0, 2);
  add(14, 1, XlsbCell::Real, 1e21, 0);
  add(15, 3, XlsbCell::Real, 15, 0);
  return s;
}
const std::vector<std::string> kXlsbShared = {"shared one", "decoy", "\u00a0"};
const Texts kXlsbExpected = {"shared one", "0.30000000000000004", "42",   "123.45",     "true",
                             "ERROR(Div0)", "inline \u00e9",       "rich 😀", "45292.5", "calc",
                             "false",       "ERROR(NA)",           "1000000000000000000000"};

TEST(XlsbReader, CellKindsFromTheRangesFirstColumn) {
  TempDir dir;
  write_zip(dir / "kinds.xlsb", xlsb_package({kinds_sheet(), {"Second", {{0, 0, XlsbCell::Real, 9, 0, ""}}}}, kXlsbShared));
  EXPECT_EQ(texts_of(dir / "kinds.xlsb"), kXlsbExpected);

  XlsbSheet late{"Late", {{0, 1, XlsbCell::Real, 1, 0, ""}, {1, 0, XlsbCell::Real, 2, 0, ""}}};
  write_zip(dir / "late.xlsb", xlsb_package({late}));
  EXPECT_EQ(texts_of(dir / "late.xlsb"), Texts{"2"});
}

TEST(XlsbReader, DamagedRecordsEndInAnError) {
  TempDir dir;
  auto z = xlsb_package({kinds_sheet()}, kXlsbShared);
  for (auto& [name, bytes] : z)
    if (name == "xl/worksheets/sheet1.bin") bytes.resize(bytes.size() - 7);  // cut inside a record
  write_zip(dir / "cut.xlsb", z);
  auto r = read_first_column((dir / "cut.xlsb").string());
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "xl/worksheets/sheet1.bin: record stream is cut short");

  // A string cell whose length runs past its record.
  XlsbSheet s{"S", {{0, 0, XlsbCell::String, 0, 0, "abc"}}};
  auto bad = xlsb_package({s});
  for (auto& [name, bytes] : bad)
    if (name == "xl/worksheets/sheet1.bin") {
      auto pos = bytes.find(std::string("a\0b\0c\0", 6));
      ASSERT_NE(pos, std::string::npos);
      bytes[pos - 4] = '\x7f';
    }
  write_zip(dir / "long.xlsb", bad);
  EXPECT_EQ(read_first_column((dir / "long.xlsb").string()).error, "xl/worksheets/sheet1.bin: damaged text cell");
}

// The compact cell records leave the column out: each sits right after the previous cell of its
// row, the first of a row in column A.
TEST(XlsbReader, CompactCellRecords) {
  XlsbSheet s{"Compact", {}};
  auto add = [&](std::uint32_t row, std::uint32_t col, XlsbCell::Kind k, double num, std::uint32_t bits,
                 std::string text, bool compact) {
    XlsbCell c{row, col, k, num, bits, std::move(text)};
    c.compact = compact;
    s.cells.push_back(std::move(c));
  };
  add(0, 0, XlsbCell::SharedIndex, 0, 0, "", true);
  add(0, 1, XlsbCell::String, 0, 0, "decoy", true);
  add(1, 0, XlsbCell::Real, 2.5, 0, "", true);
  add(2, 0, XlsbCell::Rk, 0, (42u << 2) | 2, "", true);
  add(3, 0, XlsbCell::Bool, 0, 1, "", true);
  add(4, 0, XlsbCell::Error, 0, 0x07, "", true);
  add(5, 0, XlsbCell::String, 0, 0, "  short text é ", true);
  add(6, 0, XlsbCell::Blank, 0, 0, "", true);
  add(6, 1, XlsbCell::Real, 7, 0, "", true);
  // After a long record in column A, a compact cell is in column B.
  add(7, 0, XlsbCell::Blank, 0, 0, "", false);
  add(7, 1, XlsbCell::String, 0, 0, "right of A", true);
  add(8, 3, XlsbCell::Real, 8, 0, "", false);
  add(8, 4, XlsbCell::Real, 9, 0, "", true);
  add(9, 0, XlsbCell::String, 0, 0, "long", false);
  add(10, 0, XlsbCell::SharedIndex, 0, 1, "", true);
  TempDir dir;
  write_zip(dir / "compact.xlsb", xlsb_package({s}, {"shared one", "shared two"}));
  EXPECT_EQ(texts_of(dir / "compact.xlsb"),
            (Texts{"shared one", "2.5", "42", "true", "ERROR(Div0)", "short text é", "long", "shared two"}));

  // Compact cells right of column A: the range starts at B.
  XlsbSheet right{"Right", {}};
  XlsbCell b{0, 1, XlsbCell::Real, 1, 0, ""};
  XlsbCell c{0, 2, XlsbCell::Real, 2, 0, ""};
  c.compact = true;
  XlsbCell b2{1, 1, XlsbCell::Real, 3, 0, ""};
  right.cells = {b, c, b2};
  write_zip(dir / "right.xlsb", xlsb_package({right}));
  EXPECT_EQ(texts_of(dir / "right.xlsb"), (Texts{"1", "3"}));
}

// A sheet stream that ends after a whole record but before its end-of-cells record lost the rest
// of its cells: the read fails rather than returning the rows before the cut.
TEST(XlsbReader, SheetWithoutItsEndFails) {
  TempDir dir;
  auto z = xlsb_package({kinds_sheet()}, kXlsbShared);
  for (auto& [name, bytes] : z)
    if (name == "xl/worksheets/sheet1.bin") {
      // EndSheetData and EndSheet: two-byte types, empty bodies.
      ASSERT_EQ(bytes.substr(bytes.size() - 6), std::string("\x92\x01\x00\x82\x01\x00", 6));
      bytes.resize(bytes.size() - 6);
    }
  write_zip(dir / "no-end.xlsb", z);
  auto r = read_first_column((dir / "no-end.xlsb").string());
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "xl/worksheets/sheet1.bin: record stream is cut short");
}

// LibreOffice reads our binary workbook to CSV; its first non-empty column must hold what our
// reader returns. This keeps the hand-written fixture honest about the record format.
TEST(XlsbReader, LibreOfficeReadsTheSameFirstColumn) {
  fs::path shared = shared_fixture_dir();
  fs::path in = shared / "lo_check.xlsb";
  fs::path csv = shared / "lo_check.csv";
  XlsbSheet s{"Data", {}};
  std::vector<std::string> words = {"alpha", "beta", "gamma"};
  for (std::uint32_t i = 0; i < 3; ++i) s.cells.push_back({i, 1, XlsbCell::SharedIndex, 0, i, ""});
  s.cells.push_back({3, 1, XlsbCell::Real, 2.5, 0, ""});
  s.cells.push_back({4, 1, XlsbCell::Rk, 0, (42u << 2) | 2, ""});
  s.cells.push_back({5, 1, XlsbCell::String, 0, 0, "plain"});
  s.cells.push_back({6, 1, XlsbCell::Bool, 0, 1, ""});
  {
    FixtureLock lock;
    write_zip(in, xlsb_package({s}, words));
    fs::remove(csv);
    ASSERT_TRUE(soffice_convert({in}, "csv", shared)) << "LibreOffice (soffice) must be installed";
  }
  std::ifstream f(csv);
  Texts lo;
  std::string line;
  while (std::getline(f, line)) {
    auto comma = line.find(',');
    std::string second = comma == std::string::npos ? "" : line.substr(comma + 1);
    if (!second.empty() && second.front() == '"') second = second.substr(1, second.size() - 2);
    if (second == "TRUE") second = "true";
    lo.push_back(second);
  }
  EXPECT_EQ(lo, (Texts{"alpha", "beta", "gamma", "2.5", "42", "plain", "true"}));
  EXPECT_EQ(texts_of(in), lo);
}

}  // namespace
}  // namespace reader_test
