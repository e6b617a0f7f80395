// The pure parts of the update query: the version summary reader, the hash text form, version
// comparison, release notes as plain text, file references, offer selection, the update status
// JSON and the URL signer (checked against openssl's own HMAC).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "common/text.hpp"
#include "instances/runtime_version.hpp"
#include "updates/download.hpp"
#include "updates/update_client.hpp"
#include "updates/update_endpoints.hpp"
#include "updates/update_offer.hpp"
#include "updates/update_status.hpp"
#include "updates/version_summary.hpp"

namespace qb {
namespace {

// Lower-case 64-digit hex text, the form strip_sha256_prefix is expected to return, so the hash
// cases compare against it.
const std::string kDigits64 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// The same digits in upper case; the normalisation cases expect them folded to kDigits64.
const std::string kUpper64 = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";

// --- summary reader ---------------------------------------------------------------------------

TEST(UpdateSummary, EmptyObjectAndNullSectionsReadAsDefaults) {
  // Each of these must read as all defaults: an empty object, sections given as null, and an
  // object followed only by whitespace, which is accepted where other trailing text ("{} x") is
  // not.
  for (const char* doc : {"{}", R"({"full":null,"patch":null})", "{}  \n\t "}) {
    auto s = read_version_summary(doc);
    ASSERT_TRUE(s) << doc << ": " << s.error();
    // A missing check_type reads as "v"; the offer tests show that only "N" yields a notice.
    EXPECT_EQ(s->check_type, "v");
    EXPECT_EQ(s->release_notes, "");
    EXPECT_FALSE(s->full);
    EXPECT_FALSE(s->patch);
  }
}

// Every document here must be refused: null or wrong-typed values, a key given as a string instead
// of a list, sizes that are negative, fractional, quoted or null, a files member that is not an
// object, a member repeated inside one object, trailing text, empty input and an unclosed object.
TEST(UpdateSummary, UnreadableDocuments) {
  const char* bad[] = {
      R"({"check_type":null})",
      R"({"release_notes":5})",
      R"({"patch":{"version":null}})",
      R"({"patch":{"files":{"darwin-x64":{"key":"one.wpatch"}}}})",
      R"({"patch":{"files":{"darwin-x64":{"key":null}}}})",
      R"({"full":{"files":{"darwin-x64":{"size":-1}}}})",
      R"({"full":{"files":{"darwin-x64":{"size":1.5}}}})",
      R"({"full":{"files":{"darwin-x64":{"size":"10"}}}})",
      R"({"full":{"files":{"darwin-x64":{"size":null}}}})",
      R"({"full":{"files":null}})",
      R"({"full":{"files":[]}})",
      R"({"patch":{"version":"1.0.1","version":"1.0.2"}})",
      R"({"check_type":"v","check_type":"n"})",
      "{} x",
      "{}}",
      "",
      R"({"full":{"version":"2"})",
  };
  // The repeated members here are refused, yet the next test shows a repeated platform key under
  // files being accepted, with the later one winning.
  for (const char* doc : bad) EXPECT_FALSE(read_version_summary(doc)) << doc;
}

// Unknown members of any shape are skipped. Under files the second darwin-x64 entry replaces the
// first whole: its empty key list and hash h2 are what remain, not a mix of both.
TEST(UpdateSummary, UnknownMembersSkippedAndLaterPlatformKeyWins) {
  auto s = read_version_summary(R"({
    "extra":[1,{"a":null}],
    "full":{"version":" 2.0.0 ","x":{"y":[]},"files":{
      "darwin-x64":{"key":["a.dmg"],"hash":"h1","size":0,"sig":"s"},
      "darwin-x64":{"key":[],"hash":"h2","unknown":true}}},
    "patch":{"base":"1.0.0","files":{}}})");
  ASSERT_TRUE(s) << s.error();
  ASSERT_TRUE(s->full);
  // The version keeps its spaces here; trimming happens in make_update_offer, where " 1.0.1 "
  // becomes "1.0.1".
  EXPECT_EQ(s->full->version, " 2.0.0 ");  // texts stay as written
  // The repeated platform key leaves one entry, not two.
  ASSERT_EQ(s->full->files.entries.size(), 1u);
  const SummaryFileEntry* e = s->full->files.find("darwin-x64");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->hash, "h2");
  EXPECT_TRUE(e->key.empty());
  EXPECT_EQ(e->size, 0u);
  // Platform lookup is case-sensitive.
  EXPECT_EQ(s->full->files.find("Darwin-x64"), nullptr);
  ASSERT_TRUE(s->patch);
  EXPECT_EQ(s->patch->base, "1.0.0");
}

