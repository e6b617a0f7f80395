// The binding file, the built-in scrambled values and the bundle key line. Digests and
// signatures are checked against the openssl command-line program, an independent computation.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <shared_tags.hpp>

#include "common/text.hpp"
#include "instances/binding.hpp"
#include "instances/embedded_values.hpp"

#include "support/test_files.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qb;
using qb::test_support::TempDir;
using qb::test_support::read_file;
using qb::test_support::write_file;

// Reads two hex digits at a time, so an odd trailing digit is dropped; std::stoi throws on a pair
// that is not hex.
std::string from_hex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Runs `openssl dgst -sha256 [extra] <file holding data>` and returns the hex digest.
std::string openssl_digest(const std::string& data, const std::string& extra = "") {
  TempDir dir;
  const fs::path input = dir.path() / "input";
  // The temporary stream is flushed and closed at the end of this statement, so openssl reads the
  // complete data.
  std::ofstream(input, std::ios::binary) << data;
  std::string cmd = "openssl dgst -sha256 " + extra + " '" + input.string() + "'";
  FILE* pipe = popen(cmd.c_str(), "r");
  if (!pipe) return "popen failed";
  std::string out;
  char buf[256];
  while (fgets(buf, sizeof buf, pipe)) out += buf;
  pclose(pipe);
  // Output ends in "= " followed by the digest, with or without -hmac; rfind takes the last one,
  // so an "= " inside the echoed path does not matter.
  auto eq = out.rfind("= ");
  // Errors come back as text instead of throwing, so the callers' 64-character length checks fail
  // and show that text.
  if (eq == std::string::npos) return "unexpected openssl output: " + out;
  std::string hex = out.substr(eq + 2);
  while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r')) hex.pop_back();
  return hex;
}

// The 48 characters are well above the 32-byte minimum the binding requires.
const std::string kToken = "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789abcdefghijkl";  // 48

