// Binary Office Open XML workbooks (xlsb): the same zip package and relationships as xlsx, but
// the workbook, the sheets and the shared strings are BIFF12 record streams. A record is a
// type (one or two bytes of 7 bits each) and a size (up to four bytes of 7 bits each),
// followed by that many bytes.
#include <cstring>

#include "sheet_reader/cell_text.hpp"
#include "sheet_reader/column_collector.hpp"
#include "sheet_reader/formats.hpp"
#include "sheet_reader/ooxml_package.hpp"

namespace kavo::sheet {

namespace {

enum : std::uint32_t {
  kRowHdr = 0x00,
  kCellBlank = 0x01,
  kCellRk = 0x02,
  kCellError = 0x03,
  kCellBool = 0x04,
  kCellReal = 0x05,
  kCellSt = 0x06,
  kCellIsst = 0x07,
  kFmlaString = 0x08,
  kFmlaNum = 0x09,
  kFmlaBool = 0x0A,
  kFmlaError = 0x0B,
  // The compact forms of the first seven cell records: the same body without the column,
  // which is the column after the previous cell's.
  kShortBlank = 0x0C,
  kShortIsst = 0x12,
  kSstItem = 0x13,
  kCellRString = 0x3E,
  kEndBundleShs = 0x90,
  kEndSheetData = 0x92,
  kBundleSh = 0x9C,
  kEndSst = 0xA0,
};

// No record that is read holds more than a few strings of at most 32,767 characters; bigger
// records are skipped unread rather than buffered.
constexpr std::uint32_t kMaxRecord = 1u << 20;

std::uint32_t u32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}


class RecordReader {
 public:
  explicit RecordReader(std::unique_ptr<EntryReader> f) : in_(std::move(f)) {}
  // The next record; `data` holds its body unless it was too big (then `skipped` is set).
  bool next(std::uint32_t& type, std::vector<unsigned char>& data, bool& skipped, std::string& error) {
    std::uint32_t size;
    return next_header(type, size, error) && body(size, data, skipped, error);
  }

  // The type and body size of the next record, whose body is then read or skipped.
  bool next_header(std::uint32_t& type, std::uint32_t& size, std::string& error) {
    unsigned char b;
    if (!in_.read_byte(b)) {
      if (in_.failed()) error = "damaged record stream";
      return false;
    }
    type = b & 0x7F;
    if (b & 0x80) {
      if (!in_.read_byte(b)) return truncated(error);
      type |= static_cast<std::uint32_t>(b & 0x7F) << 7;
    }
    size = 0;
    for (int i = 0; i < 4; ++i) {
      if (!in_.read_byte(b)) return truncated(error);
      size |= static_cast<std::uint32_t>(b & 0x7F) << (7 * i);
      if (!(b & 0x80)) break;
    }
    return true;
  }

  bool body(std::uint32_t size, std::vector<unsigned char>& data, bool& skipped, std::string& error) {
    skipped = size > kMaxRecord;
    if (skipped) {
      data.clear();
      return skip(size, error);
    }
    data.resize(size);
    return in_.read(data.data(), size) || truncated(error);
  }

  bool skip(std::uint32_t size, std::string& error) { return in_.skip(size) || truncated(error); }

 private:
  static bool truncated(std::string& error) {
    error = "record stream is cut short";
    return false;
  }
  ZipStream in_;
};

// An XLWideString at `off`: a four-byte count of UTF-16 code units, then the units.
bool wide_string(const std::vector<unsigned char>& d, std::size_t& off, std::string* out) {
  if (off + 4 > d.size()) return false;
  std::uint32_t cch = u32(&d[off]);
  off += 4;
  if (cch == 0xFFFFFFFFu) return true;  // the nullable form's "no string"
  if (cch > (d.size() - off) / 2) return false;
  if (out) append_utf16le(*out, &d[off], cch);
  off += static_cast<std::size_t>(cch) * 2;
  return true;
}

struct SheetEntry {
  std::string name;
  std::string rel_id;
};

class XlsbWorkbook : public Workbook {
 public:
  XlsbWorkbook(std::unique_ptr<ZipArchive> zip, std::vector<SheetEntry> sheets,
               std::vector<Relationship> rels)
      : zip_(std::move(zip)), sheets_(std::move(sheets)), rels_(std::move(rels)) {
    for (const auto& s : sheets_) names_.push_back(s.name);
  }

  const std::vector<std::string>& sheet_names() const override { return names_; }

  bool read_first_sheet(ColumnTexts& out, std::string& error) override {
    const Relationship* rel = find_by_id(rels_, sheets_.front().rel_id);
    if (!rel) {
      error = "sheet \"" + sheets_.front().name + "\" has no part in the workbook";
      return false;
    }
    ColumnCollector col;
    if (!read_cells(rel->target, col, error)) return false;
    SharedTexts shared(col.needed_shared());
    if (!shared.wanted.empty()) {
      if (const Relationship* sst = find_by_type(rels_, "sharedStrings")) {
        if (!read_shared(sst->target, shared, error)) return false;
      }
    }
    return col.finish(shared, out, error);
  }