TEST(UpdateSummary, ManyPlatformKeysAndLongNotesReadWhole) {
  // Inputs that a reader of quadratic cost would take seconds over; read in one pass they are
  // quick. The results are checked, not the time.
  constexpr int kKeys = 100000;
  // The document lists darwin-x64 first, then 100,000 other keys, then darwin-x64 again at the
  // very end.
  std::string doc = R"({"full":{"version":"2.0.0","files":{"darwin-x64":{"hash":"first"})";
  for (int i = 0; i < kKeys; ++i) doc += ",\"k" + std::to_string(i) + "\":{\"size\":" + std::to_string(i) + "}";
  doc += R"(,"darwin-x64":{"hash":"later"}}}})";
  auto s = read_version_summary(doc);
  ASSERT_TRUE(s) << s.error();
  ASSERT_TRUE(s->full);
  const auto& entries = s->full->files.entries;
  // kKeys + 1 because the two darwin-x64 entries collapse into one.
  ASSERT_EQ(entries.size(), static_cast<std::size_t>(kKeys) + 1);
  // Entries keep the order of first appearance: darwin-x64 stays at the front even though its
  // value comes from the last entry in the document.
  EXPECT_EQ(entries.front().first, "darwin-x64");
  EXPECT_EQ(entries.front().second.hash, "later");
  EXPECT_EQ(entries.back().first, "k" + std::to_string(kKeys - 1));
  EXPECT_EQ(entries.back().second.size, static_cast<std::uint64_t>(kKeys - 1));
  ASSERT_NE(s->full->files.find("k500"), nullptr);
  EXPECT_EQ(s->full->files.find("k500")->size, 500u);

  // A megabyte of "<" with no ">" anywhere: every "<" stays, cut to 4,000 characters. With one
  // ">" at the very end, all of it is a single tag.
  const std::string opens(1 << 20, '<');
  // The output is capped at 4,000 characters; a "<" with no ">" after it is kept as text, like
  // "<unclosed" in the notes test.
  EXPECT_EQ(release_notes_to_text(opens), std::string(4000, '<'));
  // Everything up to the single ">" is one tag, so only the text after it remains.
  EXPECT_EQ(release_notes_to_text(opens + ">after"), "after");
  // "<b>" is dropped as a tag; the final run of "<" has no ">" after it and stays, so "ac" plus
  // 3,998 "<" make the 4,000-character cap.
  EXPECT_EQ(release_notes_to_text("a<b>c<" + opens), "ac" + std::string(3998, '<'));
}

TEST(UpdateSummary, SizeReadsFullRange) {
  // The largest uint64 value reads exactly; together with the refused negative and fractional
  // sizes, size covers 0 through UINT64_MAX.
  auto s = read_version_summary(R"({"full":{"files":{"darwin-x64":{"size":18446744073709551615}}}})");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->full->files.find("darwin-x64")->size, UINT64_MAX);
}

