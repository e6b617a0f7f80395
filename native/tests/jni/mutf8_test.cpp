// Byte-exact cases of the string conversion at the JNI boundary.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/mutf8.hpp"

namespace {

using kavo::jni::decode_modified_utf8;
using kavo::jni::encode_modified_utf8;

struct Case {
  const char* name;
  std::string modified;  // as the virtual machine hands it over
  std::string utf8;      // as the library holds it
};

const std::string kReplacement = "\xEF\xBF\xBD";

TEST(ModifiedUtf8, DecodesValidAndFallsBackOnUnpairedSurrogates) {
  const Case cases[] = {
      {"ascii", "abc", "abc"},
      {"nul", std::string("a\xC0\x80z"), std::string("a\0z", 3)},
      {"two and three bytes", "\xC3\xA9\xE5\xB1\xB1", "\xC3\xA9\xE5\xB1\xB1"},
      {"pair", "\xED\xA0\xBD\xED\xB8\x80", "\xF0\x9F\x98\x80"},
      {"unpaired high", "a\xED\xA0\x80z", "a" + kReplacement + kReplacement + kReplacement + "z"},
      {"unpaired low", "\xED\xB0\x80", kReplacement + kReplacement + kReplacement},
      // Once the fallback runs, correct pairs and NUL are replaced as well.
      {"pair and unpaired", "\xED\xA0\x80\xED\xA0\xBD\xED\xB8\x80\xC0\x80",
       kReplacement + kReplacement + kReplacement + kReplacement + kReplacement + kReplacement +
           kReplacement + kReplacement + kReplacement + kReplacement + kReplacement},
      {"truncated three byte", "\xE5\xB1", kReplacement},
      {"stray continuation", "\x80", kReplacement},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_modified_utf8(c.modified), c.utf8) << c.name;
}

TEST(ModifiedUtf8, EncodesNulAndSupplementaryCharacters) {
  const Case cases[] = {
      {"ascii", "abc", "abc"},
      {"nul", std::string("a\xC0\x80z"), std::string("a\0z", 3)},
      {"cjk", "\xE5\xB1\xB1", "\xE5\xB1\xB1"},
      {"beyond bmp", "\xED\xA0\xBD\xED\xB8\x80", "\xF0\x9F\x98\x80"},
      {"ill-formed input", "x\xEF\xBF\xBD", "x\xFF"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(encode_modified_utf8(c.utf8), c.modified) << c.name;
    if (std::string(c.name) != "ill-formed input") {
      EXPECT_EQ(decode_modified_utf8(encode_modified_utf8(c.utf8)), c.utf8) << c.name;
    }
  }
}

// The one UTF-8 reader of the library: what each byte sequence reads as, and how many bytes
// each read takes. Well-formed text comes through whole; anything else gives one U+FFFD per
// maximal subpart, so the reader, the writer and the JNI fallback all replace alike.
TEST(Utf8, ReadsCharactersAndReplacesMaximalSubparts) {
  struct ReadCase {
    const char* name;
    std::string bytes;
    std::u32string chars;  // what the bytes read as, in order
    std::vector<std::size_t> lengths;  // the bytes each read took
  };
  const ReadCase cases[] = {
      {"ascii and nul", std::string("a\0", 2), std::u32string(U"a\0", 2), {1, 1}},
      {"two, three and four bytes", "\xC3\xA9\xE5\xB1\xB1\xF0\x9F\x98\x80", U"\u00E9\u5C71\U0001F600", {2, 3, 4}},
      {"edges of each length", "\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF",
       U"\u0080\u07FF\u0800\uFFFF\U00010000\U0010FFFF", {2, 2, 3, 3, 4, 4}},
      {"stray continuation", "\x80\xBF" "a", U"\uFFFD\uFFFDa", {1, 1, 1}},
      {"lead bytes never used", "\xC0\xC1\xF5\xFF", U"\uFFFD\uFFFD\uFFFD\uFFFD", {1, 1, 1, 1}},
      {"overlong two bytes", "\xC0\xAF", U"\uFFFD\uFFFD", {1, 1}},
      {"overlong three bytes", "\xE0\x80\xAF", U"\uFFFD\uFFFD\uFFFD", {1, 1, 1}},
      {"overlong four bytes", "\xF0\x8F\xBF\xBF", U"\uFFFD\uFFFD\uFFFD\uFFFD", {1, 1, 1, 1}},
      {"surrogate", "\xED\xA0\x80", U"\uFFFD\uFFFD\uFFFD", {1, 1, 1}},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD", {1, 1, 1, 1}},
      {"cut short at the end", "a\xE5\xB1", U"a\uFFFD", {1, 2}},
      {"four bytes cut short", "\xF0\x9F\x98", U"\uFFFD", {3}},
      {"cut short before ascii", "\xE5\xB1z", U"\uFFFDz", {2, 1}},
      {"cut short before a lead byte", "\xF0\x9F\xC3\xA9", U"\uFFFD\u00E9", {2, 2}},
      {"a real replacement character", "\xEF\xBF\xBD", U"\uFFFD", {3}},
  };
  for (const ReadCase& c : cases) {
    std::u32string chars;
    std::vector<std::size_t> lengths;
    for (std::size_t pos = 0; pos < c.bytes.size();) {
      const std::size_t start = pos;
      chars.push_back(kavo::next_code_point(c.bytes, pos));
      lengths.push_back(pos - start);
    }
    EXPECT_EQ(chars, c.chars) << c.name;
    EXPECT_EQ(lengths, c.lengths) << c.name;
    // Well-formed text written back from what was read gives the same bytes.
    if (c.chars.find(U'\uFFFD') == std::u32string::npos) {
      std::string written;
      for (char32_t cp : chars) kavo::append_utf8(written, cp);
      EXPECT_EQ(written, c.bytes) << c.name;
    }
  }
}

TEST(ModifiedUtf8, CountsCharactersNotBytes) {
  EXPECT_EQ(kavo::jni::count_code_points("\xE5\xB1\xB1" "a\xF0\x9F\x98\x80"), 3u);
  EXPECT_EQ(kavo::jni::count_code_points(""), 0u);
}

}  // namespace
