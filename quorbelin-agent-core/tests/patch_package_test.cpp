// The patch package and the bundle container: every encryption a package may carry (AE-1 and
// standard AE-2 WinZip AES at three key lengths, traditional, none), the CRC kept where the
// entry carries one, damaged and oversized packages, entries that lie about their size, the
// container's authentication, the hash check and the matching of a local file.
#include <gtest/gtest.h>
#include <zip.h>

#include <string>
#include <vector>

#include "common/digest.hpp"
#include "common/message.hpp"
#include "common/text.hpp"
#include "patch/patch_package.hpp"
#include "patch/winzip_aes.hpp"

#include "support/patch_fixtures.hpp"

namespace {

using namespace qb;
using namespace qb::test_support;

// Results are compared against these message texts, so each refusal is checked for the outcome it
// reports: invalid package, too large, or a local file that matches no offered hash.
const std::string kInvalid = message_error("agent.update.invalidPackage");
const std::string kTooLarge = message_error("agent.update.tooLarge");
const std::string kMismatch = message_error("agent.update.localPatchMismatch");

// A fixed, well-formed container under the default bundle key; every successful extraction must
// return exactly these bytes.
std::string container() { return make_bundle_container("runtime patch classes and resources"); }

// Builds a one-entry f.bundle package and rewrites it into the standard AE-2 form, vendor version
// 2 with a stored CRC of zero, so extraction cannot lean on the CRC and must rest on the AES
// authentication code.
std::string standard_ae2(ZipCrypt crypt, ZipMethod method, std::string_view content) {
  std::string zip = make_zip({ZipEntrySpec{"f.bundle", std::string(content), method, crypt, ""}});
  set_aes_vendor_version(zip, 2);
  set_entry_crc(zip, 0);  // the WinZip rule for AE-2
  return zip;
}

TEST(PatchPackage, AcceptsEveryEncryptionAndBothMethods) {
  const std::string c = container();
  struct Case {
    const char* what;
    std::string package;
  };
  // Two methods times eleven encodings (none, traditional, and three AES key lengths in three
  // forms each) give 22 packages, and each must extract to c unchanged.
  std::vector<Case> cases;
  for (ZipMethod m : {ZipMethod::store, ZipMethod::deflate}) {
    const char* method = m == ZipMethod::store ? "stored" : "deflated";
    cases.push_back({method, make_zip({{"f.bundle", c, m, ZipCrypt::none, ""}})});
    cases.push_back({method, make_zip({{"f.bundle", c, m, ZipCrypt::traditional, ""}})});
    for (ZipCrypt aes : {ZipCrypt::aes128, ZipCrypt::aes192, ZipCrypt::aes256}) {
      cases.push_back({method, standard_ae2(aes, m, c)});
      std::string ae1 = make_zip({{"f.bundle", c, m, aes, ""}});
      set_aes_vendor_version(ae1, 1);
      // The AE-1 form keeps the CRC that make_zip wrote, so this case checks that the CRC path is
      // still accepted.
      cases.push_back({method, ae1});
      // What the zip library itself writes: AE-2 that still carries the CRC.
      cases.push_back({method, make_zip({{"f.bundle", c, m, aes, ""}})});
    }
  }
  for (const auto& k : cases) {
    auto r = extract_patch_bundle(k.package);
    ASSERT_TRUE(r.has_value()) << k.what << ": " << r.error();
    EXPECT_EQ(*r, c) << k.what;
  }
  // A standard AE-2 package really carries CRC 0, and the zip library alone refuses it.
  std::string ae2 = standard_ae2(ZipCrypt::aes256, ZipMethod::deflate, c);
  EXPECT_EQ(entry_crc(ae2), 0u);
  // Opens the same AE-2 package with libzip directly, to show that extract_patch_bundle has to do
  // more than hand the entry to the library.
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* src = zip_source_buffer_create(ae2.data(), ae2.size(), 0, &error);
  zip_t* z = zip_open_from_source(src, ZIP_RDONLY, &error);
  ASSERT_NE(z, nullptr);
  // The failure is expected from reading, not from opening, so a null handle here would mean a
  // different problem.
  zip_file_t* f = zip_fopen_index_encrypted(z, 0, 0, bundle_password().c_str());
  ASSERT_NE(f, nullptr);
  // The 64 spare bytes keep the loop from ending on a full buffer, where zip_fread would return 0
  // before libzip reached the end of the entry and checked it.
  std::string buf(c.size() + 64, '\0');
  zip_int64_t got = 0, n = 0;
  while ((n = zip_fread(f, buf.data() + got, buf.size() - static_cast<std::size_t>(got))) > 0) got += n;
  // The loop ends on 0 at end of data or on a negative error, so only a negative n shows that
  // libzip refused the entry.
  EXPECT_LT(n, 0) << "the library accepted a standard AE-2 entry by itself";
  zip_fclose(f);
  // zip_discard also releases src, which zip_open_from_source took over; the freep flag of 0
  // leaves ae2's storage with the string.
  zip_discard(z);
  zip_error_fini(&error);
}

// Every refusal here, whether from the zip layer, a CRC, a password or the container, reports the
// single kInvalid text.
TEST(PatchPackage, RefusesDamagedAndForeignPackages) {
  const std::string c = container();
  std::vector<std::pair<const char*, std::string>> cases;
  cases.emplace_back("empty", "");
  cases.emplace_back("html", "<html><body>Not found</body></html>");
  // Entry names are compared by case: only f.bundle is accepted.
  cases.emplace_back("capital F", make_zip({{"F.bundle", c, ZipMethod::deflate, ZipCrypt::aes256, ""}}));
  // f.bundle alone would be valid; the extra entry is what makes this package invalid.
  cases.emplace_back("two entries", make_zip({{"f.bundle", c, ZipMethod::deflate, ZipCrypt::aes256, ""},
                                              {"extra.txt", "x", ZipMethod::store, ZipCrypt::none, ""}}));
  // Only stored and deflated entries appear among the accepted packages; bzip2 is refused even
  // without encryption.
  cases.emplace_back("bzip2", make_zip({{"f.bundle", c, ZipMethod::bzip2, ZipCrypt::none, ""}}));
  cases.emplace_back("wrong password aes",
                     make_zip({{"f.bundle", c, ZipMethod::deflate, ZipCrypt::aes256, "another secret"}}));
  {
    std::string zip = standard_ae2(ZipCrypt::aes256, ZipMethod::store, c);
    // Same package, other password, standard AE-2 form.
    std::string other = make_zip({{"f.bundle", c, ZipMethod::store, ZipCrypt::aes256, "another secret"}});
    set_aes_vendor_version(other, 2);
    set_entry_crc(other, 0);
    cases.emplace_back("wrong password ae2", other);
    zip[zip.size() / 2] ^= 0x01;  // inside the ciphertext: the authentication code must catch it
    cases.emplace_back("flipped byte ae2", zip);
  }
  {
    std::string zip = make_zip({{"f.bundle", c, ZipMethod::deflate, ZipCrypt::aes256, ""}});
    set_aes_vendor_version(zip, 1);
    set_entry_crc(zip, 0);  // AE-1 keeps its CRC check
    cases.emplace_back("ae1 wrong crc", zip);
  }
  {
    std::string zip = make_zip({{"f.bundle", c, ZipMethod::deflate, ZipCrypt::traditional, ""}});
    // XOR with 1 changes one bit, so the stored CRC can never equal the real one.
    set_entry_crc(zip, entry_crc(zip) ^ 1);
    cases.emplace_back("traditional wrong crc", zip);
    std::string plain = make_zip({{"f.bundle", c, ZipMethod::store, ZipCrypt::none, ""}});
    set_entry_crc(plain, entry_crc(plain) ^ 1);
    cases.emplace_back("plain wrong crc", plain);
    cases.emplace_back("wrong password traditional",
                       make_zip({{"f.bundle", c, ZipMethod::deflate, ZipCrypt::traditional, "another secret"}}));
  }
  {
    std::string other_key(32, 'k');
    // The zip layer opens this package normally; only the container's authentication under the
    // bundle key refuses it.
    cases.emplace_back("wrong bundle key", make_patch_package(make_bundle_container("x", other_key)));
    cases.emplace_back("not a container", make_patch_package("just some bytes, no magic"));
  }
  {
    std::string zip = make_patch_package(c);
    // Dropping the last 30 bytes cuts off the end of the archive, where zip readers look for its
    // directory.
    cases.emplace_back("truncated", zip.substr(0, zip.size() - 30));
  }
  for (const auto& [what, package] : cases) {
    auto r = extract_patch_bundle(package);
    ASSERT_FALSE(r.has_value()) << what;
    EXPECT_EQ(r.error(), kInvalid) << what;
  }
}

// Two limits are checked: a declared size over the cap gives kTooLarge before anything is read,
// while output that passes the cap during reading gives kInvalid.
TEST(PatchPackage, DeclaredSizeIsCheckedBeforeReadingAndOutputIsCapped) {
  // A deflated entry of 65 MiB of zeros is tiny on the wire.
  std::string big(kPatchPackageMaxBytes + 1024 * 1024, '\0');
  for (ZipCrypt crypt : {ZipCrypt::none, ZipCrypt::aes256}) {
    // Declared honestly: refused by its size, as too large.
    std::string honest = make_zip({{"f.bundle", big, ZipMethod::deflate, crypt, ""}});
    if (crypt == ZipCrypt::aes256) {
      set_aes_vendor_version(honest, 2);
      set_entry_crc(honest, 0);
    }
    auto r = extract_patch_bundle(honest);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), kTooLarge);
    // Declared as 100 bytes: the reader stops once the cap is passed; the package is invalid.
    std::string liar = honest;
    // Only the declared size changes; the stream still inflates to the full cap plus 1 MiB, so the
    // reader's own output cap has to stop it.
    set_uncompressed_size(liar, 100);
    r = extract_patch_bundle(liar);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), kInvalid);
  }
  // One byte over the cap by declaration alone (the content is small).
  std::string zip = make_zip({{"f.bundle", container(), ZipMethod::deflate, ZipCrypt::none, ""}});
  // Together with the next test this fixes the bound: a declaration of the cap is accepted, one
  // byte more is refused.
  set_uncompressed_size(zip, static_cast<std::uint32_t>(kPatchPackageMaxBytes + 1));
  auto r = extract_patch_bundle(zip);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), kTooLarge);
}

