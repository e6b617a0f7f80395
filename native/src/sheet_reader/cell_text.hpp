// How a typed cell becomes text, and the few text helpers the reader shares: numbers in plain
// shortest round-trip notation, error names, the ISO date and duration forms, trimming by the
// Unicode White_Space property, and the quoted form of a path in an error message.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/utf8.hpp"  // append_utf8 and next_code_point, one copy for the whole library

namespace kavo::sheet {

// The spreadsheet error values a cell can hold.
enum class CellError { Div0, NA, Name, Null, Num, Ref, Value, GettingData };

std::string integer_text(std::int64_t v);
// Shortest decimal that reads back as v, without exponent and without a trailing ".0";
// "-0", "NaN", "inf" and "-inf" for the special values.
std::string number_text(double v);
// Parses the decimal text of a number as stored in XML ("45292", "1.5E-7", "-0") and formats it
// with number_text. Returns false when the text is not a number.
bool number_text_from_decimal(std::string_view stored, std::string& out);
// An RK number of the binary formats: 30 bits of an integer or of a double's high bits, with
// flags for "integer" and "divided by 100".
std::string rk_number_text(std::uint32_t rk);
std::string_view error_name(CellError e);
std::string error_text(CellError e);
// "#DIV/0!" and the other spreadsheet spellings; false for an unknown spelling.
bool error_from_spelling(std::string_view spelling, CellError& out);
// Excel's one-byte error codes, shared by the two binary formats.
bool error_from_code(std::uint8_t code, CellError& out);
std::string date_time_iso_text(std::string_view stored);
std::string duration_iso_text(std::string_view stored);

// Removes White_Space characters at both ends of UTF-8 text.
std::string_view trim_white_space(std::string_view text);
// The path between double quotes, with control, invisible and combining characters escaped.
std::string quoted_path(std::string_view path);

// UTF-16 code units (little endian bytes) to UTF-8; unpaired surrogates become U+FFFD.
void append_utf16le(std::string& out, const unsigned char* p, std::size_t units);

}  // namespace kavo::sheet
