/*
 * Parses a compound file held in memory and hands out its named streams. open checks the header,
 * builds the sector allocation table from the sectors the DIFAT lists, reads the directory into
 * entries with upper-cased names, then loads the mini allocation table and the root entry's mini
 * stream. read_stream relies on all of this. It picks the mini or the regular table by comparing
 * the entry's size with the header's cut-off. read_chain then walks that chain and returns either
 * a view into the caller's bytes or a gathered copy.
 */
#include "sheet_reader/compound_file.hpp"

#include <algorithm>
#include <cstring>

#include "sheet_reader/big_blocks.hpp"
#include "sheet_reader/cell_text.hpp"

namespace kavo::sheet {

namespace {

// A table entry holding this value ends a chain.
constexpr std::uint32_t kEndOfChain = 0xFFFFFFFE;
constexpr std::uint32_t kFreeSector = 0xFFFFFFFF;
// Values above this are markers, not sectors; start and DIFAT values are tested against it before
// use.
constexpr std::uint32_t kMaxRegularSector = 0xFFFFFFFA;

// Little-endian reads; the caller guarantees the bytes are in range.
std::uint16_t u16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t u32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Only a to z change, so bytes of multi-byte UTF-8 characters pass through unchanged.
std::string upper_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

}  // namespace

bool CompoundFile::open(const unsigned char* data, std::size_t size, std::string& error) {
  static const unsigned char kSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  if (size < 512 || std::memcmp(data, kSignature, 8) != 0) {
    error = "not a compound file";
    return false;
  }
  data_ = data;
  size_ = size;
  std::uint16_t shift = u16(data + 0x1E);
  std::uint16_t mini_shift = u16(data + 0x20);
  // Only 512- or 4096-byte sectors with 64-byte mini sectors are accepted.
  if ((shift != 9 && shift != 12) || mini_shift != 6 || u16(data + 0x1C) != 0xFFFE) {
    error = "unsupported compound file header";
    return false;
  }
  sector_size_ = 1u << shift;
  mini_sector_size_ = 1u << mini_shift;
  mini_cutoff_ = u32(data + 0x38);
  if (size <= sector_size_) {
    error = "compound file is truncated";
    return false;
  }
  // Sector n starts at (n+1)*sector_size because the header fills the first block, so the count is
  // the remaining bytes rounded up: a 2000-byte file with 512-byte sectors gives (1488+511)/512 =
  // 3, the last one cut short.
  sector_count_ = (size - sector_size_ + sector_size_ - 1) / sector_size_;
  const std::uint32_t per_sector = sector_size_ / 4;

  // The sector allocation table is spread over the sectors that the DIFAT lists: 109 entries
  // in the header, the rest in a chain of DIFAT sectors.
  std::uint32_t fat_sectors = u32(data + 0x2C);
  // Rejected here so the later reserve cannot grow beyond the file.
  if (fat_sectors > sector_count_) {
    error = "compound file allocation table is larger than the file";
    return false;
  }
  std::vector<std::uint32_t> fat_list;
  for (std::uint32_t i = 0; i < 109 && fat_list.size() < fat_sectors; ++i)
    fat_list.push_back(u32(data + 0x4C + 4 * i));
  std::uint32_t difat = u32(data + 0x44);
  std::uint64_t guard = 0;
  // guard counts DIFAT sectors visited; more visits than the file has sectors means the chain
  // loops.
  while (fat_list.size() < fat_sectors && difat <= kMaxRegularSector) {
    if (difat >= sector_count_ || ++guard > sector_count_) {
      error = "compound file DIFAT chain is damaged";
      return false;
    }
    const unsigned char* s = data + (static_cast<std::uint64_t>(difat) + 1) * sector_size_;
    // The last slot of each DIFAT sector names the next DIFAT sector, so only per_sector-1 slots
    // list FAT sectors (127 for 512-byte sectors).
    for (std::uint32_t i = 0; i + 1 < per_sector && fat_list.size() < fat_sectors; ++i)
      fat_list.push_back(u32(s + 4 * i));
    difat = u32(s + 4 * (per_sector - 1));
  }
  fat_.reserve(static_cast<std::size_t>(fat_list.size()) * per_sector);
  for (std::uint32_t sec : fat_list) {
    if (sec >= sector_count_) {
      error = "compound file allocation table points outside the file";
      return false;
    }
    std::uint64_t off = (static_cast<std::uint64_t>(sec) + 1) * sector_size_;
    for (std::uint32_t i = 0; i < per_sector; ++i) {
      // The last sector of a file may be cut short; missing entries read as free.
      fat_.push_back(off + 4 * i + 4 <= size ? u32(data + off + 4 * i) : kFreeSector);
    }
  }

  // The directory: 128-byte entries in the chain that starts at the header's first sector.
  std::vector<unsigned char> dir;
  // The directory has no recorded size, so UINT64_MAX reads to the chain's end, bounded only by
  // the file.
  if (!read_chain(fat_, u32(data + 0x30), false, UINT64_MAX, dir, error)) return false;
  for (std::size_t off = 0; off + 128 <= dir.size(); off += 128) {
    const unsigned char* e = dir.data() + off;
    std::uint8_t type = e[0x42];
    // Storages, streams and the root are kept; other entries are dropped, so entries_ positions
    // differ from directory positions.
    if (type != 1 && type != 2 && type != 5) continue;
    // The byte count includes the terminating null: 12 bytes give 5 UTF-16 units, and the cap of
    // 64 bytes allows at most 31.
    std::uint16_t name_bytes = std::min<std::uint16_t>(u16(e + 0x40), 64);
    std::size_t units = name_bytes >= 2 ? name_bytes / 2 - 1 : 0;
    std::string name;
    append_utf16le(name, e, units);
    std::uint64_t sz = u32(e + 0x78);
    // The high size word is read only for 4096-byte sectors.
    if (sector_size_ == 4096) sz |= static_cast<std::uint64_t>(u32(e + 0x7C)) << 32;
    entries_.push_back(Entry{upper_ascii(name), type, u32(e + 0x74), sz});
  }
  // The root must be the first kept entry, because the mini stream is found through
  // entries_.front().
  if (entries_.empty() || entries_.front().type != 5) {
    error = "compound file has no root entry";
    return false;
  }

  // Streams below the cut-off live in the mini stream (held by the root entry), allocated by
  // the mini allocation table.
  std::vector<unsigned char> mini_fat_bytes;
  std::uint32_t mini_fat_start = u32(data + 0x3C);
  // Without a mini table, mini_stream_ stays empty, so any mini read with a non-zero size fails as
  // damaged or truncated.
  if (mini_fat_start <= kMaxRegularSector) {
    if (!read_chain(fat_, mini_fat_start, false, UINT64_MAX, mini_fat_bytes, error)) return false;
    mini_fat_.resize(mini_fat_bytes.size() / 4);
    for (std::size_t i = 0; i < mini_fat_.size(); ++i) mini_fat_[i] = u32(mini_fat_bytes.data() + 4 * i);
    const Entry& root = entries_.front();
    // The root's size limits how much of its chain is read into the mini stream.
    if (root.start <= kMaxRegularSector &&
        !read_chain(fat_, root.start, false, root.size, mini_stream_, error))
      return false;
  }
  return true;
}

bool CompoundFile::read_chain(const std::vector<std::uint32_t>& table, std::uint32_t start,
                              bool mini, std::uint64_t size, std::vector<unsigned char>& out,
                              std::string& error) const {
  StreamBytes bytes;
  if (!read_chain(table, start, mini, size, bytes, error)) return false;
  // A view still points into the file; it is copied so the vector owns the bytes.
  if (bytes.data != bytes.copy.data()) bytes.copy.assign(bytes.data, bytes.data + bytes.size);
  out = std::move(bytes.copy);
  return true;
}

bool CompoundFile::read_chain(const std::vector<std::uint32_t>& table, std::uint32_t start,
                              bool mini, std::uint64_t size, StreamBytes& bytes,
                              std::string& error) const {
  bytes = StreamBytes{};
  std::vector<unsigned char>& out = bytes.copy;
  const std::uint32_t unit = mini ? mini_sector_size_ : sector_size_;
  const std::uint64_t units_available =
      mini ? mini_stream_.size() / mini_sector_size_ : sector_count_;
  // A stream can never be longer than the space that holds it.
  const std::uint64_t limit = std::min<std::uint64_t>(size, units_available * unit);
  // A chain that comes back to a sector it has passed is damaged, not merely long.
  std::vector<bool> seen(static_cast<std::size_t>(std::min<std::uint64_t>(units_available, table.size())));
  // The chain is walked twice: first to check it and to see whether its sectors follow one
  // another in the file (then the stream is a view), and only if not, again to copy.
  for (int pass = 0; pass < 2; ++pass) {
    std::uint32_t sec = start;
    std::uint64_t length = 0;
    const unsigned char* first = nullptr;
    // Mini streams are always copied; only regular chains can become a view.
    bool in_order = !mini;
    // The chain is followed only until limit bytes are gathered; anything linked after that is
    // ignored.
    while (sec != kEndOfChain && length < limit) {
      if (pass == 0) {
        if (sec >= seen.size() || seen[sec]) {
          error = "compound file sector chain is damaged";
          return false;
        }
        seen[sec] = true;
      }
      const unsigned char* p;
      std::size_t n = unit;
      if (mini) {
        p = mini_stream_.data() + static_cast<std::size_t>(sec) * unit;
      } else {
        std::uint64_t off = (static_cast<std::uint64_t>(sec) + 1) * unit;
        p = data_ + off;
        // Sectors are below sector_count_, so off is below size_ and n is at least 1, shorter only
        // for the file's last sector.
        n = static_cast<std::size_t>(std::min<std::uint64_t>(unit, size_ - off));
      }
      n = static_cast<std::size_t>(std::min<std::uint64_t>(n, limit - length));
      if (first == nullptr) first = p;
      // Each sector must begin exactly where the bytes so far end for the stream to be one
      // contiguous view.
      in_order = in_order && p == first + length;
      if (pass == 1) out.insert(out.end(), p, p + n);
      length += n;
      sec = table[sec];
    }
    // With a known size, a chain that ends early fails: a 1000-byte stream whose chain stops after
    // one 512-byte sector gives length 512.
    if (size != UINT64_MAX && length < size) {
      error = "compound file stream is truncated";
      return false;
    }
    if (pass == 0 && in_order) {
      bytes.data = first;
      bytes.size = static_cast<std::size_t>(length);
      return true;
    }
    // Reserving the exact length lets the second pass append without reallocating.
    if (pass == 0) {
      out.reserve(static_cast<std::size_t>(length));
      advise_huge_pages(out.data(), out.capacity());
    }
  }
  bytes.data = out.data();
  bytes.size = out.size();
  return true;
}

// Only stream entries match; with duplicate names the first in directory order wins.
const CompoundFile::Entry* CompoundFile::find(const std::string& name) const {
  std::string key = upper_ascii(name);
  for (const auto& e : entries_)
    if (e.type == 2 && e.name == key) return &e;
  return nullptr;
}

bool CompoundFile::has_stream(const std::string& name) const { return find(name) != nullptr; }

bool CompoundFile::read_stream(const std::string& name, StreamBytes& out, std::string& error) const {
  const Entry* e = find(name);
  if (!e) {
    error = "compound file has no stream " + name;
    return false;
  }
  // The comparison is strict: with a cut-off of 4096, a stream of exactly 4096 bytes is read from
  // regular sectors.
  if (e->size < mini_cutoff_) return read_chain(mini_fat_, e->start, true, e->size, out, error);
  return read_chain(fat_, e->start, false, e->size, out, error);
}

}  // namespace kavo::sheet
