// Hostile workbooks that expand to far more text than any real first column holds: a few
// megabytes of deflated repetition standing for a gigabyte of cell text, one text reused a million
// times, a repeated row, one giant cell. Each read must be refused with the reader's error, and
// the memory it takes on the way (measured as the peak resident size of a child process that does
// the read) must stay within a small bound, not grow with what the file expands to.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <fstream>
#include <functional>

#include "fixtures.hpp"
#include "sheet_reader/column_collector.hpp"
#include "sheet_reader/read_first_column.hpp"

namespace reader_test {
namespace {

using kavo::sheet::kMaxColumnText;
using kavo::sheet::read_first_column;

// One zip entry whose bytes are `head`, `repeat` copies of `chunk`, then `tail`. The deflated
// form is made once per piece: after a full flush a deflate stream keeps no history, so the
// chunk's compressed bytes are the same every time and are simply written `repeat` times.
struct Expanding {
  std::string name, head, chunk, tail;
  std::uint64_t repeat = 1;
};

std::string deflate_piece(z_stream& z, const std::string& in, int flush) {
  std::string out(deflateBound(&z, in.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_NE(deflate(&z, flush), Z_STREAM_ERROR);
  EXPECT_EQ(z.avail_in, 0u);
  out.resize(out.size() - z.avail_out);
  return out;
}

void le(std::string& s, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// A plain zip writer (no ZIP64: every size stays below 4 GiB), with the small entries stored and
// the expanding one deflated.
void write_expanding_zip(const fs::path& file, const ZipEntries& small, const Expanding& big) {
  std::ofstream out(file, std::ios::binary);
  std::string central;
  std::uint64_t offset = 0;
  std::size_t count = 0;
  auto entry = [&](const std::string& name, int method, std::uint32_t crc, std::uint64_t csize, std::uint64_t usize,
                   const std::function<void()>& write_data) {
    std::string h;
    le(h, 0x04034b50, 4), le(h, 20, 2), le(h, 0, 2), le(h, method, 2), le(h, 0, 2), le(h, 0x21, 2);
    le(h, crc, 4), le(h, csize, 4), le(h, usize, 4), le(h, name.size(), 2), le(h, 0, 2);
    out << h << name;
    write_data();
    std::string c;
    le(c, 0x02014b50, 4), le(c, 20, 2), le(c, 20, 2), le(c, 0, 2), le(c, method, 2), le(c, 0, 2), le(c, 0x21, 2);
    le(c, crc, 4), le(c, csize, 4), le(c, usize, 4), le(c, name.size(), 2), le(c, 0, 2), le(c, 0, 2);
    le(c, 0, 2), le(c, 0, 2), le(c, 0, 4), le(c, offset, 4);
    central += c + name;
    offset += h.size() + name.size() + csize;
    ++count;
  };
  for (const auto& part : small) {
    const std::string& name = part.first;
    const std::string& bytes = part.second;  // a plain reference: lambdas may capture it
    if (name == big.name) continue;
    const auto crc = static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
    entry(name, 0, crc, bytes.size(), bytes.size(), [&] { out << bytes; });
  }
  z_stream z{};
  ASSERT_EQ(deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY), Z_OK);
  const std::string h = deflate_piece(z, big.head, Z_FULL_FLUSH);
  const std::string c = deflate_piece(z, big.chunk, Z_FULL_FLUSH);
  const std::string t = deflate_piece(z, big.tail, Z_FINISH);
  deflateEnd(&z);
  auto crc_of = [](const std::string& s) {
    return crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size()));
  };
  uLong crc = crc_of(big.head);
  const uLong chunk_crc = crc_of(big.chunk);
  for (std::uint64_t i = 0; i < big.repeat; ++i) crc = crc32_combine(crc, chunk_crc, static_cast<z_off_t>(big.chunk.size()));
  crc = crc32_combine(crc, crc_of(big.tail), static_cast<z_off_t>(big.tail.size()));
  const std::uint64_t usize = big.head.size() + big.chunk.size() * big.repeat + big.tail.size();
  ASSERT_LT(usize, std::uint64_t{1} << 32);
  entry(big.name, 8, static_cast<std::uint32_t>(crc), h.size() + c.size() * big.repeat + t.size(), usize, [&] {
    out << h;
    for (std::uint64_t i = 0; i < big.repeat; ++i) out << c;
    out << t;
  });
  std::string end;
  le(end, 0x06054b50, 4), le(end, 0, 2), le(end, 0, 2), le(end, count, 2), le(end, count, 2);
  le(end, central.size(), 4), le(end, offset, 4), le(end, 0, 2);
  out << central << end;
}

// The read done in a child process: its outcome, and the child's peak resident size above what
// a child that does nothing has.
struct ChildRead {
  bool ok = false;
  std::string error;
  long peak_above_kib = 0;
};

long child_peak_kib(const std::function<void(int)>& work, std::string* message) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    work(fds[1]);
    _exit(0);
  }
  close(fds[1]);
  std::string got;
  char buf[512];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  struct rusage ru {};
  EXPECT_EQ(wait4(pid, &status, 0, &ru), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the reading child died: status " << status;
  if (message) *message = got;
  return ru.ru_maxrss;
}

ChildRead read_in_child(const fs::path& file) {
  const long idle = child_peak_kib([](int) {}, nullptr);
  std::string message;
  const long peak = child_peak_kib(
      [&](int fd) {
        auto r = read_first_column(file.string());
        std::string m = (r.ok ? "1" : "0") + r.error;
        if (write(fd, m.data(), m.size()) < 0) _exit(3);
      },
      &message);
  ChildRead c;
  c.ok = !message.empty() && message[0] == '1';
  c.error = message.empty() ? "" : message.substr(1);
  c.peak_above_kib = peak - idle;
  return c;
}

std::string sheet_head(const ZipEntries& z, const std::string& part, const std::string& cut, std::string* tail) {
  for (const auto& [name, bytes] : z)
    if (name == part) {
      auto at = bytes.find(cut);
      EXPECT_NE(at, std::string::npos);
      *tail = bytes.substr(at + cut.size());
      return bytes.substr(0, at + cut.size());
    }
  ADD_FAILURE() << part;
  return {};
}

TEST(Bounds, ExpandingWorkbooksAreRefusedWithinTheirMemoryBound) {
  const std::string text(1000, 'x');
  std::string rows_inline, rows_shared;
  for (int i = 0; i < 1000; ++i) {
    rows_inline += "<row><c t=\"inlineStr\"><is><t>" + text + "</t></is></c></row>";
    rows_shared += "<row><c t=\"s\"><v>0</v></c></row>";
  }
  const long cap_kib = static_cast<long>(kMaxColumnText >> 10);
  struct Case {
    const char* name;
    ZipEntries package;
    std::string part;  // the part that expands
    std::string cut;   // where in that part the repetition goes
    std::string chunk;
    std::uint64_t repeat;
    long bound_kib;    // the most the read may take
    std::string error;
  } cases[] = {
      // About 1 GB of cell text in a million rows: the kept column grows to the cap, then the
      // read is refused.
      {"inline.xlsx", xlsx_package({{"Bomb", ""}}), "xl/worksheets/sheet1.xml", "<sheetData>", rows_inline, 1000,
       cap_kib + 48 * 1024, kavo::sheet::too_much_text_error()},
      // One 1000-byte shared string in a million cells: a gigabyte of result from a few bytes.
      {"shared.xlsx", xlsx_package({{"Bomb", ""}}, {"<t>" + text + "</t>"}), "xl/worksheets/sheet1.xml", "<sheetData>",
       rows_shared, 1000, 48 * 1024, kavo::sheet::too_much_text_error()},
      // One cell of a gigabyte.
      {"giant.xlsx", xlsx_package({{"Bomb", "<row><c t=\"inlineStr\"><is><t></t></is></c></row>"}}),
       "xl/worksheets/sheet1.xml", "<is><t>", std::string(1 << 20, 'y'), 1000, 48 * 1024,
       kavo::sheet::cell_too_long_error()},
      // A row repeated a million times over.
      {"repeated.ods",
       ods_package({{"Bomb", "<table:table-row table:number-rows-repeated=\"1048576\"><table:table-cell "
                             "office:value-type=\"string\"><text:p>" + text + "</text:p></table:table-cell></table:table-row>"}}),
       "content.xml", "<office:spreadsheet>", "", 0, 48 * 1024, kavo::sheet::too_much_text_error()},
  };
  TempDir dir;
  for (auto& c : cases) {
    Expanding big;
    big.name = c.part;
    big.head = sheet_head(c.package, c.part, c.cut, &big.tail);
    big.chunk = c.chunk;
    big.repeat = c.repeat;
    write_expanding_zip(dir / c.name, c.package, big);
    const auto size = fs::file_size(dir / c.name);
    EXPECT_LT(size, 4u << 20) << c.name;
    ChildRead r = read_in_child(dir / c.name);
    EXPECT_FALSE(r.ok) << c.name;
    EXPECT_NE(r.error.find(c.error), std::string::npos) << c.name << ": " << r.error;
    EXPECT_LE(r.peak_above_kib, c.bound_kib) << c.name << " (" << size << " bytes on disk)";
    std::printf("%-14s %8zu bytes on disk, %s, peak %ld KiB above an idle child\n", c.name, static_cast<std::size_t>(size),
                r.error.c_str(), r.peak_above_kib);
  }
}

// Just below the cap the same shapes are read in full: the bound refuses expansion, not size.
TEST(Bounds, ABigButHonestColumnIsRead) {
  const std::string text(200, 'z');
  std::string rows;
  for (int i = 0; i < 1000; ++i) rows += "<row><c t=\"inlineStr\"><is><t>" + text + "</t></is></c></row>";
  auto package = xlsx_package({{"Big", ""}});
  Expanding big;
  big.name = "xl/worksheets/sheet1.xml";
  big.head = sheet_head(package, big.name, "<sheetData>", &big.tail);
  big.chunk = rows;
  big.repeat = 300;  // 300,000 rows of 200 bytes: 60 MB of text
  TempDir dir;
  write_expanding_zip(dir / "big.xlsx", package, big);
  auto r = read_first_column((dir / "big.xlsx").string());
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_EQ(r.texts.size(), 300000u);
  EXPECT_EQ(r.texts[0], text);
  EXPECT_EQ(r.texts[299999], text);
}

}  // namespace
}  // namespace reader_test
