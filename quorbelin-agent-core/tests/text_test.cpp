// The agent's one UTF-8 reader and writer, read both ways on the same bytes: strictly (a
// sequence is a character or the text is refused) and leniently (each maximal invalid subpart
// becomes one U+FFFD), on valid text, invalid bytes, overlong forms, surrogates, values past
// U+10FFFF and sequences cut short.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/text.hpp"

namespace qb {
namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

// The characters a lenient read finds, and the bytes each one takes.
std::vector<std::pair<char32_t, std::size_t>> read_leniently(std::string_view s) {
  std::vector<std::pair<char32_t, std::size_t>> out;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t start = i;
    const char32_t cp = next_code_point(s, i);
    out.emplace_back(cp, i - start);
  }
  return out;
}

TEST(Utf8, StrictAndLenientReadsOfTheSameBytes) {
  struct Case {
    const char* name;
    std::string bytes;
    bool valid;                  // what the strict read says of the whole text
    std::string lossy;           // the lenient read, written back
    std::size_t replacements;    // how many U+FFFD the lenient read makes
  };
  const Case cases[] = {
      {"empty", "", true, "", 0},
      {"ascii with nul", std::string("a\0b", 3), true, std::string("a\0b", 3), 0},
      {"two, three and four bytes", "\xC3\xA9\xE5\xB1\xB1\xF0\x9F\x9A\x80", true,
       "\xC3\xA9\xE5\xB1\xB1\xF0\x9F\x9A\x80", 0},
      {"lowest and highest of each length", "\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF",
       true, "\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", 0},
      {"a replacement character in the text", "x\xEF\xBF\xBD", true, "x" + R, 0},
      {"stray continuation bytes", "a\x80\xBF" "b", false, "a" + R + R + "b", 2},
      {"bytes that never lead", "\xC0\xC1\xF5\xF8\xFF", false, R + R + R + R + R, 5},
      {"overlong slash in two bytes", "\xC0\xAF", false, R + R, 2},
      {"overlong slash in three bytes", "\xE0\x80\xAF", false, R + R + R, 3},
      {"overlong in four bytes", "\xF0\x8F\xBF\xBF", false, R + R + R + R, 4},
      {"high surrogate", "\xED\xA0\x80", false, R + R + R, 3},
      {"low surrogate", "\xED\xBF\xBF", false, R + R + R, 3},
      {"past U+10FFFF", "\xF4\x90\x80\x80", false, R + R + R + R, 4},
      {"three bytes cut short at the end", "ab\xE2\x82", false, "ab" + R, 1},
      {"four bytes cut short at the end", "\xF0\x9F\x9A", false, R, 1},
      {"cut short before ascii", "\xE2\x82" "x", false, R + "x", 1},
      {"cut short before another sequence", "\xF0\x9F\xC3\xA9", false, R + "\xC3\xA9", 1},
      {"lead byte alone before a lead byte", "\xC3\xC3\xA9", false, R + "\xC3\xA9", 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.name;
    EXPECT_EQ(utf8_lossy(c.bytes), c.lossy) << c.name;
    // The lenient read agrees with the strict one wherever the strict one reads a character,
    // and every byte belongs to exactly one read.
    std::size_t at = 0, replacements = 0;
    for (const auto& [cp, length] : read_leniently(c.bytes)) {
      char32_t strict = 0;
      const std::size_t strict_length = decode_utf8(c.bytes, at, strict);
      if (strict_length != 0) {
        EXPECT_EQ(strict, cp) << c.name << " at " << at;
        EXPECT_EQ(strict_length, length) << c.name << " at " << at;
      } else {
        EXPECT_EQ(cp, U'\uFFFD') << c.name << " at " << at;
        ++replacements;
      }
      at += length;
    }
    EXPECT_EQ(at, c.bytes.size()) << c.name;
    EXPECT_EQ(replacements, c.replacements) << c.name;
  }
}

TEST(Utf8, WritesEachLengthAndReadsItBack) {
  for (char32_t cp : {U'\0', U'A', U'\u007F', U'\u0080', U'\u00FF', U'\u07FF', U'\u0800', U'\uD7FF',
                      U'\uE000', U'\uFFFD', U'\uFFFF', U'\U00010000', U'\U0001F680', U'\U0010FFFF'}) {
    std::string bytes;
    append_utf8(bytes, cp);
    const std::size_t expected = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
    EXPECT_EQ(bytes.size(), expected) << std::hex << static_cast<unsigned long>(cp);
    char32_t read = 0;
    EXPECT_EQ(decode_utf8(bytes, 0, read), expected) << std::hex << static_cast<unsigned long>(cp);
    EXPECT_EQ(read, cp);
  }
  std::string latin;
  append_utf8(latin, U'\u00E9');
  EXPECT_EQ(latin, "\xC3\xA9");
}

// Trimming reads strictly: bytes that are not UTF-8 are never white space, at either end, even
// beside white space or in the middle of a sequence that trimming would otherwise walk back over.
TEST(Utf8, TrimmingStopsAtBytesThatAreNotUtf8) {
  const std::pair<std::string, std::string> cases[] = {
      {"\xFF ", "\xFF"},
      {" \x80", "\x80"},
      {"\xC2 \xA0", "\xC2 \xA0"},    // a NBSP whose bytes a space splits
      {"a\xE3\x80", "a\xE3\x80"},    // an ideographic space cut short
      {"\xE3\x80\x80\xE3\x80", "\xE3\x80"},
      {"\xC0\xA0x", "\xC0\xA0x"},    // an overlong space
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(trim_white_space(in), out) << in;
}

}  // namespace
}  // namespace qb
