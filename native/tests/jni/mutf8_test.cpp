// Byte-exact cases of the string conversion at the JNI boundary.
#include <gtest/gtest.h>

#include <string>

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

TEST(ModifiedUtf8, CountsCharactersNotBytes) {
  EXPECT_EQ(kavo::jni::count_code_points("\xE5\xB1\xB1" "a\xF0\x9F\x98\x80"), 3u);
  EXPECT_EQ(kavo::jni::count_code_points(""), 0u);
}

}  // namespace
