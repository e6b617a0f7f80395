// Legacy binary workbooks (xls, xla): the BIFF8 (and BIFF5) record stream inside a compound
// file. The globals part lists the sheets (BOUNDSHEET) and holds the shared strings (SST); each
// sheet is a substream that starts at the offset its BOUNDSHEET gives.
#include <iconv.h>

#include <cerrno>
#include <cstring>

#include "sheet_reader/cell_text.hpp"
#include "sheet_reader/column_collector.hpp"
#include "sheet_reader/compound_file.hpp"
#include "sheet_reader/file_bytes.hpp"
#include "sheet_reader/formats.hpp"

namespace kavo::sheet {

namespace {

enum : std::uint16_t {
  kFormula = 0x0006,
  kEof = 0x000A,
  kFilePass = 0x002F,
  kContinue = 0x003C,
  kCodePage = 0x0042,
  kBoundSheet = 0x0085,
  kMulRk = 0x00BD,
  kRString = 0x00D6,
  kSst = 0x00FC,
  kLabelSst = 0x00FD,
  kNumber = 0x0203,
  kLabel = 0x0204,
  kBoolErr = 0x0205,
  kString = 0x0207,
  kRk = 0x027E,
  kBof = 0x0809,
};

std::uint16_t u16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t u32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
double f64(const unsigned char* p) {
  double d;
  std::memcpy(&d, p, 8);
  return d;
}


// Windows-1252 for the byte strings of BIFF5; its 0x80-0x9F row differs from Latin-1.
void append_cp1252(std::string& out, const unsigned char* p, std::size_t n) {
  static const std::uint16_t k80[32] = {
      0x20AC, 0xFFFD, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
      0x2039, 0x0152, 0xFFFD, 0x017D, 0xFFFD, 0xFFFD, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
      0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0xFFFD, 0x017E, 0x0178};
  for (std::size_t i = 0; i < n; ++i) {
    unsigned char b = p[i];
    append_utf8(out, b >= 0x80 && b < 0xA0 ? k80[b - 0x80] : b);
  }
}

void append_latin1(std::string& out, const unsigned char* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) append_utf8(out, p[i]);
}

// The byte strings of BIFF5 in the code page that the workbook's CODEPAGE record names
// (Cyrillic 1251, the double-byte CJK pages 932, 936, 949, 950, ...). Windows-1252 and
// Latin-1 are decoded here; every other page goes through iconv, and a page that iconv does
// not know falls back to Windows-1252, the page of the files that carry no such record.
class ByteText {
 public:
  explicit ByteText(std::uint16_t code_page) : page_(code_page) {
    if (page_ == 1252 || page_ == 0x8001 || page_ == 367 || page_ == 1200 || page_ == 28591) return;
    std::string name = page_ == 0x8000 ? "MACINTOSH" : "CP" + std::to_string(page_);
    cd_ = iconv_open("UTF-8", name.c_str());
  }
  ~ByteText() {
    if (cd_ != kNoConverter) iconv_close(cd_);
  }
  ByteText(const ByteText&) = delete;
  ByteText& operator=(const ByteText&) = delete;

  void append(std::string& out, const unsigned char* p, std::size_t n) {
    if (page_ == 28591) return append_latin1(out, p, n);
    if (cd_ == kNoConverter) return append_cp1252(out, p, n);
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    char* in = const_cast<char*>(reinterpret_cast<const char*>(p));
    std::size_t in_left = n;
    char buf[256];
    while (in_left > 0) {
      char* o = buf;
      std::size_t o_left = sizeof buf;
      std::size_t r = iconv(cd_, &in, &in_left, &o, &o_left);
      out.append(buf, static_cast<std::size_t>(o - buf));
      if (r != static_cast<std::size_t>(-1) || errno == E2BIG) continue;
      // A byte the page does not define, or a lead byte without its trail byte at the end.
      append_utf8(out, 0xFFFD);
      ++in;
      --in_left;
      iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    }
  }

 private:
  static inline const iconv_t kNoConverter = reinterpret_cast<iconv_t>(-1);
  std::uint16_t page_;
  iconv_t cd_ = kNoConverter;
};

struct Record {
  std::uint16_t type;
  const unsigned char* data;
  std::uint16_t size;
  std::size_t offset;  // of the record header in the stream
};

// Walks the records of the workbook stream.
class Records {
 public:
  Records(const StreamBytes& s, std::size_t pos) : s_(s), pos_(pos) {}
  bool next(Record& r) {
    if (pos_ + 4 > s_.size) return false;
    r.type = u16(&s_.data[pos_]);
    r.size = u16(&s_.data[pos_ + 2]);
    r.offset = pos_;
    if (pos_ + 4 + r.size > s_.size) return false;
    r.data = s_.data + pos_ + 4;
    pos_ += 4 + static_cast<std::size_t>(r.size);
    return true;
  }
  bool peek_type(std::uint16_t& t) const {
    if (pos_ + 4 > s_.size) return false;
    t = u16(&s_.data[pos_]);
    return true;
  }
  std::size_t pos() const { return pos_; }

