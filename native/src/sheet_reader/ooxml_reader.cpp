// Office Open XML workbooks (xlsx, xlsm, xlam): the workbook part lists the sheets, its
// relationships lead to the first sheet's part and to the shared strings. The sheet is read
// first, so that only the shared strings its first column uses are ever kept.
#include <charconv>
#include <cstring>

#include "sheet_reader/cell_text.hpp"
#include "sheet_reader/column_collector.hpp"
#include "sheet_reader/fast_xml.hpp"
#include "sheet_reader/formats.hpp"
#include "sheet_reader/ooxml_package.hpp"

namespace kavo::sheet {

namespace {

// A sheet as listed in the workbook part: its name, and the id that find_by_id looks up among the
// workbook's relationships.
struct SheetEntry {
  std::string name;
  std::string rel_id;
};

// Collects each sheet element in document order and stops the scan at the end of the sheet list.
class WorkbookHandler : public XmlHandler {
 public:
  std::vector<SheetEntry> sheets;
  void start(std::string_view name, const char** attrs) override {
    if (name != "sheet") return;
    const char* n = attribute(attrs, "name");
    const char* id = attribute(attrs, "id");
    sheets.push_back(SheetEntry{n ? n : "", id ? id : ""});
  }
  void end(std::string_view name) override {
    // Nothing after the sheet list matters.
    if (name == "sheets") done = true;
  }
  void text(const char*, int) override {}
};

class SheetHandler : public XmlHandler {
 public:
  explicit SheetHandler(ColumnCollector& c) : col_(c) {}

  void start(std::string_view name, const char** attrs) override {
    // Dispatching on the name's length first leaves one or two comparisons per tag.
    switch (name.size()) {
      case 1:
        if (name[0] == 'c') return start_cell(attrs);
        // A v clears buf_ but a t does not, so the several t runs of a rich inline string are
        // joined; buf_ is cleared at is instead. A t inside a phonetic run (rPh) is left out.
        if (name[0] == 'v' && in_cell_ && want_) {
          capture_ = true;
          buf_.clear();
        } else if (name[0] == 't' && in_is_ && rph_ == 0 && want_) {
          capture_ = true;
        }
        return;
      case 2:
        if (name == "is" && in_cell_) {
          in_is_ = true;
          buf_.clear();
        }
        return;
      case 3:
        if (name == "row") {
          const char* r = attribute(attrs, "r");
          std::uint64_t v = 0;
          // The row's r is one-based. Without a usable r, the row follows the previous one, or is
          // row 0 when it is the first.
          if (r && parse_row(r, v))
            row_ = v;
          else
            row_ = started_ ? row_ + 1 : 0;
          started_ = true;
          next_col_ = 0;
          in_row_ = true;
        } else if (name == "rPh") {
          ++rph_;
        }
        return;
      default:
        return;
    }
  }

  void end(std::string_view name) override {
    if (name.size() == 1) {
      if (name[0] == 'c') return end_cell();
      if (name[0] == 'v' && capture_) {
        capture_ = false;
        has_value_ = true;
      } else if (name[0] == 't' && capture_) {
        capture_ = false;
        has_value_ = true;
      }
    } else if (name == "is") {
      in_is_ = false;
    } else if (name == "row") {
      in_row_ = false;
    } else if (name == "rPh") {
      if (rph_ > 0) --rph_;
    } else if (name == "sheetData") {
      done = true;
    }
  }

  void text(const char* s, int len) override {
    if (capture_ && !append_cell_piece(buf_, s, len)) {
      failure = cell_too_long_error();
      capture_ = false;
    }
  }

 private:
  // "12" gives 11. Zero, a parse failure or trailing characters refuse the value.
  static bool parse_row(const char* r, std::uint64_t& v) {
    auto res = std::from_chars(r, r + std::strlen(r), v);
    if (res.ec != std::errc() || *res.ptr != '\0' || v == 0) return false;
    --v;
    return true;
  }

