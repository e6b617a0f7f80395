// OpenDocument spreadsheets (ods): the sheets are the table:table elements of content.xml, in
// order. Rows and cells carry repeat counts; a repeat is never expanded into cells, only a
// repeated row whose first-column cell holds a value repeats that one text.
#include <charconv>
#include <cstring>

#include "sheet_reader/cell_text.hpp"
#include "sheet_reader/column_collector.hpp"
#include "sheet_reader/fast_xml.hpp"
#include "sheet_reader/formats.hpp"
#include "sheet_reader/zip_archive.hpp"

namespace kavo::sheet {

namespace {

// A text:s element may ask for any number of spaces, so a few bytes of a file could ask for
// gigabytes; the spaces a cell gets from them are capped, the rest of its text is not.
constexpr std::uint64_t kMaxSpaces = 1u << 16;
constexpr std::size_t kMaxSpacesPerCell = std::size_t{1} << 20;

std::uint64_t repeat_count(const char* v) {
  if (!v) return 1;
  std::uint64_t n = 0;
  auto r = std::from_chars(v, v + std::strlen(v), n);
  if (r.ec == std::errc::result_out_of_range) return kMaxRows;
  if (r.ec != std::errc() || n == 0) return 1;
  return std::min<std::uint64_t>(n, kMaxRows);
}

class ContentHandler : public XmlHandler {
 public:
  explicit ContentHandler(ColumnCollector& c) : col_(c) {}
  std::size_t tables = 0;
  std::string first_name;
  bool first_complete = false;

  void start(std::string_view name, const char** attrs) override {
    if (name == "table") {
      if (table_depth_ == 0 && in_spreadsheet_) {
        if (tables == 1) {
          // A second sheet: the first one is complete and the list is known not to be empty.
          done = true;
          return;
        }
        ++tables;
        const char* n = attribute(attrs, "name");
        first_name = n ? n : "";
      }
      ++table_depth_;
      return;
    }
    if (name == "spreadsheet") {
      in_spreadsheet_ = true;
      return;
    }
    if (table_depth_ != 1) return;
    if (annotation_ > 0) {
      if (name == "annotation") ++annotation_;
      return;
    }
    if (name == "table-row") {
      row_repeat_ = repeat_count(attribute(attrs, "number-rows-repeated"));
      next_col_ = 0;
    } else if (name == "table-cell" || name == "covered-table-cell") {
      start_cell(attrs);
    } else if (capture_) {
      if (name == "p") {
        if (paragraphs_++ > 0) buf_.push_back('\n');
      } else if (name == "s") {
        const char* c = attribute(attrs, "c");
        std::uint64_t n = 1;
        if (c) {
          auto r = std::from_chars(c, c + std::strlen(c), n);
          if (r.ec != std::errc()) n = 1;
        }
        n = std::min(n, kMaxSpaces);
        std::size_t room = kMaxSpacesPerCell - std::min(spaces_, kMaxSpacesPerCell);
        std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(n, room));
        buf_.append(k, ' ');
        spaces_ += k;
      } else if (name == "tab") {
        buf_.push_back('\t');
      } else if (name == "line-break") {
        buf_.push_back('\n');
      } else if (name == "annotation") {
        annotation_ = 1;
      }
    } else if (name == "annotation") {
      annotation_ = 1;
    }
  }

  void end(std::string_view name) override {
    if (name == "table") {
      if (table_depth_ > 0) --table_depth_;
      if (table_depth_ == 0 && tables == 1) first_complete = true;
      return;
    }
    if (table_depth_ != 1) return;
    if (annotation_ > 0) {
      if (name == "annotation") --annotation_;
      return;
    }
    if (name == "table-row") {
      row_ = std::min(row_ + row_repeat_, kMaxRows);
    } else if (name == "table-cell" || name == "covered-table-cell") {
      // Columns only grow along a row: once a cell with a value has been seen, the rest of the
      // row is right of it and cannot matter.
      if (decided_) {
        skip_to = "table-row";
        decided_ = false;
      }
      if (capture_) {
        if (is_error_) {
          CellError e = CellError::Value;
          error_from_spelling(trim_white_space(buf_), e);
          col_.add_text(row_, cell_col_, error_text(e), row_repeat_);
        } else {
          col_.add_text(row_, cell_col_, buf_, row_repeat_);
        }
        capture_ = false;
      }
    }
  }

  void text(const char* s, int len) override {
    if (capture_ && annotation_ == 0 && paragraphs_ > 0 && table_depth_ == 1 && !append_cell_piece(buf_, s, len)) {
      failure = cell_too_long_error();
      capture_ = false;
    }
  }