 private:
  const StreamBytes& s_;
  std::size_t pos_;
};

// The bytes of one record and its CONTINUE records, read across their boundaries. A Unicode
// string whose characters run into a CONTINUE record restarts there with a new flags byte
// saying whether the rest is stored as one or two bytes per character.
class ContinuedReader {
 public:
  void add(const unsigned char* p, std::size_t n) { segs_.push_back({p, n}); }
  bool bytes(unsigned char* dst, std::size_t n) {
    while (n > 0) {
      if (!ensure()) return false;
      std::size_t take = std::min(n, segs_[seg_].second - off_);
      if (dst) {
        std::memcpy(dst, segs_[seg_].first + off_, take);
        dst += take;
      }
      off_ += take;
      n -= take;
    }
    return true;
  }
  bool skip(std::size_t n) { return bytes(nullptr, n); }
  bool at_end() { return !ensure(); }

  // cch characters, compressed (one byte each) or not, starting with `high` as the flags say.
  bool chars(std::size_t cch, bool high, std::string* out) {
    while (cch > 0) {
      if (!ensure()) return false;
      if (off_ == 0 && seg_ > 0 && started_chars_) {
        // Continuation of the characters in a new record: a fresh flags byte first.
        high = (segs_[seg_].first[0] & 1) != 0;
        ++off_;
        if (!ensure()) return false;
      }
      started_chars_ = true;
      std::size_t per = high ? 2 : 1;
      std::size_t avail = (segs_[seg_].second - off_) / per;
      if (avail == 0) return false;
      std::size_t take = std::min(cch, avail);
      const unsigned char* p = segs_[seg_].first + off_;
      if (out) {
        if (high)
          append_utf16le(*out, p, take);
        else
          append_latin1(*out, p, take);
      }
      off_ += take * per;
      cch -= take;
      if (cch > 0 && off_ < segs_[seg_].second) return false;  // half a character
      if (off_ == segs_[seg_].second) next_segment();
    }
    started_chars_ = false;
    return true;
  }

 private:
  bool ensure() {
    while (seg_ < segs_.size() && off_ >= segs_[seg_].second) next_segment();
    return seg_ < segs_.size();
  }
  void next_segment() {
    ++seg_;
    off_ = 0;
  }
  std::vector<std::pair<const unsigned char*, std::size_t>> segs_;
  std::size_t seg_ = 0;
  std::size_t off_ = 0;
  bool started_chars_ = false;
};

// Reads one BIFF8 Unicode string (XLUnicodeRichExtendedString in the SST, or the simpler forms
// whose flags carry no rich or extended parts). `wide_count` is false for the one-byte count
// of sheet names.
bool read_unicode_string(ContinuedReader& r, bool wide_count, std::string* out) {
  unsigned char head[3];
  std::size_t cch;
  if (wide_count) {
    if (!r.bytes(head, 3)) return false;
    cch = u16(head);
  } else {
    if (!r.bytes(head, 2)) return false;
    cch = head[0];
    head[2] = head[1];
  }
  unsigned char flags = head[2];
  std::uint16_t runs = 0;
  std::uint32_t ext = 0;
  unsigned char tmp[4];
  if (flags & 0x08) {
    if (!r.bytes(tmp, 2)) return false;
    runs = u16(tmp);
  }
  if (flags & 0x04) {
    if (!r.bytes(tmp, 4)) return false;
    ext = u32(tmp);
  }
  if (!r.chars(cch, (flags & 1) != 0, out)) return false;
  return r.skip(static_cast<std::size_t>(runs) * 4) && r.skip(ext);
}

struct SheetInfo {
  std::string name;
  std::uint32_t offset;
};

class XlsWorkbook : public Workbook {
 public:
  // `stream` may view the bytes of `file`, which the workbook keeps for that.
  XlsWorkbook(std::unique_ptr<FileBytes> file, StreamBytes stream, bool biff8, std::vector<SheetInfo> sheets,
              std::size_t sst_offset, std::uint16_t code_page)
      : file_(std::move(file)), stream_(std::move(stream)), biff8_(biff8), sheets_(std::move(sheets)),
        sst_offset_(sst_offset), bytes_(code_page) {
    for (const auto& s : sheets_) names_.push_back(s.name);
  }

