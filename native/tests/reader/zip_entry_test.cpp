// How the parts of a zip-based workbook are read: deflated parts are inflated and checked against
// the CRC-32 and size that the archive records, and parts stored without compression are read
// as they are.
#include <gtest/gtest.h>
#include <zip.h>

#include <atomic>
#include <thread>

#include "fixtures.hpp"
#include "sheet_reader/read_first_column.hpp"

namespace reader_test {
namespace {

using kavo::sheet::read_first_column;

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

// Parts big enough to be inflated ahead of the parser, on a second thread, are checked the
// same way; a read that stops in the middle of a part (here the shared strings, once every
// string the first column uses is found) ends that thread with it. Such parts are parsed where
// they were inflated; a tag longer than the room kept in front of each piece (some rows carry a
// 40 KB attribute) is copied instead, wherever it is cut.
TEST(ZipEntries, PartsInflatedAheadAreCheckedTheSame) {
  constexpr int kRows = 150000;
  std::string rows;
  std::vector<std::string> shared;
  Texts expected;
  const std::string long_value(40000, 'v');
  for (int r = 1; r <= kRows; ++r) {
    const std::string n = std::to_string(r);
    const std::string extra = r % 499 == 0 ? " spans=\"" + long_value + "\"" : "";
    rows += "<row r=\"" + n + "\"" + extra + "><c r=\"A" + n + "\" t=\"s\"><v>" + std::to_string(r - 1) + "</v></c><c r=\"B" +
            n + "\" t=\"inlineStr\"><is><t>further text that the reader passes over</t></is></c></row>";
    expected.push_back("text " + n);
  }
  for (int i = 1; i <= 2 * kRows; ++i) shared.push_back("<t>text " + std::to_string(i) + "</t>");
  ASSERT_GT(rows.size(), 4u << 20);
  TempDir dir;
  write_zip(dir / "big.xlsx", xlsx_package({{"S", rows}}, shared));
  auto good = read_first_column((dir / "big.xlsx").string());
  ASSERT_TRUE(good.ok) << good.error;
  EXPECT_EQ(good.texts.strings(), expected);
  // Read again and again from four threads at once, as a busy Runtime may: every read has its
  // own inflating thread, and every one must come back whole.
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      for (int run = 0; run < 10; ++run) {
        auto again = read_first_column((dir / "big.xlsx").string());
        if (!again.ok || again.texts.strings() != expected) ++wrong;
      }
    });
  }
  for (auto& r : readers) r.join();
  EXPECT_EQ(wrong.load(), 0);

  const std::string bytes = read_file(dir / "big.xlsx");
  std::string crc = bytes;
  set_crc(crc, "xl/worksheets/sheet1.xml", 0x12345678u);
  write_file(dir / "crc.xlsx", crc);
  auto bad_crc = read_first_column((dir / "crc.xlsx").string());
  EXPECT_FALSE(bad_crc.ok);
  EXPECT_EQ(bad_crc.error, "xl/worksheets/sheet1.xml: CRC error");

  // Damage in the middle of the sheet's deflated data: whichever check meets it first (the
  // inflater, the parser or the CRC-32), the read fails and names the part.
  const std::string name = "xl/worksheets/sheet1.xml";
  std::string cut = bytes;
  std::size_t at = cut.find(std::string("PK\x03\x04", 4));
  while (at != std::string::npos && cut.compare(at + 30, name.size(), name) != 0) at = cut.find(std::string("PK\x03\x04", 4), at + 1);
  ASSERT_NE(at, std::string::npos);
  auto u16 = [&](std::size_t i) { return std::size_t(std::uint8_t(cut[i])) | std::size_t(std::uint8_t(cut[i + 1])) << 8; };
  auto u32 = [&](std::size_t i) { return u16(i) | u16(i + 2) << 16; };
  const std::size_t data = at + 30 + u16(at + 26) + u16(at + 28);
  const std::size_t packed = u32(at + 18);
  for (std::size_t i = packed / 2; i < packed / 2 + 64; ++i) cut[data + i] = static_cast<char>(~cut[data + i]);
  write_file(dir / "damaged.xlsx", cut);
  auto damaged = read_first_column((dir / "damaged.xlsx").string());
  EXPECT_FALSE(damaged.ok);
  EXPECT_EQ(damaged.error.rfind(name + ": ", 0), 0u) << damaged.error;
}

}  // namespace
}  // namespace reader_test
