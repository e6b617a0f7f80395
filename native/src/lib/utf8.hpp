// Reading and writing standard UTF-8, the form all text takes inside the library. The reader
// calls these once per character of the texts it decodes, so they are defined here, inline,
// and every part of the library (the JNI boundary, the writer, the docx builder, the reader)
// uses this one copy.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kavo {

// Appends the UTF-8 form of a code point (which must not be a surrogate nor above U+10FFFF).
inline void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Reads one code point at bytes[pos] (pos < bytes.size()) and advances pos past it. A sequence
// that is not well-formed UTF-8 (a stray continuation byte, an overlong form, a surrogate, a
// value above U+10FFFF, a sequence cut short) reads as U+FFFD, and pos advances past its
// maximal subpart: the longest start of a well-formed sequence found there, at least one byte.
// Every U+FFFD a caller writes for it is thus the one the Unicode Standard recommends.
inline char32_t next_code_point(std::string_view bytes, std::size_t& pos) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  const unsigned char b = p[pos];
  if (b < 0x80) {
    ++pos;
    return b;
  }
  // The lead byte sets the length and the allowed range of the second byte, which is what
  // keeps out overlong forms, surrogates and values past U+10FFFF (Unicode table 3-7); every
  // further byte is a plain continuation byte.
  std::size_t length = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t cp = 0;
  if (b >= 0xC2 && b <= 0xDF) {
    length = 2, cp = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    length = 3, cp = b & 0x0F;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    length = 4, cp = b & 0x07;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    ++pos;
    return 0xFFFD;
  }
  std::size_t i = pos + 1;
  for (std::size_t k = 1; k < length; ++k, ++i) {
    const unsigned char c = i < n ? p[i] : 0;
    const bool ok = i < n && (k == 1 ? (c >= lo && c <= hi) : (c & 0xC0) == 0x80);
    if (!ok) {
      pos = i;  // the maximal subpart ends before the offending byte
      return 0xFFFD;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  pos = i;
  return cp;
}

}  // namespace kavo