  const std::vector<std::string>& sheet_names() const override { return names_; }

  bool read_first_sheet(ColumnTexts& out, std::string& error) override {
    ColumnCollector collector;
    if (!read_cells(sheets_.front().offset, collector, error)) return false;
    SharedTexts shared(collector.needed_shared());
    if (!shared.wanted.empty() && sst_offset_ != kNone && !read_sst(shared)) {
      error = too_much_text_error();
      return false;
    }
    return collector.finish(shared, out, error);
  }

  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

 private:
  // Text of a LABEL/RSTRING or STRING record body starting at p.
  bool byte_or_unicode_string(Records& recs, const Record& rec, std::size_t at, std::string& out) {
    if (at + 2 > rec.size) return false;
    if (!biff8_) {
      std::size_t cch = u16(rec.data + at);
      std::size_t n = std::min<std::size_t>(cch, rec.size - at - 2);
      bytes_.append(out, rec.data + at + 2, n);
      return true;
    }
    ContinuedReader r;
    r.add(rec.data + at, rec.size - at);
    // A long string goes on in CONTINUE records right after this one.
    std::uint16_t t;
    Records look = recs;
    Record more;
    while (look.peek_type(t) && t == kContinue && look.next(more)) r.add(more.data, more.size);
    std::string tmp;
    if (!read_unicode_string(r, true, &tmp)) return false;
    out += tmp;
    return true;
  }

  bool read_cells(std::uint32_t offset, ColumnCollector& col, std::string& error) {
    Records recs(stream_, offset);
    Record rec;
    if (!recs.next(rec) || rec.type != kBof) {
      error = "sheet \"" + sheets_.front().name + "\" does not start where the workbook says";
      return false;
    }
    int depth = 1;
    // A formula whose result is text names it in the STRING record that follows it.
    bool pending_string = false;
    std::uint16_t pend_row = 0, pend_col = 0;
    while (depth > 0) {
      if (!recs.next(rec)) {
        // The stream ends (or a record runs past its end) before the sheet's EOF: cells are
        // missing, and a shorter column must not pass for the sheet's.
        error = "sheet \"" + sheets_.front().name + "\" is damaged: its records end before the sheet does";
        return false;
      }
      const unsigned char* d = rec.data;
      switch (rec.type) {
        case kBof:
          ++depth;
          break;
        case kEof:
          --depth;
          break;
        case kNumber:
          if (depth == 1 && rec.size >= 14 && col.wants(u16(d + 2)))
            col.add_text(u16(d), u16(d + 2), number_text(f64(d + 6)));
          break;
        case kRk:
          if (depth == 1 && rec.size >= 10 && col.wants(u16(d + 2)))
            col.add_text(u16(d), u16(d + 2), rk_number_text(u32(d + 6)));
          break;
        case kMulRk:
          if (depth == 1 && rec.size >= 6) {
            std::uint16_t row = u16(d), first = u16(d + 2);
            std::size_t n = (rec.size - 6) / 6;
            // Only the leftmost cell of the run can be in the first column.
            if (n > 0 && col.wants(first)) col.add_text(row, first, rk_number_text(u32(d + 4 + 2)));
          }
          break;
        case kLabelSst:
          if (depth == 1 && rec.size >= 10 && col.wants(u16(d + 2)))
            col.add_shared(u16(d), u16(d + 2), u32(d + 6));
          break;
        case kLabel:
        case kRString:
          if (depth == 1 && rec.size >= 8 && col.wants(u16(d + 2))) {
            std::string text;
            if (!byte_or_unicode_string(recs, rec, 6, text)) {
              error = "damaged text cell";
              return false;
            }
            col.add_text(u16(d), u16(d + 2), text);
          }
          break;
        case kBoolErr:
          if (depth == 1 && rec.size >= 8 && col.wants(u16(d + 2))) {
            if (d[7]) {
              CellError e = CellError::Value;
              error_from_code(d[6], e);
              col.add_text(u16(d), u16(d + 2), error_text(e));
            } else {
              col.add_text(u16(d), u16(d + 2), d[6] ? "true" : "false");
            }
          }
          break;
        case kFormula:
          pending_string = false;
          if (depth == 1 && rec.size >= 14 && col.wants(u16(d + 2))) {
            std::uint16_t row = u16(d), c = u16(d + 2);
            const unsigned char* v = d + 6;
            if (u16(v + 6) != 0xFFFF) {
              col.add_text(row, c, number_text(f64(v)));
            } else if (v[0] == 0) {
              pending_string = true;
              pend_row = row;
              pend_col = c;
            } else if (v[0] == 1) {
              col.add_text(row, c, v[2] ? "true" : "false");
            } else if (v[0] == 2) {
              CellError e = CellError::Value;
              error_from_code(v[2], e);
              col.add_text(row, c, error_text(e));
            } else if (v[0] == 3) {
              col.add_text(row, c, "");
            }
          }
          break;
        case kString:
          if (pending_string && depth == 1) {
            std::string text;
            if (!byte_or_unicode_string(recs, rec, 0, text)) {
              error = "damaged formula text";
              return false;
            }
            col.add_text(pend_row, pend_col, text);
          }
          pending_string = false;
          break;
        default:
          break;
      }
    }
    return true;
  }

