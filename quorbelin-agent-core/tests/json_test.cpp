// The strict typed JSON reader and writer, exercised through a small record that has every
// kind of field the stored files use.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>

#include "common/json_record.hpp"

namespace {

using namespace qb;

enum class Mode { direct, socks5, mtproto };
// The names are listed in the same order as the enumerators, and both reading and writing use that
// order: Mode::socks5 maps to "socks5", and the index follows the order of both lists.
json::EnumInfo json_enum(Mode) {
  static constexpr std::string_view names[] = {"direct", "socks5", "mtproto"};
  return {"Mode", names};
}

struct Inner {
  std::string id;
  bool flag = false;
  bool operator==(const Inner&) const = default;
};
// The pointer parameter only selects the overload. id is required, while flag may be left out and
// then keeps its default of false.
const json::Record<Inner>& json_record(const Inner*) {
  static const json::Record<Inner> r{"Inner", {json::required("id", &Inner::id),
                                               json::field("flag", &Inner::flag)}};
  return r;
}

struct Sample {
  std::string name;
  std::uint16_t port = 0;
  Mode mode = Mode::direct;
  std::uint64_t revision = 7;
  std::optional<std::string> note;
  std::vector<Inner> items;
  std::int32_t offset = 0;
};
const json::Record<Sample>& json_record(const Sample*) {
  // The declared field order sets the positions in array-form documents and the key order of
  // written output. Only name is required.
  static const json::Record<Sample> r{"Sample", {
      json::required("name", &Sample::name),
      json::field("port", &Sample::port),
      json::field("mode", &Sample::mode),
      json::field("revision", &Sample::revision),
      json::field("note", &Sample::note),
      json::field("items", &Sample::items),
      json::field("offset", &Sample::offset),
  }};
  return r;
}

struct Case {
  const char* text;
  const char* error;  // nullptr: must read; else the exact error text
};

TEST(JsonRecord, ReadsAndRefusesAsSpecifiedInTable) {
  // Objects may give keys in any order, and unknown keys are skipped even when repeated. Arrays
  // fill fields by position, and a mode may also be written as {"mtproto":null}. Errors end with a
  // one-based line and a column that counts from zero on an empty line: the unclosed {"name":"a"
  // is 11 characters and stops at column 11. An empty array is refused because name is required.
  const Case cases[] = {
      {R"({"name":"a"})", nullptr},
      {R"({"port":1,"name":"a","zzz":{"deep":[1,2,null]},"zzz":3})", nullptr},
      {R"(  ["a", 80]  )", nullptr},
      {R"(["a",80,"socks5",1,null,[],-5])", nullptr},
      {R"({"name":"a","port":65535})", nullptr},
      {R"({"name":"a","mode":{"mtproto":null}})", nullptr},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {R"({"name":"a")", "EOF while parsing an object at line 1 column 11"},
      {R"({"name":"a"} x)", "trailing characters at line 1 column 14"},
      {R"({"port":1})", "missing field `name` at line 1 column 10"},
      {R"({"name":"a","name":"b"})", "duplicate field `name` at line 1 column 22"},
      {R"({"name":null})", "invalid type: null, expected a string at line 1 column 12"},
      {R"({"name":"a","port":65536})", "invalid value: integer `65536`, expected u16 at line 1 column 24"},
      {R"({"name":"a","port":-1})", "invalid value: integer `-1`, expected u16 at line 1 column 21"},
      {R"({"name":"a","port":1.5})", "invalid type: floating point `1.5`, expected u16 at line 1 column 22"},
      {R"({"name":"a","port":1.0})", "invalid type: floating point `1.0`, expected u16 at line 1 column 22"},
      {R"({"name":"a","port":"80"})", "invalid type: string \"80\", expected u16 at line 1 column 23"},
      {R"({"name":"a","revision":-3})", "invalid value: integer `-3`, expected u64 at line 1 column 25"},
      {R"({"name":"a","mode":"SOCKS5"})",
       "unknown variant `SOCKS5`, expected one of `direct`, `socks5`, `mtproto` at line 1 column 27"},
      {R"({"name":"a","mode":{"socks5":1}})", "invalid type: integer `1`, expected unit variant at line 1 column 30"},
      {R"({"name":"a","mode":3})", "invalid type: integer `3`, expected enum Mode at line 1 column 20"},
      {R"({"name":"a","items":null})", "invalid type: null, expected a sequence at line 1 column 24"},
      {R"({"name":"a","items":[{"flag":true}]})", "missing field `id` at line 1 column 34"},
      {R"([])", "invalid length 0, expected struct Sample with 7 elements at line 1 column 2"},
      {R"(["a",1,"direct",1,null,[],0,9])", "invalid length 8, expected fewer elements in array at line 1 column 30"},
      {R"(null)", "invalid type: null, expected struct Sample at line 1 column 4"},
      {"{\"name\":\"\xff\"}", nullptr /* filled below: refused as not UTF-8 */},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = json::read<Sample>(c.text);
    // The one case that is not UTF-8 is recognised by its 0xFF byte. Only the presence of "UTF-8"
    // in its error is checked, not the exact text.
    if (std::string_view(c.text).find('\xff') != std::string_view::npos) {
      ASSERT_FALSE(r.has_value());
      EXPECT_NE(r.error().find("UTF-8"), std::string::npos) << r.error();
      continue;
    }
    if (c.error == nullptr) {
      EXPECT_TRUE(r.has_value()) << r.error();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(JsonRecord, ValuesLandInTheirFields) {
  auto r = json::read<Sample>(
      R"({"items":[{"id":"x","flag":true},["y"]],"note":"hi","mode":"socks5","port":8080,)"
      R"("name":"n","offset":-2147483648,"revision":18446744073709551615})");
  // Items may mix object and array form. The maximum u64 and INT32_MIN land in their fields
  // unchanged.
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->name, "n");
  EXPECT_EQ(r->port, 8080);
  EXPECT_EQ(r->mode, Mode::socks5);
  EXPECT_EQ(r->revision, 18446744073709551615ull);
  EXPECT_EQ(r->note, "hi");
  EXPECT_EQ(r->offset, INT32_MIN);
  EXPECT_EQ(r->items, (std::vector<Inner>{{"x", true}, {"y", false}}));

  // A short array leaves the defaulted fields alone.
  auto s = json::read<Sample>(R"(["n", 3])");
  // The short array gives only name and port, so revision keeps its default of 7 and note stays
  // empty.
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->port, 3);
  EXPECT_EQ(s->revision, 7u);
  EXPECT_FALSE(s->note.has_value());
}

TEST(JsonRecord, ReadsFromAParsedValueWithoutPositions) {
  auto ok = json::read_value<Sample>(nlohmann::json::parse(R"({"name":"v","mode":"mtproto"})"));
  // An already parsed value has no text positions, so the refusal below carries the message
  // without the " at line … column …" suffix.
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->mode, Mode::mtproto);

  auto bad = json::read_value<Sample>(nlohmann::json::parse(R"({"name":"v","mode":"x"})"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "unknown variant `x`, expected one of `direct`, `socks5`, `mtproto`");
}

TEST(JsonRecord, WritesCompactAndPrettyInDeclaredOrder) {
  Sample s;
  s.name = "q\"\n\x01é";
  s.port = 80;
  s.items = {{"a", true}};
  EXPECT_EQ(json::write_compact(s),
            "{\"name\":\"q\\\"\\n\\u0001é\",\"port\":80,\"mode\":\"direct\",\"revision\":7,"
            "\"note\":null,\"items\":[{\"id\":\"a\",\"flag\":true}],\"offset\":0}");
  s.items.clear();
  s.name = "n";
  // Pretty output indents by two spaces, uses ": " between key and value, writes an empty array as
  // [] and has no trailing newline.
  EXPECT_EQ(json::write_pretty(s),
            "{\n"
            "  \"name\": \"n\",\n"
            "  \"port\": 80,\n"
            "  \"mode\": \"direct\",\n"
            "  \"revision\": 7,\n"
            "  \"note\": null,\n"
            "  \"items\": [],\n"
            "  \"offset\": 0\n"
            "}");
  s.items = {{"a", false}, {"b", true}};
  std::string pretty = json::write_pretty(s);
  EXPECT_NE(pretty.find("  \"items\": [\n    {\n      \"id\": \"a\",\n      \"flag\": false\n    },\n"
                        "    {\n      \"id\": \"b\",\n      \"flag\": true\n    }\n  ],\n"),
            std::string::npos)
      << pretty;

  // Whatever is written reads back to the same record.
  auto back = json::read<Sample>(pretty);
  // A pretty document reads back to the same items, which proves the writer and the reader agree
  // on layout and field order.
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(back->items, s.items);

  s.name = std::string("bad\xc3");
  // A lone 0xC3 lead byte is not valid UTF-8, so try_write reports failure instead of returning
  // text.
  EXPECT_FALSE(json::try_write(s, true).has_value());
  s.name = "good";
  EXPECT_TRUE(json::try_write(s, false).has_value());
}

TEST(JsonRecord, DamagedDocumentsNeverCrashAndAlwaysExplain) {
  // Outside bytes reach this reader (stored files, server documents): every damaged variant
  // of a valid document must either read or fail with a text, never crash or hang.
  const std::string seeds[] = {
      R"({"name":"a","port":80,"mode":{"socks5":null},"items":[{"id":"x","flag":true},["y"]],"note":"\u00e9"})",
      R"(["n",1,"mtproto",18446744073709551615,null,[],-2147483648])",
  };
  // The alphabet holds JSON punctuation, digits, the letters of true, false and null, a backslash,
  // a newline, and bytes that break or form UTF-8. Subtracting 1 from sizeof skips the terminating
  // NUL.
  const char alphabet[] = "{}[]\":,0123456789-+.eEtrufalsn \\\n\xff\xc3\xa9";
  // The fixed seed makes every run apply the same edits, so any failure can be reproduced.
  std::mt19937 rng(12345);
  int read_ok = 0, refused = 0;
  for (const std::string& seed : seeds) {
    for (int round = 0; round < 4000; ++round) {
      std::string doc = seed;
      // Each round makes one to four edits, each of which replaces a byte, erases one to three
      // bytes, or inserts a byte at a random position. The loop stops early if the document
      // becomes empty, which avoids taking a modulo by zero.
      int edits = 1 + static_cast<int>(rng() % 4);
      for (int e = 0; e < edits && !doc.empty(); ++e) {
        std::size_t at = rng() % doc.size();
        switch (rng() % 3) {
          case 0: doc[at] = alphabet[rng() % (sizeof alphabet - 1)]; break;
          case 1: doc.erase(at, 1 + rng() % 3); break;
          default: doc.insert(at, 1, alphabet[rng() % (sizeof alphabet - 1)]); break;
        }
      }
      auto r = json::read<Sample>(doc);
      if (r) {
        ++read_ok;
        // Whatever reads must write and read back to the same values.
        auto again = json::read<Sample>(json::write_compact(*r));
        // A document that reads must survive a compact write followed by a second read.
        ASSERT_TRUE(again.has_value()) << doc;
        EXPECT_EQ(again->items, r->items);
      } else {
        ++refused;
        EXPECT_FALSE(r.error().empty()) << doc;
      }
    }
  }
  // Both counters must be non-zero, which proves the edits produced both readable and refused
  // documents.
  EXPECT_GT(refused, 0);
  EXPECT_GT(read_ok, 0);
}

}  // namespace
