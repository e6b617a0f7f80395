#include "common/text.hpp"

namespace qb {

std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& cp) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  std::size_t len;
  if (c < 0x80) {
    cp = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    len = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
      cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return len;
}

bool is_valid_utf8(std::string_view s) {
  char32_t cp;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = decode_utf8(s, i, cp);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

namespace {

// Length of a valid UTF-8 sequence that ends just before s[end], or 0.
std::size_t last_sequence(std::string_view s, std::size_t end, char32_t& cp) {
  for (std::size_t len = 1; len <= 4 && len <= end; ++len) {
    std::size_t start = end - len;
    unsigned char c = static_cast<unsigned char>(s[start]);
    if ((c & 0xC0) == 0x80) continue;  // continuation byte: look further back
    return decode_utf8(s, start, cp) == len ? len : 0;
  }
  return 0;
}

}  // namespace

bool is_unicode_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

std::string_view trim_white_space(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    char32_t cp;
    std::size_t len = decode_utf8(s, begin, cp);
    if (len == 0 || !is_unicode_white_space(cp)) break;
    begin += len;
  }
  std::size_t end = s.size();
  while (end > begin) {
    char32_t cp;
    std::size_t len = last_sequence(s, end, cp);
    if (len == 0 || end - len < begin || !is_unicode_white_space(cp)) break;
    end -= len;
  }
  return s.substr(begin, end - begin);
}

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0x0F]);
  }
  return out;
}

std::string_view trim_version_prefix(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && (s[i] == 'v' || s[i] == 'V')) ++i;
  return s.substr(i);
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t cp;
    std::size_t len = decode_utf8(s, i, cp);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out;
}

}  // namespace qb