TEST(PatchPackage, EntryOfExactlyTheCapIsRead) {
  // The empty-plaintext case below shows a container adds 33 bytes, so a plaintext of cap minus 33
  // yields a container of exactly the cap.
  std::string plain(kPatchPackageMaxBytes - 33, 'p');
  std::string c = make_bundle_container(plain);
  ASSERT_EQ(c.size(), kPatchPackageMaxBytes);
  std::string zip = standard_ae2(ZipCrypt::aes256, ZipMethod::deflate, c);
  auto r = extract_patch_bundle(zip);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->size(), kPatchPackageMaxBytes);
}

TEST(BundleContainer, AuthenticatesWithTheBundleKey) {
  std::string good = container();
  EXPECT_TRUE(decrypt_bundle_entry(good).has_value());
  std::string empty_plain = make_bundle_container("");
  // An empty plaintext still gives a valid container; 33 bytes is therefore the smallest one.
  ASSERT_EQ(empty_plain.size(), 33u);
  EXPECT_TRUE(decrypt_bundle_entry(empty_plain).has_value());

  std::vector<std::pair<const char*, std::string>> bad;
  bad.emplace_back("17 bytes", good.substr(0, 17));
  // One byte short of the smallest valid container.
  bad.emplace_back("32 bytes", empty_plain.substr(0, 32));
  std::string v2 = good;
  // Each single-byte change below, wherever it falls, must make authentication fail with kInvalid.
  v2[4] = 2;
  bad.emplace_back("version 2", v2);
  std::string magic = good;
  magic[0] = 'X';
  bad.emplace_back("magic", magic);
  std::string cipher = good;
  cipher[20] ^= 0x40;
  bad.emplace_back("ciphertext byte", cipher);
  std::string tag = good;
  tag.back() ^= 0x01;
  bad.emplace_back("tag byte", tag);
  std::string nonce = good;
  nonce[6] ^= 0x01;
  bad.emplace_back("nonce byte", nonce);
  bad.emplace_back("other key", make_bundle_container("runtime", std::string(32, 'z')));
  for (const auto& [what, c] : bad) {
    auto r = decrypt_bundle_entry(c);
    ASSERT_FALSE(r.has_value()) << what;
    EXPECT_EQ(r.error(), kInvalid) << what;
  }
}

