#include "common/text.hpp"

namespace qb {

namespace {

// Reads the sequence at s[i]: its length and whether it is valid. A valid sequence sets cp;
// an invalid one's length is that of its maximal subpart. The lead byte sets the length and
// the allowed range of the second byte, which is what keeps out overlong forms, surrogates and
// values past U+10FFFF (the Unicode Standard's table of well-formed byte sequences); every
// further byte is a plain continuation byte.
std::size_t read_sequence(std::string_view s, std::size_t i, char32_t& cp, bool& valid) {
  const auto b = static_cast<unsigned char>(s[i]);
  valid = true;
  if (b < 0x80) {
    cp = b;
    return 1;
  }
  std::size_t length = 0;
  unsigned char lo = 0x80, hi = 0xBF;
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
    valid = false;
    return 1;
  }
  for (std::size_t k = 1; k < length; ++k) {
    if (i + k >= s.size()) {
      valid = false;
      return k;
    }
    const auto c = static_cast<unsigned char>(s[i + k]);
    if (k == 1 ? (c < lo || c > hi) : (c & 0xC0) != 0x80) {
      valid = false;  // the maximal subpart ends before the offending byte
      return k;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  return length;
}

}  // namespace

std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& cp) {
  bool valid;
  char32_t read;
  const std::size_t length = read_sequence(s, i, read, valid);
  if (!valid) return 0;
  cp = read;
  return length;
}

char32_t next_code_point(std::string_view s, std::size_t& i) {
  bool valid;
  char32_t cp;
  i += read_sequence(s, i, cp, valid);
  return valid ? cp : char32_t{0xFFFD};
}

void append_utf8(std::string& out, char32_t cp) {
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
    const std::size_t start = i;
    const char32_t cp = next_code_point(s, i);
    if (cp == 0xFFFD) {
      out += "\xEF\xBF\xBD";  // also for a U+FFFD that was in the text: the same bytes
    } else {
      out.append(s.substr(start, i - start));
    }
  }
  return out;
}

}  // namespace qb
