// read_first_column on packages written by the tests: the format choice by extension and by
// trial, the error messages, the used-range rule and every cell kind of an xlsx sheet.
#include "sheet_reader/read_first_column.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "fixtures.hpp"

namespace reader_test {
namespace {

using kavo::sheet::read_first_column;

// Column A holds nothing; B holds one cell of each kind, C and D hold decoys.
const char* kKindsSheet =
    "<row r=\"1\"><c r=\"D1\" t=\"inlineStr\"><is><t>right of the range's first column</t></is></c></row>"
    "<row r=\"2\"><c r=\"B2\" t=\"s\"><v>0</v></c><c r=\"C2\" t=\"s\"><v>1</v></c></row>"
    "<row r=\"3\"><c r=\"B3\"><v>5</v></c></row>"
    "<row r=\"4\"><c r=\"B4\" t=\"n\"><v>0.30000000000000004</v></c></row>"
    "<row r=\"5\"><c r=\"B5\"><v>1E-7</v></c></row>"
    "<row r=\"6\"><c r=\"B6\" t=\"b\"><v>1</v></c></row>"
    "<row r=\"7\"><c r=\"B7\" t=\"b\"><v>0</v></c></row>"
    "<row r=\"8\"><c r=\"B8\" t=\"e\"><f>1/0</f><v>#DIV/0!</v></c></row>"
    "<row r=\"9\"><c r=\"B9\" s=\"1\"><v>45292.5</v></c></row>"
    "<row r=\"10\"><c r=\"B10\" t=\"inlineStr\"><is><t xml:space=\"preserve\">\u00a0</t></is></c></row>"
    "<row r=\"11\"><c r=\"B11\" t=\"inlineStr\"><is><r><t>a</t></r><r><t xml:space=\"preserve\"> b</t></r></is></c></row>"
    "<row r=\"12\"><c r=\"B12\"><v>-0</v></c></row>"
    "<row r=\"13\"><c r=\"B13\"><v>1E+21</v></c></row>"
    "<row r=\"14\"><c r=\"B14\" t=\"e\"><v>#N/A</v></c></row>"
    "<row r=\"15\"><c r=\"B15\" t=\"d\"><v>2024-01-01T12:00:00</v></c></row>"
    "<row r=\"16\"><c r=\"B16\" t=\"str\"><f>\"ca\"&amp;\"lc\"</f><v>calc</v></c></row>"
    "<row r=\"17\"><c r=\"C17\"><v>17</v></c></row>"
    "<row r=\"18\"><c r=\"B18\" t=\"s\"><v>2</v></c></row>"
    "<row r=\"19\"><c r=\"B19\" s=\"3\"/><c r=\"C19\"><v>19</v></c></row>"
    "<row r=\"20\"><c r=\"B20\"><f>A1+1</f><v></v></c></row>"
    "<row r=\"21\"><c r=\"B21\" t=\"s\"><v>3</v></c></row>"
    "<row r=\"22\"><c r=\"B22\" t=\"inlineStr\"><is><t>line_x000D__x000A_two</t></is></c></row>"
    "<row r=\"23\"><c r=\"B23\" t=\"e\"><v>#GETTING_DATA</v></c></row>"
    "<row r=\"24\"><c r=\"B24\"><v>2</v></c></row>";
const std::vector<std::string> kKindsShared = {
    "<t xml:space=\"preserve\">  abc  </t>",
    "<t>decoy</t>",
    "<t xml:space=\"preserve\">   </t>",
    // A rich text with a phonetic run, which is not part of the text.
    "<r><t>ri</t></r><r><rPr><b/></rPr><t>ch</t></r><rPh sb=\"0\" eb=\"1\"><t>PHONETIC</t></rPh>",
};
const Texts kKindsExpected = {
    "abc", "5", "0.30000000000000004", "0.0000001", "true", "false", "ERROR(Div0)", "45292.5",
    "a b", "-0", "1000000000000000000000", "ERROR(NA)", "DateTimeIso(\"2024-01-01T12:00:00\")",
    "calc", "rich", "line\r\ntwo", "ERROR(GettingData)", "2"};

TEST(ReadFirstColumn, XlsxCellKindsFromTheRangesFirstColumn) {
  TempDir dir;
  write_zip(dir / "kinds.xlsx", xlsx_package({{"Kinds", kKindsSheet}}, kKindsShared));
  EXPECT_EQ(texts_of(dir / "kinds.xlsx"), kKindsExpected);
}

TEST(ReadFirstColumn, UsedRangeStartsAtTheLeftmostColumnWithAnyCell) {
  struct Case {
    const char* name;
    const char* sheet;
    Texts expected;
  } cases[] = {
      {"B and C filled", "<row r=\"1\"><c r=\"B1\"><v>1</v></c><c r=\"C1\"><v>10</v></c></row>"
                         "<row r=\"2\"><c r=\"B2\"><v>2</v></c><c r=\"C2\"><v>20</v></c></row>",
       {"1", "2"}},
      // A cell in column A late in the sheet makes A the first column: B's texts are dropped.
      {"A appears late", "<row r=\"1\"><c r=\"B1\"><v>1</v></c></row><row r=\"2\"><c r=\"B2\"><v>2</v></c></row>"
                         "<row r=\"3\"><c r=\"A3\" t=\"inlineStr\"><is><t>a3</t></is></c><c r=\"B3\"><v>3</v></c></row>",
       {"a3"}},
      // An empty text in column A still places the range there.
      {"empty text in A", "<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t></t></is></c><c r=\"B1\"><v>1</v></c></row>",
       {}},
      {"only white space", "<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>  </t></is></c></row>", {}},
      {"no cells", "", {}},
      {"styled cells without values", "<row r=\"1\"><c r=\"A1\" s=\"1\"/></row><row r=\"2\"><c r=\"B2\"><v>7</v></c></row>",
       {"7"}},
      // Without references, rows count from the previous row and cells from the previous cell.
      {"no references", "<row><c><v>1</v></c><c><v>9</v></c></row><row><c t=\"b\"><v>1</v></c></row>",
       {"1", "true"}},
      {"prefixed elements", "<x:row r=\"1\" xmlns:x=\"urn:x\"><x:c r=\"C1\"><x:v>3</x:v></x:c></x:row>", {"3"}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_zip(dir / "r.xlsx", xlsx_package({{"S", c.sheet}}));
    EXPECT_EQ(texts_of(dir / "r.xlsx"), c.expected) << c.name;
  }
}

// Sheets that declare a document type or another encoding are read by the full XML parser.
TEST(ReadFirstColumn, SheetsForTheFullXmlParser) {
  TempDir dir;
  auto doctype = xlsx_package({{"S", ""}});
  auto latin1 = xlsx_package({{"S", ""}});
  for (auto& [name, bytes] : doctype)
    if (name == "xl/worksheets/sheet1.xml")
      bytes = "<!DOCTYPE worksheet [<!ENTITY who \"entity text\">]><worksheet><sheetData><row r=\"1\">"
              "<c r=\"A1\" t=\"inlineStr\"><is><t>&who;</t></is></c></row></sheetData></worksheet>";
  for (auto& [name, bytes] : latin1)
    if (name == "xl/worksheets/sheet1.xml")
      bytes = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><worksheet><sheetData><row r=\"1\">"
              "<c r=\"A1\" t=\"inlineStr\"><is><t>caf\xe9</t></is></c></row></sheetData></worksheet>";
  write_zip(dir / "doctype.xlsx", doctype);
  write_zip(dir / "latin1.xlsx", latin1);
  EXPECT_EQ(texts_of(dir / "doctype.xlsx"), Texts{"entity text"});
  EXPECT_EQ(texts_of(dir / "latin1.xlsx"), Texts{"caf\u00e9"});
}

TEST(ReadFirstColumn, OnlyTheFirstSheetEvenWhenHiddenOrEmpty) {
  TempDir dir;
  const char* data = "<row r=\"1\"><c r=\"A1\"><v>1</v></c></row>";
  write_zip(dir / "hidden.xlsx", xlsx_package({{"Hidden", "", true}, {"Data", data}}));
  write_zip(dir / "empty.xlsx", xlsx_package({{"Empty", ""}, {"Data", data}}));
  write_zip(dir / "second.xlsx", xlsx_package({{"Data", data}, {"Other", "<row r=\"1\"><c r=\"A1\"><v>2</v></c></row>"}}));
  EXPECT_EQ(texts_of(dir / "hidden.xlsx"), Texts{});
  EXPECT_EQ(texts_of(dir / "empty.xlsx"), Texts{});
  EXPECT_EQ(texts_of(dir / "second.xlsx"), Texts{"1"});
}

TEST(ReadFirstColumn, WorkbookWithoutSheets) {
  TempDir dir;
  write_zip(dir / "none.xlsx", xlsx_package({}));
  EXPECT_EQ(error_of(dir / "none.xlsx"), "workbook has no sheets");
  write_zip(dir / "none.ods", ods_package({}));
  EXPECT_EQ(error_of(dir / "none.ods"), "workbook has no sheets");
  write_zip(dir / "none.xlsb", xlsb_package({}));
  EXPECT_EQ(error_of(dir / "none.xlsb"), "workbook has no sheets");
}

TEST(ReadFirstColumn, FormatByExtensionOrByTrial) {
  TempDir dir;
  auto xlsx = xlsx_package({{"S", "<row r=\"1\"><c r=\"A1\"><v>1</v></c></row>"}});
  auto ods = ods_package({{"S", "<table:table-row><table:table-cell office:value-type=\"float\" office:value=\"2\"/></table:table-row>"}});
  XlsbSheet xs{"S", {}};
  xs.cells.push_back({0, 0, XlsbCell::Real, 3.0, 0, ""});
  auto xlsb = xlsb_package({xs});
  // Listed extensions are matched exactly; everything else is tried in turn.
  for (const char* name : {"a.xlsx", "a.xlsm", "a.xlam", "report.XLSX", "noext", "a.zip", ".xlsx", "a."}) {
    write_zip(dir / name, xlsx);
    EXPECT_EQ(texts_of(dir / name), Texts{"1"}) << name;
  }
  for (const char* name : {"b.ods", "b.ODS", "b"}) {
    write_zip(dir / name, ods);
    EXPECT_EQ(texts_of(dir / name), Texts{"2"}) << name;
  }
  for (const char* name : {"c.xlsb", "c.Xlsb", "c"}) {
    write_zip(dir / name, xlsb);
    EXPECT_EQ(texts_of(dir / name), Texts{"3"}) << name;
  }
  // A listed extension is the only format tried: the right bytes under the wrong name fail.
  struct Wrong {
    const char* name;
    const ZipEntries* bytes;
  } wrong[] = {{"report.xls", &xlsx}, {"report.xla", &xlsx}, {"report.ods", &xlsx}, {"report.xlsb", &xlsx},
               {"d.xlsx", &ods},      {"e.xlsx", &xlsb},     {"e.ods", &xlsb}};
  for (const auto& w : wrong) {
    write_zip(dir / w.name, *w.bytes);
    EXPECT_EQ(error_of(dir / w.name), "open workbook: \"" + (dir / w.name).string() + "\"") << w.name;
  }
}

TEST(ReadFirstColumn, FilesThatCannotBeOpened) {
  TempDir dir;
  write_file(dir / "text.xlsx", "just some text");
  write_file(dir / "text.bin", "just some text");
  write_file(dir / "empty.xls", "");
  auto good = xlsx_package({{"S", "<row r=\"1\"><c r=\"A1\"><v>1</v></c></row>"}});
  write_zip(dir / "good.xlsx", good);
  std::string bytes = read_file(dir / "good.xlsx");
  write_file(dir / "cut.xlsx", bytes.substr(0, bytes.size() / 2));
  fs::create_directory(dir / "folder.xlsx");
  for (const char* name : {"text.xlsx", "text.bin", "empty.xls", "cut.xlsx", "missing.xlsx", "missing", "folder.xlsx"})
    EXPECT_EQ(error_of(dir / name), "open workbook: \"" + (dir / name).string() + "\"") << name;
}

TEST(ReadFirstColumn, DamagedFirstSheetReportsTheReadersError) {
  TempDir dir;
  auto z = xlsx_package({{"S", "<row r=\"1\"><c r=\"A1\"><v>1</v></c></row>"}});
  for (auto& [name, bytes] : z)
    if (name == "xl/worksheets/sheet1.xml") bytes = "<worksheet><sheetData><row><c><v>1</v></row>";
  write_zip(dir / "bad.xlsx", z);
  std::string e = error_of(dir / "bad.xlsx");
  EXPECT_EQ(e.rfind("xl/worksheets/sheet1.xml: ", 0), 0u) << e;

  // A shared string index past the table, and a number that is not one.
  write_zip(dir / "sst.xlsx", xlsx_package({{"S", "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>5</v></c></row>"}}, {"<t>x</t>"}));
  EXPECT_EQ(error_of(dir / "sst.xlsx"), "shared string 5 does not exist");
  write_zip(dir / "num.xlsx", xlsx_package({{"S", "<row r=\"1\"><c r=\"A1\"><v>five</v></c></row>"}}));
  EXPECT_NE(error_of(dir / "num.xlsx").find("invalid number"), std::string::npos);

  // The sheet's part is missing from the package.
  auto missing = xlsx_package({{"S", ""}});
  missing.erase(std::remove_if(missing.begin(), missing.end(),
                               [](const auto& e) { return e.first == "xl/worksheets/sheet1.xml"; }),
                missing.end());
  write_zip(dir / "missing.xlsx", missing);
  EXPECT_EQ(error_of(dir / "missing.xlsx"), "xl/worksheets/sheet1.xml: no such part in the archive");
}

TEST(ReadFirstColumn, OddPathsAreQuotedInTheMessage) {
  TempDir dir;
  struct Case {
    std::string name;
    std::string quoted;
  } cases[] = {
      {"say \"hi\".xlsx", "say \\\"hi\\\".xlsx"},
      {"back\\slash.xlsx", "back\\\\slash.xlsx"},
      {"cafe\u0301.xlsx", "cafe\\u{301}.xlsx"},
      {"it's\tnew\nline.xlsx", "it\\'s\\tnew\\nline.xlsx"},
      {"表格.xlsx", "表格.xlsx"},
  };
  for (const auto& c : cases) {
    write_file(dir / c.name, "not a workbook");
    EXPECT_EQ(error_of(dir / c.name), "open workbook: \"" + dir.path().string() + "/" + c.quoted + "\"") << c.name;
  }
  // A NUL ends the path for the system; the reader refuses it rather than open the shorter
  // path (which exists here and is a good workbook).
  write_zip(dir / "good.xlsx", xlsx_package({{"S", "<row r=\"1\"><c r=\"A1\"><v>1</v></c></row>"}}));
  std::string with_nul = (dir / "good.xlsx").string() + std::string("\0.txt", 5);
  EXPECT_EQ(read_first_column(with_nul).error, "open workbook: \"" + (dir / "good.xlsx").string() + "\\0.txt\"");
  // A relative path is used as given and shown as given.
  EXPECT_EQ(read_first_column("no/such/dir/x.xlsx").error, "open workbook: \"no/such/dir/x.xlsx\"");
}

// Calls share nothing: threads reading the same file at once all get the whole answer.
TEST(ReadFirstColumn, ConcurrentCallsOnOneFile) {
  TempDir dir;
  write_zip(dir / "kinds.xlsx", xlsx_package({{"Kinds", kKindsSheet}}, kKindsShared));
  std::vector<std::thread> threads;
  std::vector<Texts> results(8);
  for (std::size_t i = 0; i < results.size(); ++i)
    threads.emplace_back([&, i] {
      for (int k = 0; k < 20; ++k) results[i] = read_first_column((dir / "kinds.xlsx").string()).texts.strings();
    });
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_EQ(r, kKindsExpected);
}

}  // namespace
}  // namespace reader_test