  // False only when the wanted texts outgrow what a read may return.
  bool read_sst(SharedTexts& out) {
    const std::vector<std::uint32_t>& wanted = out.wanted;
    Records recs(stream_, sst_offset_);
    Record rec;
    if (!recs.next(rec) || rec.type != kSst || rec.size < 8) return true;
    ContinuedReader r;
    r.add(rec.data + 8, rec.size - 8u);
    std::uint16_t t;
    Record more;
    while (recs.peek_type(t) && t == kContinue && recs.next(more)) r.add(more.data, more.size);
    std::size_t next = 0;
    // A damaged table simply ends early; cells that need a missing entry then fail.
    for (std::uint32_t index = 0; next < wanted.size() && !r.at_end(); ++index) {
      bool keep = wanted[next] == index;
      std::string text;
      if (!read_unicode_string(r, true, keep ? &text : nullptr)) return true;
      if (keep) {
        if (!out.keep(next, text)) return false;
        ++next;
      }
    }
    return true;
  }

  std::unique_ptr<FileBytes> file_;
  StreamBytes stream_;
  bool biff8_;
  std::vector<SheetInfo> sheets_;
  std::size_t sst_offset_;
  ByteText bytes_;
  std::vector<std::string> names_;
};

}  // namespace

std::unique_ptr<Workbook> open_xls(const Input& in, std::string& error) {
  auto file = std::make_unique<FileBytes>();
  if (!file->open(in, error, std::string_view("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8))) return nullptr;
  CompoundFile cf;
  if (!cf.open(file->data(), file->size(), error)) return nullptr;
  if (cf.has_stream("EncryptionInfo")) {
    error = "workbook is encrypted";
    return nullptr;
  }
  StreamBytes stream;
  const char* name = cf.has_stream("Workbook") ? "Workbook" : "Book";
  if (!cf.read_stream(name, stream, error)) return nullptr;

  Records recs(stream, 0);
  Record rec;
  if (!recs.next(rec) || rec.type != kBof || rec.size < 4) {
    error = "workbook stream does not start with a BOF record";
    return nullptr;
  }
  std::uint16_t version = u16(rec.data);
  bool biff8 = version == 0x0600;
  if (version != 0x0600 && version != 0x0500) {
    error = "unsupported BIFF version";
    return nullptr;
  }
  std::vector<SheetInfo> sheets;
  std::size_t sst = XlsWorkbook::kNone;
  std::uint16_t code_page = 1252;
  std::unique_ptr<ByteText> names = std::make_unique<ByteText>(code_page);
  while (recs.next(rec) && rec.type != kEof) {
    switch (rec.type) {
      case kFilePass:
        error = "workbook is encrypted";
        return nullptr;
      case kCodePage:
        // Byte strings of BIFF5 follow the workbook's code page (it comes before the sheet list).
        if (rec.size >= 2) {
          code_page = u16(rec.data);
          names = std::make_unique<ByteText>(code_page);
        }
        break;
      case kSst:
        if (sst == XlsWorkbook::kNone) sst = rec.offset;
        break;
      case kBoundSheet: {
        if (rec.size < 7) break;
        SheetInfo s{{}, u32(rec.data)};
        if (biff8) {
          ContinuedReader r;
          r.add(rec.data + 6, rec.size - 6u);
          read_unicode_string(r, false, &s.name);
        } else {
          std::size_t n = std::min<std::size_t>(rec.data[6], rec.size - 7u);
          names->append(s.name, rec.data + 7, n);
        }
        sheets.push_back(std::move(s));
        break;
      }
      default:
        break;
    }
  }
  // A copied stream needs the file no longer.
  if (stream.data == stream.copy.data()) file.reset();
  return std::make_unique<XlsWorkbook>(std::move(file), std::move(stream), biff8, std::move(sheets), sst, code_page);
}

}  // namespace kavo::sheet
