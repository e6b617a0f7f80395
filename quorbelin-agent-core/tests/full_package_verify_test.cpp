// Full-package verification: Ed25519 against the RFC 8032 test vectors, the agent's own check of
// a canonical S, the signed message's exact bytes, the expected-hash forms, signature text forms,
// a non-canonical S, damaged files and keys, and a FIFO or a link to a device planted at the
// package's path (refused at once, never waited on). Package signatures are made with OpenSSL from the RFC's first secret key, the key
// whose public half is the build's development default.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/async.hpp"
#include "common/digest.hpp"
#include "common/message.hpp"
#include "common/text.hpp"
#include "full_update/package_verify.hpp"

#include "support/test_files.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qb;
using namespace qb::test_support;

std::string unhex(std::string_view h) {
  std::string out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

struct Vector {
  const char* secret;
  const char* pub;
  const char* message;
  const char* signature;
};
// RFC 8032, section 7.1, tests 1 to 3.
const Vector kVectors[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
};

std::string sign(std::string_view secret_hex, std::string_view message) {
  std::string seed = unhex(secret_hex);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(seed.data()), 32),
      &EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EXPECT_EQ(EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()), 1);
  unsigned char sig[64];
  size_t len = sizeof sig;
  EXPECT_EQ(EVP_DigestSign(ctx.get(), sig, &len, reinterpret_cast<const unsigned char*>(message.data()), message.size()), 1);
  return hex_lower(std::string_view(reinterpret_cast<const char*>(sig), 64));
}

// S + L, little-endian: the same equation holds, the encoding is not canonical.
std::string add_order_to_s(const std::string& sig_hex) {
  static const std::array<int, 32> L = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                        0xa2, 0xde, 0xf9, 0xde, 0x14, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10};
  std::string sig = unhex(sig_hex);
  int carry = 0;
  for (int i = 0; i < 32; ++i) {
    int v = static_cast<unsigned char>(sig[32 + i]) + L[static_cast<std::size_t>(i)] + carry;
    sig[32 + static_cast<std::size_t>(i)] = static_cast<char>(v & 0xff);
    carry = v >> 8;
  }
  return hex_lower(sig);
}

const std::string kPub = kVectors[0].pub;
const std::string kTag = "quorbelin-full/1";
const std::string kPlatform = "darwin-x64";

TEST(Ed25519, Rfc8032Vectors) {
  for (const auto& v : kVectors) {
    auto key = decode_hex_exact<32>(v.pub);
    auto sig = decode_hex_exact<64>(v.signature);
    ASSERT_TRUE(key && sig);
    std::string msg = unhex(v.message);
    EXPECT_TRUE(ed25519_verify(*key, *sig, msg)) << v.pub;
    EXPECT_EQ(sign(v.secret, msg), v.signature);  // the vectors agree with the signer used below
    EXPECT_FALSE(ed25519_verify(*key, *sig, msg + "x"));
    auto flipped = *sig;
    flipped[5] ^= 1;
    EXPECT_FALSE(ed25519_verify(*key, flipped, msg));
    auto non_canonical = decode_hex_exact<64>(add_order_to_s(v.signature));
    ASSERT_TRUE(non_canonical);
    EXPECT_FALSE(ed25519_verify(*key, *non_canonical, msg));
  }
}