// The cases show the rules: surrounding whitespace is trimmed, only the exact spellings "sha256:"
// and "SHA256:" count as a prefix, a second prefix is accepted after a lower-case one but not
// after "SHA256:", digits are lower-cased, and what remains must be exactly 64 hex digits.
TEST(UpdateHashText, Normalisation) {
  struct Case {
    std::string text;
    std::optional<std::string> want;
  } cases[] = {
      {"  SHA256:" + kUpper64 + "  ", kDigits64},
      {"sha256:sha256:" + kDigits64, kDigits64},
      {"sha256:SHA256:" + kDigits64, kDigits64},
      {"\n" + kDigits64 + "\r\n", kDigits64},
      {"Sha256:" + kDigits64, std::nullopt},
      {"SHA256:sha256:" + kDigits64, std::nullopt},
      {kDigits64.substr(1), std::nullopt},
      {kDigits64 + "0", std::nullopt},
      {kDigits64.substr(1) + "g", std::nullopt},
      {"", std::nullopt},
      {"sha256:", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_sha256_prefix(c.text), c.want) << c.text;
}

// --- versions, notes, references --------------------------------------------------------------

TEST(UpdateVersions, ParseAndCompare) {
  // Surrounding spaces and one leading "v" or "V" are dropped, and each part may carry a single
  // "+".
  EXPECT_EQ(parse_version_numbers(" v1.2 "), (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(parse_version_numbers("V1.2"), (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(parse_version_numbers("+1.+2"), (std::vector<std::uint64_t>{1, 2}));
  // UINT64_MAX still parses; 2^64 in the list below must not, so overflow is a parse failure, not
  // a wrap.
  EXPECT_EQ(parse_version_numbers("18446744073709551615"), (std::vector<std::uint64_t>{UINT64_MAX}));
  // Refused: empty parts, a trailing dot, a suffix such as "-beta", a lone sign, a minus, a space
  // inside, letters and a doubled "+".
  for (const char* bad : {"", "v", "1..2", "1.2.", "1.2.0-beta", "+", "-1", "1. 2", "a", "++1",
                          "18446744073709551616", "1.-2"}) {
    EXPECT_FALSE(parse_version_numbers(bad)) << bad;
  }
  // Missing trailing parts count as zero, so "1.0" and "1.0.0" are equal and neither is newer,
  // while "1.0.1" beats "1.0". If either side fails to parse the answer is false, as both "-beta"
  // cases show.
  struct Case {
    const char* a;
    const char* b;
    bool newer;
  } cases[] = {
      {"1.0.10", "1.0.9", true}, {"1.0.9", "1.0.10", false}, {"1.0", "1.0.0", false},
      {"1.0.0", "1.0", false},   {"1.0.1", "1.0", true},     {"v1.2", "1.1.9", true},
      {"1.2.0-beta", "1.0", false}, {"2", "1.2.0-beta", false}, {"1.0.0.1", "1.0.0", true},
      {"1.0.0", "1.0.0", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_newer_version(c.a, c.b), c.newer) << c.a << " vs " << c.b;
}

// Tags are removed and <p>, <br> and <li> boundaries become single line breaks. Runs of spaces,
// tabs and carriage returns collapse to one space, and the result is trimmed. Tag names match in
// any case, entity names only in lower case.
TEST(UpdateReleaseNotes, PlainText) {
  struct Case {
    std::string html;
    std::string want;
  } cases[] = {
      {"<p>New</p><p>Fixed &amp; improved</p>", "New\nFixed & improved"},
      {"1 < 2 and 3 > 2", "1 2"},
      {"a < b", "a < b"},
      {"&AMP; stays", "&AMP; stays"},
      {"&amp;lt;b&amp;gt;", "<b>"},
      {"  one \t\r two  <BR>three<br/>\n\n  ", "one two\nthree"},
      {"x&nbsp;&nbsp;y &quot;q&quot;", "x y \"q\""},
      {"<li>a</LI><Li>b</li>", "a\nb"},
      {"<unclosed", "<unclosed"},
  };
  for (const auto& c : cases) EXPECT_EQ(release_notes_to_text(c.html), c.want) << c.html;
  // 5,000 letters are cut to 4,000.
  EXPECT_EQ(release_notes_to_text(std::string(5000, 'x')), std::string(4000, 'x'));
  // Characters, not bytes: 4,001 two-byte letters keep 4,000 of them.
  std::string umlauts;
  for (int i = 0; i < 4001; ++i) umlauts += "\xC3\xA4";
  // The cap counts characters: 4,000 two-byte letters are 8,000 bytes, and no sequence is split.
  EXPECT_EQ(release_notes_to_text(umlauts).size(), 8000u);
  // replace_with_char scans left to right without overlap: "aaaa" gives two matches, while "aaa"
  // matches once at the start and leaves the last "a".
  EXPECT_EQ(replace_with_char("aaaa", "aa", 'b'), "bb");
  EXPECT_EQ(replace_with_char("aaa", "aa", 'b'), "ba");
}

// Plain references are trimmed, stripped of leading slashes and prefixed with "/download/".
// References with a backslash, a ".." segment or nothing left are refused. http(s) URLs pass
// through trimmed, but a ".." segment in them is refused too.
TEST(UpdateFileReferences, DownloadPathsAndNames) {
  struct Case {
    const char* ref;
    std::optional<std::string> path;
  } cases[] = {
      {"f/patch.zip", "/download/f/patch.zip"},
      {"/f/x", "/download/f/x"},
      {"  ///f/x ", "/download/f/x"},
      {"///", std::nullopt},
      {"", std::nullopt},
      {"a\\b", std::nullopt},
      {"a/../b", std::nullopt},
      {" https://cdn.example/x.dmg?q=1 ", "https://cdn.example/x.dmg?q=1"},
      {"https://cdn.example/../x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(download_path_for_file_ref(c.ref), c.path) << c.ref;
  EXPECT_TRUE(is_http_url("https://"));
  EXPECT_TRUE(is_http_url("http://"));
  for (const char* no : {"HTTP://x", "https:/x", "ftp://x", "/download/x"}) EXPECT_FALSE(is_http_url(no)) << no;
  // For a URL the name is its path without query or fragment, so the ".zip" in the query does not
  // count; a plain reference is only trimmed.
  EXPECT_EQ(file_ref_name("https://cdn.example/a/b.dmg?x=.zip#f"), "/a/b.dmg");
  EXPECT_EQ(file_ref_name(" f/b.dmg "), "f/b.dmg");
  EXPECT_EQ(file_ref_name("https://"), "");
  // Only these exact lower-case platform keys have a package extension.
  EXPECT_EQ(package_extension_for_platform("darwin-x64"), "dmg");
  EXPECT_EQ(package_extension_for_platform("win32-x64"), "exe");
  EXPECT_EQ(package_extension_for_platform("linux-arm64"), "tar.gz");
  for (const char* none : {"darwin", "Darwin-x64", "macos-x64"}) {
    EXPECT_FALSE(package_extension_for_platform(none)) << none;
  }
  // The offer documents below list their files under this key, so the selection tests depend on
  // it.
  EXPECT_EQ(platform_key(), "darwin-x64");
}

// --- offers -----------------------------------------------------------------------------------

VersionSummaryFile summary(const std::string& doc) {
  // Reads a document for the offer tests, recording a failure but still returning a default
  // summary so the test can go on.
  auto s = read_version_summary(doc);
  // s.error() is reached only when reading failed.
  EXPECT_TRUE(s) << doc << ": " << (s ? "" : s.error());
  return s ? *s : VersionSummaryFile{};
}

TEST(UpdateOfferSelection, NoticeBeatsEverything) {
  // check_type "N" gives a Notice even though a newer full version is present, and its notes come
  // out as plain text.
  auto s = summary(R"({"check_type":"N","release_notes":"<b>Maintenance</b>","full":{"version":"9"}})");
  auto offer = make_update_offer(s, "1.0.0");
  auto* n = std::get_if<UpdateOffer::Notice>(&offer.value);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->release_notes, "Maintenance");
  // "no" is not a notice value, so the newer full version is offered instead.
  auto no = make_update_offer(summary(R"({"check_type":"no","full":{"version":"9"}})"), "1.0.0");
  EXPECT_NE(no.full(), nullptr);
}

TEST(UpdateOfferSelection, FullUpdateSelection) {
  // An equal full version means the install is current.
  EXPECT_TRUE(std::holds_alternative<UpdateOffer::Current>(
      make_update_offer(summary(R"({"full":{"version":"1.0.0"}})"), "1.0.0").value));
  // The full version is trimmed. Without notes of its own the section takes the top-level notes.
  // With no file entries the offer is still Full, only without packages or links.
  auto bare = make_update_offer(summary(R"({"release_notes":"top","full":{"version":" 1.0.1 "}})"), "1.0.0");
  ASSERT_NE(bare.full(), nullptr);
  EXPECT_EQ(bare.full()->version, "1.0.1");
  EXPECT_EQ(bare.full()->release_notes, "top");
  EXPECT_TRUE(bare.full()->packages.empty());
  EXPECT_TRUE(bare.full()->links.empty());

  // force_update is true only when min_version parses and is newer than the installed version;
  // blank or unreadable values never force.
  for (auto [min, force] : {std::pair{"1.0.0", false}, {" ", false}, {"1.0.1", true}, {"abc", false}}) {
    auto o = make_update_offer(
        summary(std::string(R"({"full":{"version":"2","min_version":")") + min + "\"}}"), "1.0.0");
    ASSERT_NE(o.full(), nullptr);
    EXPECT_EQ(o.full()->force_update, force) << min;
  }

  // Of the four references only the first reaches packages and links. The hash is padded with
  // spaces and carries a prefix, so normalisation is exercised too.
  const std::string entry = R"({"full":{"version":"2.0.1","release_notes":"own","files":{"darwin-x64":{
      "key":["https://cdn.example/Q.dmg?sig=1","f/Q.zip","f/../Q.dmg","f/Q.DMG"],
      "hash":" sha256:)" + kDigits64 + R"( ","size":77,"sig":"SIG"}}}})";
  auto o = make_update_offer(summary(entry), "1.0.0");
  ASSERT_NE(o.full(), nullptr);
  EXPECT_EQ(o.full()->release_notes, "own");
  ASSERT_EQ(o.full()->packages.size(), 1u);
  // The package holds the hash rebuilt as "sha256:" plus the normalised lower-case digits,
  // followed by the signature and the size.
  EXPECT_EQ(o.full()->packages[0],
            (FullPackage{"https://cdn.example/Q.dmg?sig=1", "sha256:" + kDigits64, "SIG", 77}));
  // The package's URL is also listed as a link.
  EXPECT_EQ(o.full()->links, std::vector<std::string>{"https://cdn.example/Q.dmg?sig=1"});

  // Without a signature (or with a hash that is not a hash text) the link stays.
  for (std::string change : {std::string(R"("sig":" ")"), std::string(R"("hash":"short","sig":"S")")}) {
    std::string doc = R"({"full":{"version":"2","files":{"darwin-x64":{"key":["a/Q.dmg"],)" + change + "}}}}";
    auto o2 = make_update_offer(summary(doc), "1.0.0");
    ASSERT_NE(o2.full(), nullptr);
    EXPECT_TRUE(o2.full()->packages.empty()) << doc;
    EXPECT_EQ(o2.full()->links, std::vector<std::string>{"/download/a/Q.dmg"});
  }
}

TEST(UpdateOfferSelection, PatchSelection) {
  // Builds a summary with top-level notes and only a patch section.
  auto patch_doc = [](const std::string& base, const std::string& version, const std::string& files) {
    return R"({"release_notes":"top","patch":{"base":")" + base + R"(","version":")" + version +
           R"(","files":)" + files + "}}";
  };
  // "///" and "a\\b" are refused, so two patch files remain. Each gets " H " only trimmed: a patch
  // hash is not required to be hash text.
  const std::string files = R"({"darwin-x64":{"key":["f/p.zip","/f/x","///","a\\b"],"hash":" H "}})";
  // None of these bases yields a patch offer against 1.0.0, although "1.0" and "v1.0.0" parse
  // equal to it.
  for (const char* base : {"1.0", "v1.0.0", "1.0.1"}) {
    EXPECT_TRUE(std::holds_alternative<UpdateOffer::Current>(
        make_update_offer(summary(patch_doc(base, "1.0.1", files)), "1.0.0").value))
        << base;
  }
  // Base and version are trimmed before use, so this base is accepted.
  auto o = make_update_offer(summary(patch_doc(" 1.0.0 ", " 1.0.1 ", files)), "1.0.0");
  ASSERT_NE(o.patch(), nullptr);
  EXPECT_EQ(o.patch()->version, "1.0.1");
  EXPECT_EQ(o.patch()->release_notes, "top");
  EXPECT_EQ(o.patch()->files, (std::vector<PatchFile>{{"/download/f/p.zip", "H"}, {"/download/f/x", "H"}}));

  // A patch version equal to the installed one is not offered.
  EXPECT_TRUE(std::holds_alternative<UpdateOffer::Current>(
      make_update_offer(summary(patch_doc("1.0.0", "1.0.0", files)), "1.0.0").value));
  // The installed version is cut at its first hyphen: 1.0.3-p2 compares as 1.0.3.
  EXPECT_TRUE(std::holds_alternative<UpdateOffer::Current>(
      make_update_offer(summary(patch_doc("1.0.0", "1.0.3", files)), "1.0.3-p2").value));
  // 1.0.4 is newer than the cut 1.0.3, so this patch is offered.
  EXPECT_NE(make_update_offer(summary(patch_doc("1.0.0", "1.0.4", files)), "1.0.3-p2").patch(), nullptr);

  // A newer patch without an entry (or without a usable reference) for this platform is not
  // reported as a full update: nothing can be fetched or linked for it.
  for (std::string f : {std::string(R"({"linux-x64":{"key":["p.zip"]}})"),
                        std::string(R"({"darwin-x64":{"key":["///"]}})"), std::string("{}")}) {
    // None of these gives any offer, not even a full one.
    auto none = make_update_offer(summary(patch_doc("1.0.0", "1.0.1", f)), "1.0.0");
    EXPECT_TRUE(std::holds_alternative<UpdateOffer::Current>(none.value)) << f;
  }

  // A newer full update hides the patch.
  auto both = summary(R"({"full":{"version":"1.1"},"patch":{"base":"1.0.0","version":"1.0.1",
      "files":{"darwin-x64":{"key":["p.zip"]}}}})");
  // When both are newer, the full update wins.
  EXPECT_NE(make_update_offer(both, "1.0.0").full(), nullptr);
}

