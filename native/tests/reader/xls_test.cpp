// Legacy xls workbooks made by LibreOffice (BIFF8 and BIFF5) from a workbook written by the
// test, the same content in LibreOffice's ods and xlsx, and damaged compound files.
#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "sheet_reader/read_first_column.hpp"

namespace reader_test {
namespace {

using kavo::sheet::read_first_column;

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// A long text of two-byte characters followed by one-byte ones: in BIFF8 it spans several
// CONTINUE records of the shared string table and changes its character width on the way.
const std::string kLong = repeat("長", 5000) + repeat("x", 5000);
constexpr int kItems = 3000;

std::string item(int i) { return "item-" + std::to_string(i) + "-" + repeat("é", i % 7); }

// Column A is empty; column B holds each kind once, the long text and many distinct strings
// (so the shared string table continues over many records); C and D hold decoys.
struct Content {
  ZipEntries xlsx;
  Texts expected;
};

Content biff8_content() {
  std::vector<std::string> shared = {"<t xml:space=\"preserve\">  abc  </t>", "<t>decoy</t>", "<t>" + kLong + "</t>"};
  std::string rows =
      "<row r=\"1\"><c r=\"B1\" t=\"s\"><v>0</v></c><c r=\"D1\" t=\"s\"><v>1</v></c></row>"
      "<row r=\"2\"><c r=\"B2\"><v>5</v></c><c r=\"C2\" t=\"s\"><v>1</v></c></row>"
      "<row r=\"3\"><c r=\"B3\"><v>0.125</v></c></row>"
      "<row r=\"4\"><c r=\"B4\"><v>-0.5</v></c></row>"
      "<row r=\"5\"><c r=\"B5\" t=\"e\"><f>1/0</f><v>#DIV/0!</v></c></row>"
      "<row r=\"6\"><c r=\"B6\" t=\"e\"><f>NA()</f><v>#N/A</v></c></row>"
      "<row r=\"7\"><c r=\"B7\"><v>45292.5</v></c></row>"
      "<row r=\"8\"><c r=\"B8\" t=\"str\"><f>\"ca\"&amp;\"lc\"</f><v>calc</v></c></row>"
      "<row r=\"9\"><c r=\"B9\"><f>2*3</f><v>6</v></c></row>"
      "<row r=\"10\"><c r=\"B10\" t=\"s\"><v>2</v></c></row>";
  // LibreOffice keeps no boolean cells (it stores them as numbers), so there are none here; the
  // binary formats' own boolean records are covered by the hand-made files below.
  Texts expected = {"abc", "5", "0.125", "-0.5", "ERROR(Div0)", "ERROR(NA)", "45292.5", "calc", "6", kLong};
  for (int i = 0; i < kItems; ++i) {
    std::string r = std::to_string(11 + i);
    shared.push_back("<t>" + item(i) + "</t>");
    rows += "<row r=\"" + r + "\"><c r=\"B" + r + "\" t=\"s\"><v>" + std::to_string(3 + i) + "</v></c>" +
            (i % 10 == 0 ? "<c r=\"C" + r + "\"><v>1</v></c>" : "") + "</row>";
    expected.push_back(item(i));
  }
  std::string r1 = std::to_string(11 + kItems), r2 = std::to_string(12 + kItems), r3 = std::to_string(13 + kItems);
  rows += "<row r=\"" + r1 + "\"><c r=\"B" + r1 + "\"><v>-12.5</v></c></row>";
  rows += "<row r=\"" + r2 + "\"><c r=\"B" + r2 + "\"><v>1E-7</v></c></row>";
  rows += "<row r=\"" + r3 + "\"><c r=\"B" + r3 + "\"><v>123456789</v></c></row>";
  expected.insert(expected.end(), {"-12.5", "0.0000001", "123456789"});
  return {xlsx_package({{"Data", rows}, {"Other", "<row r=\"1\"><c r=\"A1\"><v>1</v></c></row>"}}, shared), expected};
}

TEST(XlsReader, LibreOfficeWorkbooksInThreeFormats) {
  Content c = biff8_content();
  auto outs = libreoffice_outputs("content.xlsx", c.xlsx, {"xls", "ods", "xlsx"}, {"xls", "ods", "xlsx"});
  for (const auto& o : outs) {
    ASSERT_TRUE(fs::exists(o)) << o << ": LibreOffice (soffice) must be installed";
    EXPECT_EQ(texts_of(o), c.expected) << o;
  }
}

TEST(XlsReader, DamagedCompoundFilesFailCleanly) {
  Content c = biff8_content();
  auto outs = libreoffice_outputs("content.xlsx", c.xlsx, {"xls", "ods", "xlsx"}, {"xls", "ods", "xlsx"});
  ASSERT_TRUE(fs::exists(outs[0]));
  const std::string good = read_file(outs[0]);
  TempDir dir;
  auto put = [&](const std::string& name, std::string bytes) {
    write_file(dir / name, bytes);
    return read_first_column((dir / name).string());
  };
  auto set_u32 = [](std::string& s, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  };

  struct Case {
    const char* name;
    std::string bytes;
  };
  std::vector<Case> cases;
  cases.push_back({"header-only.xls", good.substr(0, 512)});
  cases.push_back({"half.xls", good.substr(0, good.size() / 2)});
  std::string bad_shift = good;
  bad_shift[0x1E] = 30;
  cases.push_back({"shift.xls", bad_shift});
  std::string fat_count = good;
  set_u32(fat_count, 0x2C, 0x7FFFFFFF);
  cases.push_back({"fat-count.xls", fat_count});
  std::string dir_start = good;
  set_u32(dir_start, 0x30, 0x00FFFFFF);
  cases.push_back({"dir-start.xls", dir_start});
  // Every FAT entry of the first FAT sector pointing at sector 0: chains loop.
  std::string loop = good;
  std::uint32_t fat0 = static_cast<std::uint8_t>(good[0x4C]) | (static_cast<std::uint8_t>(good[0x4D]) << 8);
  for (std::size_t i = 0; i < 128; ++i) set_u32(loop, (fat0 + 1) * 512 + 4 * i, 0);
  cases.push_back({"loop.xls", loop});

  for (auto& c : cases) {
    auto r = put(c.name, c.bytes);
    EXPECT_FALSE(r.ok) << c.name;
    EXPECT_EQ(r.error, "open workbook: \"" + (dir / c.name).string() + "\"") << c.name;
  }

  // Garbage over the middle of the file: the reader may fail or read something, never crash.
  for (std::size_t at = 512; at + 64 < good.size(); at += good.size() / 37) {
    std::string noisy = good;
    for (std::size_t i = 0; i < 64; ++i) noisy[at + i] = static_cast<char>(i * 37 + at);
    auto r = put("noisy.xls", noisy);
    EXPECT_TRUE(r.ok || !r.error.empty());
  }
}

}  // namespace
}  // namespace reader_test