  void start_cell(const char** attrs) {
    in_cell_ = true;
    has_value_ = false;
    capture_ = false;
    in_is_ = false;
    type_ = 'n';
    // Without an r attribute, the cell sits right of the previous one in the current row. A cell
    // before any row element is put in row 0.
    std::uint32_t col = next_col_;
    std::uint64_t row = row_;
    if (!started_) {
      started_ = true;
      row_ = 0;
      row = 0;
    }
    for (int i = 0; attrs[i]; i += 2) {
      std::string_view a = local_name(attrs[i]);
      if (a == "r") {
        std::uint32_t c;
        std::uint64_t rr;
        if (parse_cell_ref(attrs[i + 1], c, rr)) {
          col = c;
          row = rr;
        }
      } else if (a == "t") {
        std::string_view t = attrs[i + 1];
        // n, s, str, inlineStr, b, e, d: the first two letters tell them apart.
        type_ = t == "str" ? 'f' : t == "inlineStr" ? 'i' : t.empty() ? 'n' : t[0];
      }
    }
    cell_col_ = col;
    cell_row_ = row;
    next_col_ = col + 1;
    // All capture in this cell is keyed on whether the collector wants its column.
    want_ = col_.wants(col);
    buf_.clear();
  }

  void end_cell() {
    in_cell_ = false;
    // The cells of a row come in column order, so once a cell with a value has been seen (or
    // one right of the first column so far), nothing further right in its row can matter.
    if (in_row_ && (!want_ || (has_value_ && !trim_white_space(buf_).empty()))) skip_to = "row";
    if (!want_ || !has_value_) return;
    switch (type_) {
      case 's': {
        std::uint32_t idx = 0;
        std::string_view v = trim_white_space(buf_);
        // The whole trimmed value must be an index: " 7 " gives 7, and "7x" fails. The message
        // quotes at most 32 bytes.
        auto r = std::from_chars(v.data(), v.data() + v.size(), idx);
        if (r.ec != std::errc() || r.ptr != v.data() + v.size()) {
          failure = "invalid shared string index \"" + buf_.substr(0, 32) + "\"";
          return;
        }
        // Only the index is recorded here; the text comes later from the shared strings part.
        col_.add_shared(cell_row_, cell_col_, idx);
        return;
      }
      case 'f':
      case 'i':
        unescape_ooxml(buf_);
        col_.add_text(cell_row_, cell_col_, buf_);
        return;
      case 'b': {
        std::string_view v = trim_white_space(buf_);
        // Anything other than "1" or "true" reads as false.
        col_.add_text(cell_row_, cell_col_, v == "1" || v == "true" ? "true" : "false");
        return;
      }
      case 'e': {
        CellError e = CellError::Value;
        // An unrecognized spelling keeps CellError::Value.
        error_from_spelling(trim_white_space(buf_), e);
        col_.add_text(cell_row_, cell_col_, error_text(e));
        return;
      }
      case 'd':
        col_.add_text(cell_row_, cell_col_, date_time_iso_text(trim_white_space(buf_)));
        return;
      // n, and any type letter not handled above, is read as a decimal number.
      default: {
        // A formula whose result was never computed leaves an empty value: no cell.
        if (trim_white_space(buf_).empty()) return;
        std::string out;
        if (!number_text_from_decimal(buf_, out)) {
          failure = "invalid number \"" + buf_.substr(0, 32) + "\"";
          return;
        }
        col_.add_text(cell_row_, cell_col_, out);
        return;
      }
    }
  }

  ColumnCollector& col_;
  std::uint64_t row_ = 0;
  bool started_ = false;
  std::uint32_t next_col_ = 0;
  bool in_cell_ = false, in_is_ = false, capture_ = false, has_value_ = false, want_ = false, in_row_ = false;
  int rph_ = 0;
  char type_ = 'n';
  std::uint32_t cell_col_ = 0;
  std::uint64_t cell_row_ = 0;
  std::string buf_;
};

// Streams the shared strings and keeps the texts of the wanted indices only.
class SharedStringsHandler : public XmlHandler {
 public:
  // Relies on wanted being in ascending order, since only the next wanted index is compared. With
  // nothing wanted, the scan is done before it starts.
  explicit SharedStringsHandler(SharedTexts& out) : wanted_(out.wanted), out_(out) {
    done = wanted_.empty();
  }
  void start(std::string_view name, const char**) override {
    if (name == "si") {
      in_si_ = true;
      keep_ = next_ < wanted_.size() && wanted_[next_] == index_;
      buf_.clear();
      if (!keep_) {
        // A string no first-column cell uses, nor any up to the next one that is used.
        skip_to = "si";
        // With index_ 3 and the next wanted index 7, this item and 3 siblings (4, 5, 6) are asked
        // to be skipped; siblings_skipped reports how many were.
        skip_siblings = next_ < wanted_.size() && wanted_[next_] > index_ ? wanted_[next_] - index_ - 1 : 0;
      }
    } else if (name == "t" && in_si_ && rph_ == 0 && keep_) {
      capture_ = true;
    } else if (name == "rPh") {
      ++rph_;
    }
  }
  void end(std::string_view name) override {
    if (name == "t") {
      capture_ = false;
    } else if (name == "rPh") {
      if (rph_ > 0) --rph_;
    } else if (name == "si") {
      if (keep_) {
        unescape_ooxml(buf_);
        if (!out_.keep(next_, buf_)) failure = too_much_text_error();
        ++next_;
        // Once the last wanted string is kept, the rest of the part is not read.
        if (next_ == wanted_.size()) done = true;
      }
      in_si_ = false;
      // Continuing that example, 3 + 1 + 3 gives index_ 7 at the next si.
      index_ += 1 + siblings_skipped;
      siblings_skipped = 0;
    }
  }
  void text(const char* s, int len) override {
    if (capture_ && !append_cell_piece(buf_, s, len)) {
      failure = cell_too_long_error();
      capture_ = false;
    }
  }