 private:
  bool read_cells(const std::string& part, ColumnCollector& col, std::string& error) {
    std::unique_ptr<EntryReader> f = zip_->open_entry(part, error);
    if (!f) return false;
    RecordReader rr(std::move(f));
    std::uint32_t type;
    std::vector<unsigned char> d;
    bool skipped;
    std::uint64_t row = 0;
    std::uint32_t next_col = 0;  // where a compact cell record sits
    std::string err;
    while (rr.next(type, d, skipped, err)) {
      if (skipped) continue;
      if (type == kEndSheetData) return true;
      if (type == kRowHdr) {
        if (d.size() >= 4) row = u32(d.data());
        next_col = 0;
        continue;
      }
      const bool compact = type >= kShortBlank && type <= kShortIsst;
      if (!compact && type > kFmlaError && type != kCellRString) continue;
      const std::size_t head = compact ? 4 : 8;  // column (long form only), style and flags
      if (d.size() < head) continue;
      if (compact) type -= kShortBlank - kCellBlank;
      const std::uint32_t c = compact ? next_col : u32(d.data());
      next_col = c + 1;
      if (type == kCellBlank || !col.wants(c)) continue;
      const unsigned char* v = d.data() + head;
      std::size_t vn = d.size() - head;
      switch (type) {
        case kCellRk:
          if (vn >= 4) col.add_text(row, c, rk_number_text(u32(v)));
          break;
        case kCellError:
        case kFmlaError:
          if (vn >= 1) {
            CellError e = CellError::Value;
            error_from_code(v[0], e);
            col.add_text(row, c, error_text(e));
          }
          break;
        case kCellBool:
        case kFmlaBool:
          if (vn >= 1) col.add_text(row, c, v[0] ? "true" : "false");
          break;
        case kCellReal:
        case kFmlaNum:
          if (vn >= 8) {
            double x;
            std::memcpy(&x, v, 8);
            col.add_text(row, c, number_text(x));
          }
          break;
        case kCellIsst:
          if (vn >= 4) col.add_shared(row, c, u32(v));
          break;
        case kCellSt:
        case kFmlaString:
        case kCellRString: {
          std::size_t off = type == kCellRString ? head + 1 : head;  // a rich string starts with flags
          std::string text;
          if (!wide_string(d, off, &text)) {
            error = part + ": damaged text cell";
            return false;
          }
          col.add_text(row, c, text);
          break;
        }
        default:
          break;
      }
    }
    // A stream that ends before its end-of-cells record lost cells: returning the ones read so
    // far would pass a shorter column off as the sheet's.
    error = part + ": " + (err.empty() ? "record stream is cut short" : err);
    return false;
  }

  bool read_shared(const std::string& part, SharedTexts& out, std::string& error) {
    const std::vector<std::uint32_t>& wanted = out.wanted;
    std::unique_ptr<EntryReader> f = zip_->open_entry(part, error);
    if (!f) return false;
    RecordReader rr(std::move(f));
    std::uint32_t type;
    std::vector<unsigned char> d;
    bool skipped;
    std::uint32_t index = 0;
    std::size_t next = 0;
    std::string err;
    std::uint32_t size;
    while (next < wanted.size() && rr.next_header(type, size, err)) {
      if (type == kEndSst) break;
      // Only the strings the first column uses are read; the others are passed over.
      if (type != kSstItem || wanted[next] != index) {
        if (!rr.skip(size, err)) break;
        index += type == kSstItem;
        continue;
      }
      if (!rr.body(size, d, skipped, err)) break;
      if (!skipped) {
        std::size_t off = 1;  // flags byte of the rich string
        std::string text;
        if (wide_string(d, off, &text) && !out.keep(next, text)) {
          error = part + ": " + too_much_text_error();
          return false;
        }
        ++next;
      }
      ++index;
    }
    if (!err.empty()) {
      error = part + ": " + err;
      return false;
    }
    return true;
  }

  std::unique_ptr<ZipArchive> zip_;
  std::vector<SheetEntry> sheets_;
  std::vector<Relationship> rels_;
  std::vector<std::string> names_;
};

}  // namespace

std::unique_ptr<Workbook> open_xlsb(const Input& in, std::string& error) {
  auto zip = ZipArchive::open(in, error);
  if (!zip) return nullptr;
  std::string part = find_workbook_part(*zip, "xl/workbook.bin");
  if (part.size() < 4 || part.compare(part.size() - 4, 4, ".bin") != 0 || !zip->has(part)) {
    error = "no binary workbook part";
    return nullptr;
  }
  std::unique_ptr<EntryReader> f = zip->open_entry(part, error);
  if (!f) return nullptr;
  std::vector<SheetEntry> sheets;
  {
    RecordReader rr(std::move(f));
    std::uint32_t type;
    std::vector<unsigned char> d;
    bool skipped;
    std::string err;
    while (rr.next(type, d, skipped, err)) {
      if (type == kEndBundleShs) break;
      if (type != kBundleSh || skipped) continue;
      std::size_t off = 8;  // hsState, iTabID
      SheetEntry s;
      if (!wide_string(d, off, &s.rel_id) || !wide_string(d, off, &s.name)) {
        error = "damaged sheet entry";
        return nullptr;
      }
      sheets.push_back(std::move(s));
    }
    if (!err.empty()) {
      error = err;
      return nullptr;
    }
  }
  std::vector<Relationship> rels;
  if (!read_relationships(*zip, part, rels, error)) return nullptr;
  return std::make_unique<XlsbWorkbook>(std::move(zip), std::move(sheets), std::move(rels));
}

}  // namespace kavo::sheet
