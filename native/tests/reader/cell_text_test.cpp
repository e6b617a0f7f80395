// The texts cells turn into: numbers, errors, ISO forms, trimming and the quoting of paths.
#include "sheet_reader/cell_text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kavo::sheet {
namespace {

TEST(CellText, FloatsPrintShortestRoundTripInPlainNotation) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {
      {1.0, "1"},
      {5.0, "5"},
      {0.1, "0.1"},
      {0.30000000000000004, "0.30000000000000004"},
      {1e21, "1000000000000000000000"},
      {1.5e-7, "0.00000015"},
      {1e-7, "0.0000001"},
      {45292.0, "45292"},
      {45292.5, "45292.5"},
      {-42.25, "-42.25"},
      {123456789.125, "123456789.125"},
      {1.2345678901234568e20, "123456789012345680000"},
      {-0.0, "-0"},
      {0.0, "0"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(number_text(c.v), c.text) << c.v;

  // The extremes keep every digit and no exponent, and read back as the same number.
  std::string tiny = number_text(5e-324);
  EXPECT_EQ(tiny, "0." + std::string(323, '0') + "5");
  std::string huge = number_text(std::numeric_limits<double>::max());
  EXPECT_EQ(huge.size(), 309u);
  EXPECT_EQ(huge.find_first_not_of("0123456789"), std::string::npos);
  EXPECT_EQ(std::strtod(huge.c_str(), nullptr), std::numeric_limits<double>::max());
}

TEST(CellText, IntegersAndStoredDecimals) {
  EXPECT_EQ(integer_text(-42), "-42");
  EXPECT_EQ(integer_text(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");

  struct Case {
    const char* stored;
    bool ok;
    const char* text;
  } cases[] = {
      {"45292", true, "45292"},
      {"45292.5", true, "45292.5"},
      {"1E-7", true, "0.0000001"},
      {"1.5e-07", true, "0.00000015"},
      {"1E+021", true, "1000000000000000000000"},
      {"5.0", true, "5"},
      {"-0", true, "-0"},
      {"-0.0", true, "-0"},
      {"+5", true, "5"},
      {" 7 ", true, "7"},
      {"9007199254740993", true, "9007199254740993"},  // exact: not rounded through a double
      {"1e400", true, "inf"},
      {"-1e400", true, "-inf"},
      {"1e-400", true, "0"},
      {"", false, ""},
      {"abc", false, ""},
      {"1.2.3", false, ""},
  };
  for (const auto& c : cases) {
    std::string out;
    EXPECT_EQ(number_text_from_decimal(c.stored, out), c.ok) << c.stored;
    if (c.ok) {
      EXPECT_EQ(out, c.text) << c.stored;
    }
  }
}

TEST(CellText, RkNumbers) {
  struct Case {
    std::uint32_t rk;
    const char* text;
  } cases[] = {
      {(42u << 2) | 2, "42"},
      {(static_cast<std::uint32_t>(-7) << 2) | 2, "-7"},
      {(12345u << 2) | 3, "123.45"},  // integer divided by 100
      {0x3FF00000u, "1"},             // the high 32 bits of 1.0
      {0x3FF00000u | 1, "0.01"},      // 1.0 divided by 100
  };
  for (const auto& c : cases) EXPECT_EQ(rk_number_text(c.rk), c.text) << c.rk;
}

TEST(CellText, ErrorsByNameSpellingAndCode) {
  struct Case {
    const char* spelling;
    std::uint8_t code;
    const char* text;
  } cases[] = {
      {"#DIV/0!", 0x07, "ERROR(Div0)"}, {"#N/A", 0x2A, "ERROR(NA)"},
      {"#NAME?", 0x1D, "ERROR(Name)"},  {"#NULL!", 0x00, "ERROR(Null)"},
      {"#NUM!", 0x24, "ERROR(Num)"},    {"#REF!", 0x17, "ERROR(Ref)"},
      {"#VALUE!", 0x0F, "ERROR(Value)"}, {"#GETTING_DATA", 0x2B, "ERROR(GettingData)"},
  };
  for (const auto& c : cases) {
    CellError by_spelling, by_code;
    ASSERT_TRUE(error_from_spelling(c.spelling, by_spelling)) << c.spelling;
    ASSERT_TRUE(error_from_code(c.code, by_code)) << c.spelling;
    EXPECT_EQ(error_text(by_spelling), c.text);
    EXPECT_EQ(error_text(by_code), c.text);
  }
  CellError e;
  EXPECT_FALSE(error_from_spelling("#WHAT?", e));
  EXPECT_FALSE(error_from_code(0x99, e));
}

TEST(CellText, IsoFormsQuoteTheStoredText) {
  EXPECT_EQ(date_time_iso_text("2024-01-01T12:00:00"), "DateTimeIso(\"2024-01-01T12:00:00\")");
  EXPECT_EQ(duration_iso_text("PT12H30M00S"), "DurationIso(\"PT12H30M00S\")");
  // Escaped like a path, except that a single quote stays as it is.
  EXPECT_EQ(date_time_iso_text("a'b\"c\\d\n"), "DateTimeIso(\"a'b\\\"c\\\\d\\n\")");
}

TEST(CellText, TrimsUnicodeWhiteSpaceOnly) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"  abc  ", "abc"},
      {"\t\r\n\v\fabc\x20", "abc"},
      {"\u00a0", ""},
      {"\u3000", ""},
      {"\u0085\u1680\u2000\u200a\u2028\u2029\u202f\u205f x", "x"},
      {"a b", "a b"},
      {" a \u00a0 b ", "a \u00a0 b"},
      {"\u200bx\u200b", "\u200bx\u200b"},  // ZERO WIDTH SPACE is not White_Space
      {"\ufeffx", "\ufeffx"},
      {"", ""},
      {"中文 ", "中文"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.in), c.out) << c.in;
}

TEST(CellText, QuotesPaths) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"/tmp/a.xlsx", "\"/tmp/a.xlsx\""},
      {"a\"b", "\"a\\\"b\""},
      {"a\\b", "\"a\\\\b\""},
      {"it's", "\"it\\'s\""},
      {std::string("t\tr\rn\nz\0z", 9), "\"t\\tr\\rn\\nz\\0z\""},
      {"e\u0301.xlsx", "\"e\\u{301}.xlsx\""},   // combining acute accent (Grapheme_Extend)
      {"\u200d", "\"\\u{200d}\""},              // zero width joiner: Cf and Grapheme_Extend
      {"a b", "\"a b\""},                      // the ASCII space stays
      {"a\u00a0b", "\"a\\u{a0}b\""},            // other Zs
      {"\u2028\u2029", "\"\\u{2028}\\u{2029}\""},
      {"\u200b", "\"\\u{200b}\""},              // Cf
      {"\x7f", "\"\\u{7f}\""},                  // Cc
      {"\ue000", "\"\\u{e000}\""},              // private use
      {"\u0378", "\"\\u{378}\""},               // unassigned
      {"表格 😀.xlsx", "\"表格 😀.xlsx\""},
      {"\xff", "\"\ufffd\""},                   // not UTF-8: the replacement character
      {"\xe2\x82.xlsx", "\"\ufffd.xlsx\""},      // a sequence cut short: one for the whole
      {"\xc0\xaf", "\"\ufffd\ufffd\""},          // an overlong form: one for each byte
      {"\xed\xa0\x80", "\"\ufffd\ufffd\ufffd\""},  // an encoded surrogate
      {"\xef\xbf\xbd", "\"\ufffd\""},           // a real replacement character stays one
  };
  for (const auto& c : cases) EXPECT_EQ(quoted_path(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace kavo::sheet