 private:
  const std::vector<std::uint32_t>& wanted_;
  SharedTexts& out_;
  std::size_t next_ = 0;
  std::uint32_t index_ = 0;
  bool in_si_ = false, keep_ = false, capture_ = false;
  int rph_ = 0;
  std::string buf_;
};

// Keeps the archive open, so the first sheet is read only when asked for; sheet_names needs no
// further reading.
class OoxmlWorkbook : public Workbook {
 public:
  OoxmlWorkbook(std::unique_ptr<ZipArchive> zip, std::string part, std::vector<SheetEntry> sheets,
                std::vector<Relationship> rels)
      : zip_(std::move(zip)), part_(std::move(part)), sheets_(std::move(sheets)), rels_(std::move(rels)) {
    for (const auto& s : sheets_) names_.push_back(s.name);
  }

  const std::vector<std::string>& sheet_names() const override { return names_; }

  bool read_first_sheet(ColumnTexts& out, std::string& error) override {
    const Relationship* rel = find_by_id(rels_, sheets_.front().rel_id);
    if (!rel) {
      error = "sheet \"" + sheets_.front().name + "\" has no part in the workbook";
      return false;
    }
    ColumnCollector collector;
    SheetHandler sheet(collector);
    // The sheet is read first, so that needed_shared() lists only the indices that the first
    // column uses.
    if (!scan_xml_entry(*zip_, rel->target, sheet, error)) return false;
    SharedTexts shared(collector.needed_shared());
    // With no index needed, or no sharedStrings relationship, finish gets a SharedTexts with no
    // text kept.
    if (!shared.wanted.empty()) {
      if (const Relationship* sst = find_by_type(rels_, "sharedStrings")) {
        SharedStringsHandler h(shared);
        if (!scan_xml_entry(*zip_, sst->target, h, error)) return false;
      }
    }
    return collector.finish(shared, out, error);
  }

 private:
  std::unique_ptr<ZipArchive> zip_;
  std::string part_;
  std::vector<SheetEntry> sheets_;
  std::vector<Relationship> rels_;
  std::vector<std::string> names_;
};

}  // namespace

std::unique_ptr<Workbook> open_ooxml(const Input& in, std::string& error) {
  auto zip = ZipArchive::open(in, error);
  if (!zip) return nullptr;
  std::string part = find_workbook_part(*zip, "xl/workbook.xml");
  // A part that does not end in .xml, such as a binary workbook part, or that is absent from the
  // archive, is refused.
  if (part.size() < 4 || part.compare(part.size() - 4, 4, ".xml") != 0 || !zip->has(part)) {
    error = "no Office Open XML workbook part";
    return nullptr;
  }
  WorkbookHandler wb;
  if (!parse_xml_entry(*zip, part, wb, error)) return nullptr;
  std::vector<Relationship> rels;
  // The relationships are read once here and kept for read_first_sheet.
  if (!read_relationships(*zip, part, rels, error)) return nullptr;
  return std::make_unique<OoxmlWorkbook>(std::move(zip), std::move(part), std::move(wb.sheets),
                                         std::move(rels));
}

}  // namespace kavo::sheet