// --- status -----------------------------------------------------------------------------------

TEST(UpdateStatusJson, JsonPerOffer) {
  // The fields go in the order serialize_runtime_version prints them: base_version, patch_version,
  // display_version.
  RuntimeVersionRecord installed{"1.0.0", 0, "1.0.0"};
  // current_version comes from the record's display version, a Current status repeats it as
  // display_version, and an unknown download size serialises as null.
  EXPECT_EQ(serialize_update_status(update_status_for_offer(UpdateOffer{UpdateOffer::Current{}}, installed)),
            R"({"kind":"current","current_version":"1.0.0","display_version":"1.0.0","release_notes":"",)"
            R"("force_update":false,"notice":"","installable":false,"download_size":null,"manual_download":false})");
  // A Notice puts its text in release_notes and leaves display_version empty; the "notice" member
  // itself stays empty.
  EXPECT_EQ(serialize_update_status(update_status_for_offer(UpdateOffer{UpdateOffer::Notice{"Closed"}}, installed)),
            R"({"kind":"notice","current_version":"1.0.0","display_version":"","release_notes":"Closed",)"
            R"("force_update":false,"notice":"","installable":false,"download_size":null,"manual_download":false})");
  RuntimeVersionRecord patched{"1.0.0", 1, "1.0.3-p1"};
  // For this patch with one file, installable is false and manual_download is true;
  // current_version shows the display form "1.0.3-p1".
  auto p = update_status_for_offer(UpdateOffer{UpdateOffer::Patch{"1.0.4", "n", {{"/download/p", ""}}}}, patched);
  EXPECT_EQ(serialize_update_status(p),
            R"({"kind":"patch","current_version":"1.0.3-p1","display_version":"1.0.4","release_notes":"n",)"
            R"("force_update":false,"notice":"","installable":false,"download_size":null,"manual_download":true})");
  // For Full offers: installable whenever there is a package, manual_download whenever there is a
  // link, and download_size 512 in the two-package case. A package size of 0 reads as null.
  struct Case {
    std::vector<FullPackage> packages;
    std::vector<std::string> links;
    bool installable;
    std::optional<std::uint64_t> size;
    bool manual;
  } cases[] = {
      {{{"/d/a.dmg", "h", "s", 0}}, {"/d/a.dmg"}, true, std::nullopt, true},
      {{{"/d/a.dmg", "h", "s", 512}, {"/d/b.dmg", "h", "s", 9}}, {}, true, 512, false},
      {{}, {"/d/a.dmg"}, false, std::nullopt, true},
      {{}, {}, false, std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto s = update_status_for_offer(UpdateOffer{UpdateOffer::Full{"2.0", "notes", c.packages, c.links, true}}, installed);
    EXPECT_EQ(s.kind, "full");
    EXPECT_EQ(s.display_version, "2.0");
    EXPECT_TRUE(s.force_update);
    EXPECT_EQ(s.installable, c.installable);
    EXPECT_EQ(s.download_size, c.size);
    EXPECT_EQ(s.manual_download, c.manual);
  }
  // The runtime record serialises with patch_version as a bare number.
  EXPECT_EQ(serialize_runtime_version(installed), R"({"base_version":"1.0.0","patch_version":0,"display_version":"1.0.0"})");
}

// --- signed URLs ------------------------------------------------------------------------------

const std::string kKey = "0123456789abcdef0123456789abcdef";

// HMAC-SHA256 as the openssl command computes it, in lower-case hex.
std::string openssl_hmac(const std::string& key, const std::string& message) {
  std::string msg_file = "/tmp/qb-hmac-msg-" + std::to_string(::getpid());
  FILE* f = std::fopen(msg_file.c_str(), "wb");
  std::fwrite(message.data(), 1, message.size(), f);
  std::fclose(f);
  std::string cmd = "openssl dgst -sha256 -hmac '" + key + "' -r " + msg_file;
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[256] = {};
  std::string out = std::fgets(buf, sizeof buf, p) ? buf : "";
  ::pclose(p);
  std::remove(msg_file.c_str());
  return out.substr(0, 64);
}

// Returns the value after the first "name=" found anywhere in the URL, up to the next "&" or the
// end, and "" when absent. The names used here do not occur elsewhere in the URLs.
std::string query_value(const std::string& url, const std::string& name) {
  auto at = url.find(name + "=");
  if (at == std::string::npos) return "";
  auto end = url.find('&', at);
  // For "...?_t=100&_s=ab" and "_t", the value starts three characters after "_t=" begins, and its
  // length is end minus that start, so the result is "100".
  return url.substr(at + name.size() + 1, end == std::string::npos ? std::string::npos : end - at - name.size() - 1);
}

// update_url_at joins base and path, normalises the path as a URL parser would, then appends _t
// with the given time and _s with the first 16 hex digits of HMAC-SHA256 over "<normalised
// path>:<time>". Any path in the base is part of the signed path, as the "/mirror/x" case shows.
TEST(UpdateUrlSigner, SignsThePathAsSentAgainstOpenssl) {
  struct Case {
    std::string base;
    std::string path;
    std::string want_prefix;  // the URL before "?"
    std::string signed_path;
  } cases[] = {
      {"https://u.example", "/download/a.json", "https://u.example/download/a.json", "/download/a.json"},
      {"https://u.example//", "/x", "https://u.example/x", "/x"},
      {"https://u.example/mirror/", "x", "https://u.example/mirror/x", "/mirror/x"},
      {"https://u.example", "", "https://u.example/", "/"},
      {"https://u.example", "/a b.dmg", "https://u.example/a%20b.dmg", "/a%20b.dmg"},
      {"https://u.example", "/p?own=1&_t=5", "https://u.example/p", "/p"},
      // Bytes of the path percent-encode set, in upper-case hex; "^", "|" and "%" stay.
      {"https://u.example", "/a b \xC3\xA9{}.dmg", "https://u.example/a%20b%20%C3%A9%7B%7D.dmg",
       "/a%20b%20%C3%A9%7B%7D.dmg"},
      {"https://u.example", "/q\"<>`^|\x01\x7F.dmg", "https://u.example/q%22%3C%3E%60^|%01%7F.dmg",
       "/q%22%3C%3E%60^|%01%7F.dmg"},
      {"https://u.example", "/%c3%a9", "https://u.example/%c3%a9", "/%c3%a9"},
      // Dot segments resolved, also when written with %2e; a backslash separates like "/".
      {"https://u.example", "/x/./y/../z", "https://u.example/x/z", "/x/z"},
      {"https://u.example", "/x/%2E/y/%2e%2E/z", "https://u.example/x/z", "/x/z"},
      {"https://u.example", "/dir/..", "https://u.example/", "/"},
      {"https://u.example", "/dir/.", "https://u.example/dir/", "/dir/"},
      {"https://u.example", "/a\\b", "https://u.example/a/b", "/a/b"},
      // Tabs and line breaks are ignored, a fragment is dropped like a query.
      {"https://u.example", "/a\tb\n", "https://u.example/ab", "/ab"},
      {"https://u.example", "/a#frag", "https://u.example/a", "/a"},
  };
  for (const auto& c : cases) {
    auto url = update_url_at(c.base, c.path, kKey, 1700000000);
    ASSERT_TRUE(url) << c.path;
    // Everything before "?" must be the normalised URL; the path's own query and fragment are
    // gone, so the signature is the whole query.
    EXPECT_EQ(url->substr(0, url->find('?')), c.want_prefix);
    std::string query = url->substr(url->find('?') + 1);
    // The expected MAC covers the signed path, a colon and the decimal time.
    std::string mac = openssl_hmac(kKey, c.signed_path + ":1700000000");
    ASSERT_EQ(mac.size(), 64u);
    // Exactly two parameters, _t then _s.
    EXPECT_EQ(query, "_t=1700000000&_s=" + mac.substr(0, 16)) << c.path;
  }
  // A base that is not an http(s) URL, including an empty one, gives no URL.
  EXPECT_FALSE(update_url_at("not a url", "/x", kKey, 1));
  EXPECT_FALSE(update_url_at("", "/x", kKey, 1));
}

TEST(UpdateUrlSigner, FreshTimestampEachSecond) {
  auto a = update_url_at("https://u.example", "/x", kKey, 100);
  auto b = update_url_at("https://u.example", "/x", kKey, 101);
  ASSERT_TRUE(a && b);
  // The time is part of the MAC, so one second apart changes both _t and _s.
  EXPECT_NE(query_value(*a, "_t"), query_value(*b, "_t"));
  EXPECT_NE(query_value(*a, "_s"), query_value(*b, "_s"));
  // update_url signs with the current clock: a 16-digit lower-case hex signature and a time within
  // five seconds of now.
  auto now = update_url("https://u.example", "/x", kKey);
  ASSERT_TRUE(now);
  std::string s = query_value(*now, "_s");
  ASSERT_EQ(s.size(), 16u);
  for (char ch : s) EXPECT_TRUE((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f')) << s;
  long long t = std::stoll(query_value(*now, "_t"));
  EXPECT_NEAR(static_cast<double>(t), static_cast<double>(::time(nullptr)), 5.0);
}

TEST(UpdateClientSettings, TimeLimitsOfEachCaller) {
  using namespace std::chrono_literals;
  // The summary query has only a total timeout, while downloads get connect and read timeouts.
  auto s = UpdateClientLimits::summary();
  EXPECT_EQ(s.total_timeout, std::chrono::milliseconds(10s));
  EXPECT_FALSE(s.connect_timeout || s.read_timeout || s.tcp_keepalive);
  auto p = UpdateClientLimits::patch_download();
  EXPECT_EQ(p.connect_timeout, std::chrono::milliseconds(15s));
  EXPECT_EQ(p.read_timeout, std::chrono::milliseconds(20s));
  EXPECT_EQ(p.total_timeout, std::chrono::milliseconds(180s));
  // A full download has keepalive and no total timeout.
  auto f = UpdateClientLimits::full_download();
  EXPECT_EQ(f.connect_timeout, std::chrono::milliseconds(15s));
  EXPECT_EQ(f.read_timeout, std::chrono::milliseconds(30s));
  EXPECT_EQ(f.tcp_keepalive, std::chrono::seconds(15));
  EXPECT_FALSE(f.total_timeout);
  EXPECT_EQ(SummaryQueryOptions{}.size_limit, 262144u);
  EXPECT_EQ(update_user_agent(), "Quorbelin/1.0.0");
  // The retry delays double from 400 ms.
  auto delays = DownloadOptions{}.retry_delays;
  EXPECT_EQ(delays[0], std::chrono::milliseconds(400));
  EXPECT_EQ(delays[1], std::chrono::milliseconds(800));
  EXPECT_EQ(delays[2], std::chrono::milliseconds(1600));
  EXPECT_EQ(kPatchDownloadLimit, 67108864u);
  EXPECT_EQ(kFullDownloadLimit, 1073741824u);
}

// --- endpoints --------------------------------------------------------------------------------

TEST(UpdateEndpointsValue, BuiltInAndOverride) {
  // The built-in endpoints have one base URL, a 16-character message tag, a 64-character public
  // key text and no CA file.
  UpdateEndpoints e = built_in_update_endpoints();
  ASSERT_EQ(e.base_urls.size(), 1u);
  EXPECT_EQ(e.message_tag.size(), 16u);
  EXPECT_EQ(e.ed25519_public_key_hex.size(), 64u);
  EXPECT_FALSE(e.ca_file);
  UpdateEndpoints with_slashes;
  with_slashes.base_urls = {"https://a.example//", "http://b.example/p/"};
  // Trailing slashes are stripped from each base, while a path such as "/p" is kept.
  EXPECT_EQ(update_base_urls(with_slashes), (std::vector<std::string>{"https://a.example", "http://b.example/p"}));

  // The override sets base_urls, the CA file and the signing key; fields it omits keep their
  // built-in values, as bundle_secret shows.
  auto o = update_endpoints_from_json(R"({"base_urls":["http://127.0.0.1:1"],"ca_file":"/tmp/ca.pem",
      "url_signing_key":"abcdefghijabcdefghijabcdefghij12"})");
  ASSERT_TRUE(o) << o.error();
  EXPECT_EQ(o->base_urls, std::vector<std::string>{"http://127.0.0.1:1"});
  EXPECT_EQ(o->url_signing_key, "abcdefghijabcdefghijabcdefghij12");
  EXPECT_EQ(o->ca_file, std::filesystem::path("/tmp/ca.pem"));
  EXPECT_EQ(o->bundle_secret, e.bundle_secret);
  // Refused: a signing key that is too short, a message tag of the wrong length, a malformed
  // public key, an object without base_urls, and text that is not JSON.
  for (const char* bad : {R"({"base_urls":["x"],"url_signing_key":"short-secret-value"})",
                          R"({"base_urls":["x"],"message_tag":"too short"})",
                          R"({"base_urls":["x"],"ed25519_public_key":"zz"})", R"({})", "nonsense"}) {
    auto r = update_endpoints_from_json(bad);
    ASSERT_FALSE(r) << bad;
    // No error message may contain the text of the refused signing key.
    EXPECT_EQ(r.error().find("short-secret-value"), std::string::npos);
  }
}

}  // namespace
}  // namespace qb