TEST(BindingFile, InstanceIdsAndTokensAcceptedOrRefused) {
  struct Case {
    std::string id;
    bool ok;
  };
  // Accepted ids are 1 to 64 characters of letters, digits, '-' and '_', and start with a letter
  // or digit; space, non-ASCII, '/' and '.' are refused.
  const Case cases[] = {
      {"QB-1", true},          {"a", true},           {"a_b-c", true},
      {std::string(64, 'x'), true}, {"", false},      {"-QB", false},
      {"_a", false},           {std::string(65, 'x'), false}, {"QB 1", false},
      {"QB-\xC3\xA9", false},  {"QB/1", false},       {"QB.1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    TempDir dir;
    const fs::path data = dir.path() / "inst";
    auto r = write_agent_binding(data, c.id, kToken);
    EXPECT_EQ(r.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(r.error().text(), "Invalid Runtime instance id");
      EXPECT_TRUE(r.error().invalid_input());
      // A refused id must leave nothing behind, not even the data folder.
      EXPECT_FALSE(fs::exists(data));
    }
  }

  TempDir dir;
  auto short_token = write_agent_binding(dir.path() / "a", "QB-1", std::string(31, 't'));
  ASSERT_FALSE(short_token.has_value());
  EXPECT_EQ(short_token.error().text(), "Runtime access token must contain at least 32 characters");
  EXPECT_FALSE(fs::exists(dir.path() / "a"));  // refused before the folder is created
  // Bytes are counted, not characters: 16 two-byte letters make 32 bytes.
  std::string wide;
  for (int i = 0; i < 16; ++i) wide += "\xC3\xA9";
  EXPECT_TRUE(write_agent_binding(dir.path() / "b", "QB-1", wide).has_value());
  EXPECT_TRUE(write_agent_binding(dir.path() / "c", "QB-1", std::string(32, 't')).has_value());
}

TEST(BindingFile, ExactLayoutAndIndependentSignature) {
  TempDir dir;
  const fs::path data = dir.path() / "agent" / "QB-1";
  auto r = write_agent_binding(data, "QB-1", kToken);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(*r, data / ".quorbelin-agent-binding.json");

  // The file records the token's SHA-256 hex digest and never the token.
  const std::string token_sha = openssl_digest(kToken);
  ASSERT_EQ(token_sha.size(), 64u) << token_sha;
  // Signed message: tag, format version 1, id and token digest joined by newlines; the size check
  // below counts 31 bytes of tag, "\n1\n" as 3, "QB-1" as 4, one newline and 64 hex digits.
  const std::string message = std::string(tags::kBindingTag) + "\n1\nQB-1\n" + token_sha;
  ASSERT_EQ(message.size(), 31u + 3 + 4 + 1 + 64);
  // The signature is HMAC-SHA256 keyed with the token itself, so only a token holder can produce
  // it.
  const std::string signature = openssl_digest(message, "-hmac " + kToken);
  ASSERT_EQ(signature.size(), 64u) << signature;

  const std::string content = read_file(*r);
  // The exact text, including two-space indentation and no trailing newline, is compared, so any
  // change to the layout must change this expectation.
  EXPECT_EQ(content, "{\n  \"version\": 1,\n  \"instance_id\": \"QB-1\",\n  \"token_sha256\": \"" +
                         token_sha + "\",\n  \"signature\": \"" + signature + "\"\n}");
  struct stat st {};
  ASSERT_EQ(stat(r->c_str(), &st), 0);
  // The file must be readable and writable only by its owner.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Another token changes digest and signature; another id changes only id and signature.
  const std::string other_token = kToken.substr(0, 40) + "ZZZZZZZZ";
  ASSERT_TRUE(write_agent_binding(data, "QB-1", other_token).has_value());
  const std::string with_other_token = read_file(*r);
  // A new token changes the digest, so the old digest must be gone.
  EXPECT_EQ(with_other_token.find(token_sha), std::string::npos);
  EXPECT_EQ(with_other_token.find(signature), std::string::npos);

  ASSERT_TRUE(write_agent_binding(data, "QB-22", kToken).has_value());
  const std::string with_other_id = read_file(*r);
  // Only the id and the signature change; the token digest stays byte for byte.
  EXPECT_NE(with_other_id.find("\"token_sha256\": \"" + token_sha + "\""), std::string::npos);
  EXPECT_NE(with_other_id.find("\"instance_id\": \"QB-22\""), std::string::npos);
  EXPECT_EQ(with_other_id.find(signature), std::string::npos);
}

TEST(BindingFile, SymbolicLinksRefused) {
  TempDir dir;
  const fs::path real = dir.path() / "real";
  fs::create_directories(real);

  // The data folder itself is a link.
  fs::create_directory_symlink(real, dir.path() / "linked");
  auto linked = write_agent_binding(dir.path() / "linked", "QB-1", kToken);
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(linked.error().text(), "Runtime data directory cannot be a symbolic link");

  // The binding path is a dangling link, then a link to an existing file: both refused and
  // left untouched.
  const fs::path file = real / ".quorbelin-agent-binding.json";
  // The link points at a path that does not exist; following it would create "nowhere", which is
  // checked below.
  fs::create_symlink(dir.path() / "nowhere", file);
  auto dangling = write_agent_binding(real, "QB-1", kToken);
  ASSERT_FALSE(dangling.has_value());
  EXPECT_EQ(dangling.error().text(), "Runtime binding file cannot be a symbolic link");
  EXPECT_TRUE(fs::is_symlink(file));
  EXPECT_FALSE(fs::exists(dir.path() / "nowhere"));

  fs::remove(file);
  std::ofstream(dir.path() / "target") << "keep";
  fs::create_symlink(dir.path() / "target", file);
  EXPECT_FALSE(write_agent_binding(real, "QB-1", kToken).has_value());
  // The link's target keeps its content, so nothing was written through the link.
  EXPECT_EQ(read_file(dir.path() / "target"), "keep");

  // An existing regular file is replaced.
  fs::remove(file);
  std::ofstream(file) << "old";
  ASSERT_TRUE(write_agent_binding(real, "QB-1", kToken).has_value());
  // rfind with position 0 tests whether the file starts with the expected opening.
  EXPECT_EQ(read_file(file).rfind("{\n  \"version\": 1,", 0), 0u);
}

// Scrambles the way the build-time tool does, for hand-made values.
std::vector<std::uint8_t> scramble(const std::vector<std::uint8_t>& plain, std::uint8_t seed,
                                   unsigned m, unsigned k, unsigned c) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < plain.size(); ++i)
    out.push_back(static_cast<std::uint8_t>(((plain[i] + seed % k + i % c) & 0xFF) ^ ((seed + m * i) & 0xFF)));
  return out;
}