 private:
  void start_cell(const char** attrs) {
    std::uint64_t repeat = repeat_count(attribute(attrs, "number-columns-repeated"));
    cell_col_ = next_col_;
    next_col_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(next_col_ + repeat, 0xFFFFFFFFu));
    capture_ = false;
    const char* type = nullptr;
    const char *value = nullptr, *date = nullptr, *time = nullptr, *boolean = nullptr,
               *string_value = nullptr;
    bool error = false;
    for (int i = 0; attrs[i]; i += 2) {
      std::string_view full = attrs[i];
      std::string_view a = local_name(attrs[i]);
      if (a == "value-type") {
        // LibreOffice marks formula errors in its own namespace; the office type then says
        // "string".
        if (full.substr(0, 8) == "calcext:") {
          if (std::strcmp(attrs[i + 1], "error") == 0) error = true;
        } else {
          type = attrs[i + 1];
        }
      } else if (a == "value") {
        value = attrs[i + 1];
      } else if (a == "date-value") {
        date = attrs[i + 1];
      } else if (a == "time-value") {
        time = attrs[i + 1];
      } else if (a == "boolean-value") {
        boolean = attrs[i + 1];
      } else if (a == "string-value") {
        string_value = attrs[i + 1];
      }
    }
    if (!type && !error) return;  // no value: an empty cell, whatever its style
    decided_ = true;
    if (!col_.wants(cell_col_)) return;
    std::string_view t = type ? type : "";
    buf_.clear();
    paragraphs_ = 0;
    spaces_ = 0;
    if (error) {
      // The error's spelling is the cell's displayed text.
      capture_ = true;
      is_error_ = true;
      return;
    }
    is_error_ = false;
    std::string out;
    if (t == "float" || t == "percentage" || t == "currency") {
      if (!value || !number_text_from_decimal(value, out)) out = value ? value : "";
    } else if (t == "date") {
      out = date_time_iso_text(date ? date : "");
    } else if (t == "time") {
      out = duration_iso_text(time ? time : "");
    } else if (t == "boolean") {
      std::string_view b = boolean ? boolean : "";
      out = b == "true" || b == "1" ? "true" : "false";
    } else if (string_value) {
      out = string_value;
    } else {
      capture_ = true;  // the text is the cell's paragraphs
      return;
    }
    col_.add_text(row_, cell_col_, out, row_repeat_);
  }

  ColumnCollector& col_;
  bool in_spreadsheet_ = false;
  int table_depth_ = 0;
  int annotation_ = 0;
  std::uint64_t row_ = 0;
  std::uint64_t row_repeat_ = 1;
  std::uint32_t next_col_ = 0;
  std::uint32_t cell_col_ = 0;
  bool capture_ = false;
  bool is_error_ = false;
  bool decided_ = false;
  int paragraphs_ = 0;
  std::size_t spaces_ = 0;
  std::string buf_;
};

class OdsWorkbook : public Workbook {
 public:
  OdsWorkbook(std::vector<std::string> names, ColumnTexts texts, std::string error)
      : names_(std::move(names)), texts_(std::move(texts)), error_(std::move(error)) {}
  const std::vector<std::string>& sheet_names() const override { return names_; }
  bool read_first_sheet(ColumnTexts& out, std::string& error) override {
    if (!error_.empty()) {
      error = error_;
      return false;
    }
    out = std::move(texts_);
    return true;
  }

 private:
  std::vector<std::string> names_;
  ColumnTexts texts_;
  std::string error_;
};

bool is_spreadsheet_mimetype(const ZipArchive& zip) {
  if (!zip.has("mimetype")) return true;
  std::string error;
  std::unique_ptr<EntryReader> f = zip.open_entry("mimetype", error);
  if (!f) return false;
  char buf[128];
  std::int64_t n = f->read(buf, sizeof buf);
  if (n < 0) return false;
  std::string_view m(buf, static_cast<std::size_t>(n));
  return m.substr(0, 46) == "application/vnd.oasis.opendocument.spreadsheet";
}

}  // namespace

std::unique_ptr<Workbook> open_ods(const Input& in, std::string& error) {
  auto zip = ZipArchive::open(in, error);
  if (!zip) return nullptr;
  if (!zip->has("content.xml") || !is_spreadsheet_mimetype(*zip)) {
    error = "not an OpenDocument spreadsheet";
    return nullptr;
  }
  // The sheet list and the first sheet come from the same pass over content.xml, which ends
  // as soon as a second sheet begins.
  ColumnCollector collector;
  ContentHandler h(collector);
  std::string parse_error;
  bool parsed = scan_xml_entry(*zip, "content.xml", h, parse_error);
  if (!parsed && h.tables == 0) {
    error = parse_error;
    return nullptr;
  }
  // Only the first sheet's name is known, as the pass stops at the second; the list serves to
  // tell an empty workbook apart.
  std::vector<std::string> names;
  if (h.tables > 0) names.push_back(h.first_name);
  ColumnTexts texts;
  if (parsed) {
    SharedTexts none({});
    parsed = collector.finish(none, texts, parse_error);
  }
  return std::make_unique<OdsWorkbook>(std::move(names), std::move(texts), parsed ? "" : parse_error);
}

}  // namespace kavo::sheet
