// Texts as XML defines them, in every XML-based format and whichever parser reads the part:
// a literal CR LF or lone CR inside a text reads as LF, a CR written as a reference or as the
// _x000D_ escape stays a CR, and literal white space inside an attribute value reads as a space.
// Each package is read twice: as written (the fast scanner) and with a document type
// declaration in front of its big parts, which hands them to expat.
#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "sheet_reader/read_first_column.hpp"

namespace reader_test {
namespace {

using kavo::sheet::read_first_column;

// The same package with "<!DOCTYPE x>" after the XML declaration of every part named.
ZipEntries with_doctype(ZipEntries z, const std::vector<std::string>& parts) {
  for (auto& [name, bytes] : z)
    for (const auto& p : parts)
      if (name == p) {
        auto decl_end = bytes.find("?>");
        EXPECT_NE(decl_end, std::string::npos) << name;
        bytes.insert(decl_end + 2, "<!DOCTYPE x>");
      }
  return z;
}

void expect_both_parsers(const std::string& label, const ZipEntries& z, const std::vector<std::string>& big_parts,
                         const std::string& ext, const Texts& expected) {
  TempDir dir;
  write_zip(dir / ("fast." + ext), z);
  write_zip(dir / ("full." + ext), with_doctype(z, big_parts));
  for (const char* which : {"fast.", "full."}) {
    auto r = read_first_column((dir / (which + ext)).string());
    ASSERT_TRUE(r.ok) << label << " " << which << ": " << r.error;
    EXPECT_EQ(r.texts.strings(), expected) << label << " " << which << ext;
  }
}

TEST(XmlTexts, LineEndsInXlsxTexts) {
  // Shared strings, inline strings and formula string results, each with every kind of line end.
  const std::vector<std::string> bodies = {"a\r\nb", "a\rb", "a_x000D_b", "a&#13;&#10;b", "a\r\r\nb", "a_x000D_\r\nb"};
  const Texts expected_one = {"a\nb", "a\nb", "a\rb", "a\r\nb", "a\n\nb", "a\r\nb"};
  std::vector<std::string> shared;
  std::string sheet;
  Texts expected;
  int row = 1;
  auto add_row = [&](const std::string& cell) {
    sheet += "<row r=\"" + std::to_string(row) + "\">" + cell + "</row>";
    ++row;
  };
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    std::string ref = "A" + std::to_string(row);
    shared.push_back("<t xml:space=\"preserve\">" + bodies[i] + "</t>");
    add_row("<c r=\"" + ref + "\" t=\"s\"><v>" + std::to_string(i) + "</v></c>");
    ref = "A" + std::to_string(row);
    add_row("<c r=\"" + ref + "\" t=\"inlineStr\"><is><t>" + bodies[i] + "</t></is></c>");
    ref = "A" + std::to_string(row);
    add_row("<c r=\"" + ref + "\" t=\"str\"><f>X1</f><v>" + bodies[i] + "</v></c>");
    for (int k = 0; k < 3; ++k) expected.push_back(expected_one[i]);
  }
  expect_both_parsers("xlsx", xlsx_package({{"Lines", sheet}}, shared),
                      {"xl/worksheets/sheet1.xml", "xl/sharedStrings.xml"}, "xlsx", expected);
}

TEST(XmlTexts, LineEndsAndAttributeValuesInOds) {
  auto cell = [](const std::string& attrs, const std::string& body) {
    return "<table:table-row><table:table-cell " + attrs + ">" + body + "</table:table-cell></table:table-row>";
  };
  std::string rows = cell("office:value-type=\"string\"", "<text:p>a\r\nb\rc&#13;d</text:p>") +
                     // A text held in an attribute: literal white space reads as spaces there.
                     cell("office:value-type=\"string\" office:string-value=\"e\r\n\tf\ng&#10;h&#13;i\"", "") +
                     cell("office:value-type=\"float\" office:value=\"\r\n 2\t\"", "<text:p>2</text:p>");
  expect_both_parsers("ods", ods_package({{"Lines", rows}}), {"content.xml"}, "ods",
                      {"a\nb\nc\rd", "e  f g\nh\ri", "2"});
}

// Once a row's first cell is known the reader passes over the rest of the row, and over shared
// strings no cell uses; markup hidden in CDATA sections and comments there must not end the pass
// early (a "</row>" inside a text is text).
TEST(XmlTexts, SkippedContentIsNeverMisread) {
  std::string sheet =
      "<row r=\"1\"><c r=\"A1\"><v>1</v></c><c r=\"B1\" t=\"inlineStr\"><is><t><![CDATA[</row><row r=\"5\"><c "
      "r=\"A5\"><v>99</v></c>]]></t></is></c><!-- </row><row r=\"6\"><c r=\"A6\"><v>98</v></c> --></row>"
      "<row r=\"2\"><c r=\"A2\" s=\"1\"/><c r=\"B2\"><f>1</f><v></v></c><c r=\"C2\" t=\"s\"><v>0</v></c></row>"
      "<row r=\"3\"><c r=\"A3\" t=\"s\"><v>2</v></c><c r=\"B3\" t=\"s\"><v>1</v></c></row>"
      "<row r=\"4\"><c r=\"A4\" t=\"s\"><v>4</v></c></row>";
  std::vector<std::string> shared = {"<t>c two</t>", "<t>decoy</t>", "<t><![CDATA[</si><si><t>x</t></si>]]>third</t>",
                                     "<t>decoy <!-- </si> --></t>", "<t>fifth</t>"};
  // Row 2's first cells hold no value, so its C cell counts: the range starts at A all the same.
  expect_both_parsers("skips", xlsx_package({{"Skip", sheet}}, shared),
                      {"xl/worksheets/sheet1.xml", "xl/sharedStrings.xml"}, "xlsx", {"1", "</si><si><t>x</t></si>third", "fifth"});
}

// The same in OpenDocument: once a row's first valued cell is known the rest of the row is passed
// over, also when a later cell holds a table of its own with rows inside.
TEST(XmlTexts, SkippedOdsRowsEndAtTheirOwnEnd) {
  auto cell = [](const std::string& attrs, const std::string& body = "") {
    return "<table:table-cell " + attrs + ">" + body + "</table:table-cell>";
  };
  const std::string nested =
      "<table:table table:name=\"inner\"><table:table-row><table:table-cell office:value-type=\"float\" "
      "office:value=\"77\"/></table:table-row><table:table-row/></table:table>";
  std::string rows =
      "<table:table-row>" + cell("") + cell("office:value-type=\"float\" office:value=\"1\"") +
      cell("office:value-type=\"string\"", "<text:p>right</text:p>" + nested) + cell("office:value-type=\"float\" office:value=\"3\"") +
      "</table:table-row>"
      "<table:table-row>" + cell("table:number-columns-repeated=\"1\"") + cell("office:value-type=\"string\"", "<text:p>two</text:p><!-- </table:table-row> -->") +
      cell("office:value-type=\"string\"", "<text:p><![CDATA[</table:table-row>]]></text:p>") + "</table:table-row>"
      "<table:table-row table:number-rows-repeated=\"2\">" + cell("") + cell("office:value-type=\"float\" office:value=\"4\"") + "</table:table-row>";
  expect_both_parsers("ods skips", ods_package({{"Skip", rows}, {"Second", "<table:table-row>" + cell("office:value-type=\"float\" office:value=\"9\"") + "</table:table-row>"}}),
                      {"content.xml"}, "ods", {"1", "two", "4", "4"});
}

}  // namespace
}  // namespace reader_test