TEST(EmbeddedValues, UnscramblingRestoresCharactersUpToU00FF) {
  const std::vector<std::uint8_t> plain = {'c', 'a', 'f', 0xE9, 0x00, 0xFF};
  // Seeds 0 and 255 cover both ends of the byte range; with 255, seed % k is 8.
  for (std::uint8_t seed : {0, 1, 200, 255}) {
    auto stored = scramble(plain, seed, 37, 13, 7);
    ScrambledValue v{stored.data(), stored.size(), seed};
    // Each stored byte is one character from U+0000 to U+00FF, returned as UTF-8: 0xE9 becomes C3
    // A9, 0xFF becomes C3 BF, and 0x00 is kept, giving 8 bytes.
    EXPECT_EQ(unscramble_embedded_bytes(v, 37, 13, 7), std::string("caf\xC3\xA9\x00\xC3\xBF", 8));
  }
  ScrambledValue empty{nullptr, 0, 9};
  // A null pointer with size zero gives an empty string.
  EXPECT_EQ(unscramble_embedded_bytes(empty), "");

  // The bundle key covers the two UTF-8 bytes of U+00E9.
  auto stored = scramble({'c', 'a', 'f', 0xE9}, 77, 37, 13, 7);
  std::string secret = unscramble_embedded_bytes({stored.data(), stored.size(), 77}, 37, 13, 7);
  // The bundle key is SHA-256 over the bundle key tag followed by the UTF-8 secret.
  EXPECT_EQ(hex_lower(derive_bundle_key_from(secret)),
            openssl_digest(std::string(tags::kBundleKeyTag) + "caf\xC3\xA9"));
}

TEST(EmbeddedValues, BuiltInValuesMatchTheBuildSettings) {
  // Each built-in value, once unscrambled, must equal the plain bytes given to the test as hex.
  EXPECT_EQ(unscramble_embedded_bytes(embedded::bundle_secret), from_hex(QB_TEST_BUNDLE_SECRET_HEX));
  EXPECT_EQ(unscramble_embedded_bytes(embedded::update_base_url), from_hex(QB_TEST_UPDATE_BASE_URL_HEX));
  EXPECT_EQ(unscramble_embedded_bytes(embedded::url_signing_key), from_hex(QB_TEST_URL_SIGNING_KEY_HEX));
  // Scrambled means the stored bytes are not the plain text.
  const std::string secret = from_hex(QB_TEST_BUNDLE_SECRET_HEX);
  // The raw stored bytes are compared as they are, without unscrambling.
  EXPECT_NE(std::string(reinterpret_cast<const char*>(embedded::bundle_secret.bytes),
                        embedded::bundle_secret.size),
            secret);
}

TEST(EmbeddedValues, KeyLineCarriesTheDerivedBundleKey) {
  const std::string line = runtime_key_line();
  // Line length: 10 for "KAVOKEY 1 ", 64 hex digits and the newline make 75.
  ASSERT_EQ(line.size(), 75u);
  EXPECT_EQ(line.substr(0, 10), "KAVOKEY 1 ");
  EXPECT_EQ(line.back(), '\n');
  EXPECT_TRUE(std::regex_match(line.substr(10, 64), std::regex("[0-9a-f]{64}")));
  // The hex key in the line must match a digest computed independently by openssl.
  EXPECT_EQ(line.substr(10, 64),
            openssl_digest(std::string(tags::kBundleKeyTag) + from_hex(QB_TEST_BUNDLE_SECRET_HEX)));
}

}  // namespace