// The agent's own bound on S, apart from whatever the crypto library refuses by itself: values
// around L, and values that differ from L only in a middle byte, where a comparison that stops
// too early or looks from the wrong end goes astray.
TEST(Ed25519, CanonicalScalarIsBelowTheGroupOrder) {
  using Scalar = std::array<std::uint8_t, 32>;
  const Scalar order = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
                        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10};
  auto with = [&](std::initializer_list<std::pair<int, int>> bytes, Scalar base) {
    for (auto [i, v] : bytes) base[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v);
    return base;
  };
  Scalar zero{}, all_ones;
  all_ones.fill(0xff);
  struct Case {
    const char* what;
    Scalar s;
    bool canonical;
  };
  const Case cases[] = {
      {"0", zero, true},
      {"1", with({{0, 1}}, zero), true},
      {"L - 1", with({{0, 0xec}}, order), true},
      {"L", order, false},
      {"L + 1", with({{0, 0xee}}, order), false},
      {"L + 2^8", with({{1, 0xd4}}, order), false},
      {"L - 2^120 (byte 15 one lower)", with({{15, 0x13}}, order), true},
      {"L + 2^120 (byte 15 one higher)", with({{15, 0x15}}, order), false},
      {"L with a high byte of the middle zero run set", with({{30, 1}}, order), false},
      {"bytes below 15 above L's, byte 15 below it", with({{0, 0xff}, {1, 0xff}, {14, 0xff}, {15, 0x13}}, order),
       true},
      {"2^252", with({{31, 0x10}}, zero), true},
      {"2^253", with({{31, 0x20}}, zero), false},
      {"2^255 + 1", with({{0, 1}, {31, 0x80}}, zero), false},
      {"2^252 - 1", with({{31, 0x0f}}, all_ones), true},
      {"2^256 - 1", all_ones, false},
  };
  for (const auto& c : cases) EXPECT_EQ(ed25519_scalar_is_canonical(c.s), c.canonical) << c.what;
}

TEST(FullPackage, MessageBytes) {
  std::string m = full_package_message(kTag, kPlatform, "2.0.1", std::string(64, 'a'));
  EXPECT_EQ(m.size(), 100u);
  EXPECT_EQ(m, kTag + "\n1\ndarwin-x64\n2.0.1\n" + std::string(64, 'a'));
}

class FullPackageVerify : public ::testing::Test {
 protected:
  void SetUp() override {
    file = dir.path() / "Quorbelin-2.0.1-darwin-x64.dmg";
    content = std::string(3 * 1024 * 1024 + 17, 'q');  // several buffer reads
    for (std::size_t i = 0; i < content.size(); i += 4093) content[i] = static_cast<char>(i);
    write_file(file, content);
    hash = hex_lower(sha256(content));
    sig = sign(kVectors[0].secret, full_package_message(kTag, kPlatform, "2.0.1", hash));
  }
  Status check(const std::string& version, const std::optional<std::string>& expected, const std::string& s,
               const std::string& pub = kPub, const fs::path* path = nullptr) {
    return verify_full_package(path ? *path : file, kPlatform, version, expected, s, pub, kTag);
  }
  TempDir dir{"qb-full-verify"};
  fs::path file;
  std::string content, hash, sig;
};

TEST_F(FullPackageVerify, SignatureOverPlatformVersionAndHash) {
  EXPECT_TRUE(check("2.0.1", hash, sig).has_value());
  EXPECT_TRUE(check("2.0.1", std::nullopt, sig).has_value());
  for (std::string v : {"2.0.2", "2.0.1 ", " 2.0.1", "V2.0.1", "2.0"}) EXPECT_FALSE(check(v, hash, sig).has_value()) << v;
  EXPECT_FALSE(verify_full_package(file, "darwin-arm64", "2.0.1", hash, sig, kPub, kTag).has_value());
  EXPECT_FALSE(verify_full_package(file, kPlatform, "2.0.1", hash, sig, kPub, "quorbelin-full/2").has_value());
  // A version in other letter case.
  std::string sig_v = sign(kVectors[0].secret, full_package_message(kTag, kPlatform, "2.0.1-Beta", hash));
  EXPECT_TRUE(check("2.0.1-Beta", hash, sig_v).has_value());
  EXPECT_FALSE(check("2.0.1-beta", hash, sig_v).has_value());
}

TEST_F(FullPackageVerify, ExpectedHashForms) {
  std::string upper = hash;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (std::string h : {hash, upper, "  " + hash + "\n", "sha256:" + hash, "SHA256:" + upper, "sha256:sha256:" + hash})
    EXPECT_TRUE(check("2.0.1", h, sig).has_value()) << h;
  for (std::string h : {hash.substr(1), hash + "a", "Sha256:" + hash, std::string(), hex_lower(sha256("other"))})
    EXPECT_FALSE(check("2.0.1", h, sig).has_value()) << h;
}

