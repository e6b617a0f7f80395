/*
 * Turns typed cell values into text, and provides the text helpers the sheet readers share.
 * number_text rewrites the shortest round-trip scientific digits from std::to_chars in plain
 * notation. Decimal texts from XML and RK values from the binary formats are decoded first and
 * then passed to it. Error kinds map through one table to names, spellings and byte codes.
 * append_escaped, built on next_code_point and the unicode range tables, backs the ISO and path
 * quoting, and trim_white_space decodes from both ends.
 */
#include "sheet_reader/cell_text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "sheet_reader/unicode_tables.hpp"

namespace kavo::sheet {

std::string integer_text(std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

std::string number_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  // Scientific notation gives the shortest round-trip digits and a decimal exponent; the point
  // is then placed by hand so the text never carries an exponent.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
  std::string out;
  if (s.front() == '-') {
    out.push_back('-');
    s.remove_prefix(1);
  }
  auto epos = s.find('e');
  std::string digits;
  for (char c : s.substr(0, epos))
    if (c != '.') digits.push_back(c);
  int exp = 0;
  std::string_view es = s.substr(epos + 1);
  if (!es.empty() && es.front() == '+') es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exp);
  // Worked case: 1234.5 gives "1.2345e+03", so digits "12345", exp 3 and point 4, and the last
  // branch writes "1234.5".
  int point = exp + 1;  // digits before the decimal point
  int n = static_cast<int>(digits.size());
  // For 0.00015, to_chars gives "1.5e-04", so point is -3 and the text is "0." then three zeros
  // then "15".
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    out += digits;
    out.append(static_cast<std::size_t>(point - n), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(point));
  }
  return out;
}

bool number_text_from_decimal(std::string_view stored, std::string& out) {
  // XML number texts may carry surrounding blanks and a leading '+', which from_chars refuses.
  while (!stored.empty() && (stored.front() == ' ' || stored.front() == '\t' ||
                             stored.front() == '\n' || stored.front() == '\r'))
    stored.remove_prefix(1);
  while (!stored.empty() && (stored.back() == ' ' || stored.back() == '\t' ||
                             stored.back() == '\n' || stored.back() == '\r'))
    stored.remove_suffix(1);
  if (!stored.empty() && stored.front() == '+') stored.remove_prefix(1);
  if (stored.empty()) return false;
  // Whole numbers that fit in 64 bits print as integers, exactly.
  std::int64_t iv = 0;
  // Texts such as "1.5" or "1E3" stop the integer parse early and fall through to the double
  // parse. A value past the int64 range gives an error code and falls through too.
  auto ir = std::from_chars(stored.data(), stored.data() + stored.size(), iv);
  if (ir.ec == std::errc() && ir.ptr == stored.data() + stored.size()) {
    // "-0" parses as integer 0, so the sign is read back from the text to keep it.
    out = (iv == 0 && stored.front() == '-') ? std::string("-0") : integer_text(iv);
    return true;
  }
  double d = 0;
  auto r = std::from_chars(stored.data(), stored.data() + stored.size(), d);
  // Any trailing byte the double grammar refuses, such as a unit or a second sign, makes the text
  // "not a number".
  if (r.ptr != stored.data() + stored.size()) return false;
  if (r.ec == std::errc::result_out_of_range) {
    // from_chars leaves d untouched on overflow or underflow; decide by the exponent's sign.
    bool neg = stored.front() == '-';
    // A negative exponent anywhere means the value underflowed, as in "1e-400", which becomes a
    // signed zero. Anything else overflowed, as in "1e400", which prints as "inf".
    bool tiny = stored.find("e-") != std::string_view::npos || stored.find("E-") != std::string_view::npos;
    d = tiny ? (neg ? -0.0 : 0.0) : (neg ? -HUGE_VAL : HUGE_VAL);
  } else if (r.ec != std::errc()) {
    return false;
  }
  out = number_text(d);
  return true;
}

std::string rk_number_text(std::uint32_t rk) {
  // Bit 1 marks a 30-bit signed integer in the upper bits, and bit 0 marks division by 100. For
  // example rk 502 gives 125, and rk 503 gives 1.25.
  if (rk & 2) {
    auto iv = static_cast<std::int32_t>(rk) >> 2;
    if (!(rk & 1)) return integer_text(iv);
    return number_text(static_cast<double>(iv) / 100);
  }
  // Otherwise the upper 30 bits become the top of a double whose remaining 34 bits are zero.
  std::uint64_t bits = static_cast<std::uint64_t>(rk & 0xFFFFFFFCu) << 32;
  double d;
  std::memcpy(&d, &bits, 8);
  if (rk & 1) d /= 100;
  return number_text(d);
}

namespace {
struct ErrorRow {
  CellError kind;
  const char* name;
  const char* spelling;
  std::uint8_t code;
};
// Each of the eight error kinds has one row: its name for error_text, its XML spelling and its
// binary code. Every lookup scans the table in order.
constexpr ErrorRow kErrors[] = {
    {CellError::Null, "Null", "#NULL!", 0x00},   {CellError::Div0, "Div0", "#DIV/0!", 0x07},
    {CellError::Value, "Value", "#VALUE!", 0x0F}, {CellError::Ref, "Ref", "#REF!", 0x17},
    {CellError::Name, "Name", "#NAME?", 0x1D},    {CellError::Num, "Num", "#NUM!", 0x24},
    {CellError::NA, "NA", "#N/A", 0x2A},          {CellError::GettingData, "GettingData", "#GETTING_DATA", 0x2B},
};
}  // namespace

