// How the parts of a zip-based workbook are read: deflated parts are inflated and checked against
// the CRC-32 and size that the archive records, and parts stored without compression are read
// as they are.
#include <gtest/gtest.h>
#include <zip.h>

#include "fixtures.hpp"
#include "sheet_reader/read_first_column.hpp"

namespace reader_test {
namespace {

using kavo::sheet::read_first_column;
using Texts = std::vector<std::string>;

const char* kSheet = "<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>checked</t></is></c></row>";

// Sets the CRC-32 that the local and the central header record for `name`.
void set_crc(std::string& zip, const std::string& name, std::uint32_t crc) {
  const std::string local("PK\x03\x04", 4), central("PK\x01\x02", 4);
  for (const auto& [sig, name_at, crc_at] : {std::tuple{local, 30, 14}, std::tuple{central, 46, 16}}) {
    for (std::size_t at = zip.find(sig); at != std::string::npos; at = zip.find(sig, at + 1)) {
      if (zip.compare(at + name_at, name.size(), name) != 0) continue;
      for (int i = 0; i < 4; ++i) zip[at + crc_at + i] = static_cast<char>((crc >> (8 * i)) & 0xFF);
    }
  }
}

TEST(ZipEntries, DeflatedPartsAreCheckedAndStoredPartsRead) {
  TempDir dir;
  write_zip(dir / "good.xlsx", xlsx_package({{"S", kSheet}}));
  auto good = read_first_column((dir / "good.xlsx").string());
  ASSERT_TRUE(good.ok) << good.error;
  EXPECT_EQ(good.texts.strings(), Texts{"checked"});

  // A wrong CRC-32 on the deflated sheet: the sheet's bytes are not what was stored.
  std::string bytes = read_file(dir / "good.xlsx");
  set_crc(bytes, "xl/worksheets/sheet1.xml", 0x12345678u);
  write_file(dir / "crc.xlsx", bytes);
  auto bad = read_first_column((dir / "crc.xlsx").string());
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.error, "xl/worksheets/sheet1.xml: CRC error");

  // Every part stored without compression.
  int err = 0;
  zip_t* z = zip_open((dir / "good.xlsx").c_str(), 0, &err);
  ASSERT_NE(z, nullptr);
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i)
    zip_set_file_compression(z, static_cast<zip_uint64_t>(i), ZIP_CM_STORE, 0);
  ASSERT_EQ(zip_close(z), 0);
  auto stored = read_first_column((dir / "good.xlsx").string());
  ASSERT_TRUE(stored.ok) << stored.error;
  EXPECT_EQ(stored.texts.strings(), Texts{"checked"});
}

}  // namespace
}  // namespace reader_test