TEST_F(FullPackageVerify, SignatureTextForms) {
  std::string upper = sig;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (std::string s : {sig, upper, "  " + sig + "  ", sig + "\n", "\t" + sig + "\r\n"})
    EXPECT_TRUE(check("2.0.1", hash, s).has_value()) << s;
  std::string bad_char = sig;
  bad_char[10] = 'g';
  for (std::string s : {sig.substr(1), sig + "0", bad_char, std::string(), add_order_to_s(sig)})
    EXPECT_FALSE(check("2.0.1", hash, s).has_value()) << s;
}

TEST_F(FullPackageVerify, DamagedFilesAndKeys) {
  const std::string invalid = message_error("agent.update.invalidPackage");
  std::string changed = content;
  changed[1000] ^= 1;
  write_file(file, changed);
  auto r = check("2.0.1", std::nullopt, sig);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), invalid);
  EXPECT_FALSE(check("2.0.1", hash, sig).has_value());
  write_file(file, content);

  fs::path missing = dir.path() / "missing.dmg";
  EXPECT_FALSE(check("2.0.1", std::nullopt, sig, kPub, &missing).has_value());
  fs::path folder = dir.path();
  EXPECT_FALSE(check("2.0.1", std::nullopt, sig, kPub, &folder).has_value());
  // A public key that is not a point of the curve, one of the wrong length, and another key.
  std::string not_a_point = "02" + std::string(62, '0');
  for (std::string k : {not_a_point, kPub.substr(2), std::string(kVectors[1].pub)})
    EXPECT_FALSE(check("2.0.1", hash, sig, k).has_value()) << k;

  // An empty file is hashed like any other and judged by its signature.
  fs::path empty = dir.path() / "empty.dmg";
  write_file(empty, "");
  std::string empty_hash = hex_lower(sha256(""));
  std::string empty_sig = sign(kVectors[0].secret, full_package_message(kTag, kPlatform, "2.0.1", empty_hash));
  EXPECT_TRUE(check("2.0.1", empty_hash, empty_sig, kPub, &empty).has_value());
  EXPECT_FALSE(check("2.0.1", empty_hash, sig, kPub, &empty).has_value());
}

// A FIFO (no writer ever comes) and a link to /dev/zero (a read that never ends) at the package's
// path: the check fails at once with the usual key. Each check runs on a thread of its own under
// a watchdog, so that a check that waits fails this test instead of hanging the suite; the FIFO
// is then released by opening its other end.
TEST_F(FullPackageVerify, FifoOrLinkToADeviceFailsAtOnce) {
  const fs::path fifo = dir.path() / "fifo.dmg";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path zero = dir.path() / "zero.dmg";
  fs::create_symlink("/dev/zero", zero);
  const fs::path good_link = dir.path() / "link.dmg";
  fs::create_symlink(file, good_link);  // even a link to the genuine package is not followed
  for (const fs::path& planted : {fifo, zero, good_link}) {
    auto result = std::make_shared<std::promise<Status>>();
    std::future<Status> done = result->get_future();
    std::thread worker([result, planted, s = sig, h = hash] {
      result->set_value(verify_full_package(planted, kPlatform, "2.0.1", h, s, kPub, kTag));
    });
    if (done.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
      ADD_FAILURE() << planted << ": the check is still waiting";
      int other_end = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (other_end >= 0) ::close(other_end);
      if (planted == fifo) {
        worker.join();
      } else {
        worker.detach();  // reads /dev/zero for as long as this program lives
      }
      continue;
    }
    worker.join();
    Status r = done.get();
    ASSERT_FALSE(r.has_value()) << planted;
    EXPECT_EQ(r.error(), message_error("agent.update.invalidPackage")) << planted;
  }
  EXPECT_TRUE(check("2.0.1", hash, sig).has_value()) << "the genuine package itself still passes";
}

TEST_F(FullPackageVerify, RunsOnTheBlockingPool) {
  AsyncRuntime rt(1);
  auto ok = rt.block_on(validate_full_package(file, kPlatform, "2.0.1", sig, hash, kPub, kTag));
  EXPECT_TRUE(ok.has_value());
  auto bad = rt.block_on(validate_full_package(file, kPlatform, "2.0.2", sig, std::nullopt, kPub, kTag));
  EXPECT_FALSE(bad.has_value());
}

}  // namespace
