#include "lib/mutf8.hpp"

namespace kavo::jni {
namespace {

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Strict modified UTF-8: one, two or three byte forms only, no raw NUL, no overlong forms
// except C0 80, and surrogates only as a high surrogate directly followed by a low one.
bool decode_strict(std::string_view in, std::string& out) {
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  const std::size_t n = in.size();
  std::size_t i = 0;
  auto read3 = [&](std::size_t at, char32_t& unit) {
    if (at + 2 >= n) return false;
    if ((p[at] & 0xF0) != 0xE0 || !is_continuation(p[at + 1]) || !is_continuation(p[at + 2])) {
      return false;
    }
    unit = (char32_t(p[at] & 0x0F) << 12) | (char32_t(p[at + 1] & 0x3F) << 6) | (p[at + 2] & 0x3F);
    return unit >= 0x800;
  };
  while (i < n) {
    const unsigned char b = p[i];
    if (b == 0) return false;
    if (b < 0x80) {
      out.push_back(char(b));
      ++i;
    } else if ((b & 0xE0) == 0xC0) {
      if (i + 1 >= n || !is_continuation(p[i + 1])) return false;
      const char32_t cp = (char32_t(b & 0x1F) << 6) | (p[i + 1] & 0x3F);
      if (cp != 0 && cp < 0x80) return false;
      append_utf8(out, cp);
      i += 2;
    } else if ((b & 0xF0) == 0xE0) {
      char32_t unit = 0;
      if (!read3(i, unit)) return false;
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        char32_t low = 0;
        if (!read3(i + 3, low) || low < 0xDC00 || low > 0xDFFF) return false;
        append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
        i += 6;
      } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
        return false;
      } else {
        append_utf8(out, unit);
        i += 3;
      }
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

void append_decoded_modified_utf8(std::string_view bytes, std::string& out) {
  const std::size_t before = out.size();
  if (decode_strict(bytes, out)) return;
  out.resize(before);
  std::size_t pos = 0;
  while (pos < bytes.size()) append_utf8(out, next_code_point(bytes, pos));
}

std::string decode_modified_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  append_decoded_modified_utf8(bytes, out);
  return out;
}

std::string encode_modified_utf8(std::string_view text) {
  std::string out;
  encode_modified_utf8_into(text, out);
  return out;
}

void encode_modified_utf8_into(std::string_view text, std::string& out) {
  out.clear();
  // Most texts are ASCII without NUL, which both forms write alike.
  std::size_t pos = 0;
  while (pos < text.size() && static_cast<unsigned char>(text[pos] - 1) < 0x7F) ++pos;
  out.reserve(text.size() + (pos == text.size() ? 0 : 8));
  out.append(text.data(), pos);
  while (pos < text.size()) {
    const char32_t cp = next_code_point(text, pos);
    if (cp == 0) {
      out.push_back(char(0xC0));
      out.push_back(char(0x80));
    } else if (cp >= 0x10000) {
      const char32_t v = cp - 0x10000;
      append_utf8(out, 0xD800 + (v >> 10));  // three-byte form of each surrogate
      append_utf8(out, 0xDC00 + (v & 0x3FF));
    } else {
      append_utf8(out, cp);
    }
  }
}

std::size_t count_code_points(std::string_view text) {
  // Text inside the library is well-formed UTF-8, so counting the bytes that do not continue a
  // sequence counts the characters; this runs once per written cell and must stay cheap.
  std::size_t count = 0;
  for (const char c : text) count += !is_continuation(static_cast<unsigned char>(c));
  return count;
}

}  // namespace kavo::jni