std::string_view error_name(CellError e) {
  for (const auto& row : kErrors)
    if (row.kind == e) return row.name;
  // Reached only by a value that is none of the eight enumerators.
  return "Value";
}

// Div0, for example, gives "ERROR(Div0)".
std::string error_text(CellError e) { return "ERROR(" + std::string(error_name(e)) + ")"; }

bool error_from_spelling(std::string_view spelling, CellError& out) {
  for (const auto& row : kErrors)
    if (spelling == row.spelling) {
      out = row.kind;
      return true;
    }
  // LibreOffice spells "not available" as "#N/A" too, but older files carry "#NA".
  if (spelling == "#NA") {
    out = CellError::NA;
    return true;
  }
  return false;
}

bool error_from_code(std::uint8_t code, CellError& out) {
  for (const auto& row : kErrors)
    if (row.code == code) {
      out = row.kind;
      return true;
    }
  return false;
}

namespace {

// The table must be sorted by first, with disjoint ranges. upper_bound finds the first range that
// starts after cp, so only the range before it can hold cp. If there is none (it == table), cp
// lies below every range.
bool in_ranges(const unicode::CodeRange* table, std::size_t count, std::uint32_t cp) {
  auto end = table + count;
  auto it = std::upper_bound(table, end, cp,
                             [](std::uint32_t v, const unicode::CodeRange& r) { return v < r.first; });
  return it != table && cp <= (it - 1)->last;
}

bool is_white_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

void append_escaped(std::string& out, std::string_view text, bool escape_single_quote) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t start = i;
    std::uint32_t cp = next_code_point(text, i);
    switch (cp) {
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case 0: out += "\\0"; continue;
      case '\\': out += "\\\\"; continue;
      case '"': out += "\\\""; continue;
      case '\'':
        out += escape_single_quote ? "\\'" : "'";
        continue;
      default: break;
    }
    if (in_ranges(unicode::grapheme_extend, unicode::grapheme_extend_count, cp) ||
        in_ranges(unicode::not_printable, unicode::not_printable_count, cp)) {
      char hex[16];
      auto r = std::to_chars(hex, hex + sizeof hex, cp, 16);
      out += "\\u{";
      out.append(hex, r.ptr);
      out += "}";
    } else if (cp == 0xFFFD) {
      // Bytes that are not UTF-8 are written as the replacement character they read as.
      append_utf8(out, cp);
    } else {
      // Copies the source bytes of this one code point, which is from start up to the advanced i.
      out.append(text.substr(start, i - start));
    }
  }
}

}  // namespace

std::string date_time_iso_text(std::string_view stored) {
  std::string out = "DateTimeIso(\"";
  append_escaped(out, stored, false);
  out += "\")";
  return out;
}

std::string duration_iso_text(std::string_view stored) {
  std::string out = "DurationIso(\"";
  append_escaped(out, stored, false);
  out += "\")";
  return out;
}

std::string_view trim_white_space(std::string_view text) {
  // Most texts start and end with a printable ASCII character: nothing to trim.
  const auto printable = [](char c) { return c > 0x20 && c < 0x7F; };
  // Bytes 0x21 to 0x7E are neither White_Space nor parts of a multibyte sequence, so a text with
  // such bytes at both ends is returned unchanged.
  if (!text.empty() && printable(text.front()) && printable(text.back())) return text;
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t i = begin;
    if (!is_white_space(next_code_point(text, i))) break;
    begin = i;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the first byte of the last character.
    std::size_t start = end - 1;
    // Steps back over at most three continuation bytes, as no UTF-8 sequence is longer than four,
    // and never past begin.
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4)
      --start;
    std::size_t i = start;
    std::uint32_t cp = next_code_point(text, i);
    // The decode from start must end exactly at end, which a malformed tail may not do; trimming
    // then stops. For "a\xC2\xA0", start is 1, U+00A0 ends at 3 and is White_Space, so end becomes
    // 1.
    if (i != end || !is_white_space(cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string quoted_path(std::string_view path) {
  std::string out = "\"";
  // Unlike the ISO forms, a path also has its single quotes escaped.
  append_escaped(out, path, true);
  out += "\"";
  return out;
}

// p must hold 2 * units bytes.
void append_utf16le(std::string& out, const unsigned char* p, std::size_t units) {
  for (std::size_t k = 0; k < units; ++k) {
    std::uint32_t u = p[2 * k] | (p[2 * k + 1] << 8);
    // The k + 1 < units check keeps the low unit inside the range. For D83D followed by DE00, the
    // pair gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    if (u >= 0xD800 && u <= 0xDBFF && k + 1 < units) {
      std::uint32_t lo = p[2 * k + 2] | (p[2 * k + 3] << 8);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
        ++k;
        continue;
      }
    }
    // Covers a high surrogate at the end or before a non-low unit, and any lone low surrogate.
    if (u >= 0xD800 && u <= 0xDFFF) u = 0xFFFD;
    append_utf8(out, u);
  }
}

}  // namespace kavo::sheet