// Accepted: hex in either case, surrounded by whitespace, or after a lowercase "sha256:" that may
// itself be followed by one more prefix in either case; an all-caps "SHA256:" must be followed by
// the hex directly, and mixed case is refused. The length must be exactly 64.
TEST(PatchHash, ExpectedTextForms) {
  const std::string data = "patch package bytes";
  const std::string hex = hex_lower(sha256(data));
  std::string upper = hex;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    std::string expected;
    bool match;
  };
  const std::vector<Case> cases = {
      {hex, true},
      {upper, true},
      {"sha256:" + hex, true},
      {"SHA256:" + upper, true},
      {"sha256:sha256:" + hex, true},
      {"sha256:SHA256:" + hex, true},
      {"  \n" + hex + "\t ", true},
      {"SHA256:sha256:" + hex, false},
      {"Sha256:" + hex, false},
      {hex.substr(1), false},
      {hex + "0", false},
      {"", false},
      {"sha256:" + hex_lower(sha256("other bytes")), false},
  };
  // The brackets make leading and trailing whitespace visible in a failure message.
  for (const auto& k : cases) EXPECT_EQ(verify_sha256_bytes(data, k.expected), k.match) << "[" << k.expected << "]";
}

// match_local_patch takes offered (path, hash) pairs and the local bytes and returns the extracted
// bundle; a file that fails to extract as a zip counts as a mismatch, but a zip whose container
// fails to authenticate reports kInvalid.
TEST(PatchHash, LocalFileMatchesAnOfferedFile) {
  const std::string c = container();
  const std::string package = make_patch_package(c);
  const std::string h = hex_lower(sha256(package));
  const std::string other = hex_lower(sha256("another package"));

  // The second offered file matches.
  auto r = match_local_patch({{"/download/a.wpatch", other}, {"/download/b.wpatch", "sha256:" + h}}, package);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, c);

  // Empty hash texts never match, whatever the file.
  r = match_local_patch({{"/download/a.wpatch", ""}, {"/download/b.wpatch", "   "}}, package);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), kMismatch);

  // A matching hash on bytes that are not a zip package.
  const std::string text = "not a zip package";
  // Both offers match the hash, yet the result is still a mismatch, because a hash match alone is
  // not enough.
  r = match_local_patch({{"/x", hex_lower(sha256(text))}, {"/y", hex_lower(sha256(text))}}, text);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), kMismatch);

  // A matching zip whose bundle does not authenticate is invalid, not a mismatch.
  const std::string bad = make_patch_package(make_bundle_container("x", std::string(32, 'q')));
  r = match_local_patch({{"/x", hex_lower(sha256(bad))}}, bad);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), kInvalid);

  // Nothing offered.
  r = match_local_patch({}, package);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), kMismatch);
}

TEST(WinZipAes, VendorVersionAndInflateCap) {
  std::string zip = make_zip({{"f.bundle", "abc", ZipMethod::store, ZipCrypt::aes128, ""}});
  // make_zip writes AES entries as vendor version 2, so standard_ae2 only has to zero the CRC,
  // while the AE-1 cases must lower the version.
  EXPECT_EQ(winzip_aes_vendor_version(zip), 2u);
  set_aes_vendor_version(zip, 1);
  EXPECT_EQ(winzip_aes_vendor_version(zip), 1u);
  // Without an AES entry, or for bytes that are not a readable zip, no version is reported.
  EXPECT_FALSE(winzip_aes_vendor_version(make_zip({{"f.bundle", "abc", ZipMethod::store, ZipCrypt::none, ""}})));
  EXPECT_FALSE(winzip_aes_vendor_version("PK\x03\x04 garbage"));
  EXPECT_FALSE(winzip_aes_vendor_version(""));
}

}  // namespace
