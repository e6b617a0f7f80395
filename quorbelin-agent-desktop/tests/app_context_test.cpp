// The application context: the embedded interface served by its rules, the policy with the
// script's hash, and the default icon.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <regex>

#include "main/app_context.hpp"

namespace qb::desktop {
namespace {

// Builds a policy hash source: the SHA-256 digest base64-encoded inside 'sha256-…'; the 32-byte
// digest encodes to 44 characters, so the full text is 53 characters.
std::string sha256_source(const std::string& bytes) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
  unsigned char b64[64] = {};
  // EVP_EncodeBlock adds a terminating NUL, which the 64-byte buffer has room for after the 44
  // characters.
  int n = EVP_EncodeBlock(b64, d, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), n) + "'";
}

class AppContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets a fresh context built from a default AssetTable; a build failure stops the
    // test with the builder's error text.
    auto built = build_app_context(AssetTable());
    ASSERT_TRUE(built) << built.error();
    ctx_ = std::make_unique<AppContext>(std::move(*built));
  }
  std::unique_ptr<AppContext> ctx_;
};

TEST_F(AppContextTest, ConfiguredPolicyAndIdentity) {
  // rfind at position 0 is a prefix check: the configured policy must begin with exactly these
  // directives, in this order.
  EXPECT_EQ(ctx_->csp.rfind("default-src 'self'; style-src 'self'; script-src 'self'; img-src 'self' data:; "
                            "connect-src 'self' ipc:", 0),
            0u);
  EXPECT_NE(ctx_->csp.find("ws://127.0.0.1:1420"), std::string::npos);
  // No keyword containing "unsafe" may appear anywhere in the policy.
  EXPECT_EQ(ctx_->csp.find("unsafe"), std::string::npos);
  EXPECT_EQ(ctx_->package.name, "Quorbelin");
  EXPECT_EQ(ctx_->package.version_text(), "1.0.0");
  EXPECT_EQ(ctx_->bridge_scripts.size(), 3u);
  EXPECT_NE(ctx_->bridge_scripts[0].find("__QUORBELIN__"), std::string::npos);
}

TEST_F(AppContextTest, UnknownPathsGiveTheEntryPage) {
  auto index = ctx_->assets.get("/index.html");
  ASSERT_TRUE(index);
  // The root, the empty path, unknown pages, a missing script and "/index" without an extension
  // all fall back to the entry page with the HTML content type.
  for (auto path : {"/", "", "/index.html", "/no/such/page", "/assets/missing.js", "/index"}) {
    auto served = serve_app_asset(*ctx_, path);
    ASSERT_TRUE(served) << path;
    EXPECT_EQ(served->key, "/index.html") << path;
    EXPECT_EQ(served->body, *index) << path;
    EXPECT_EQ(served->content_type, "text/html; charset=utf-8");
  }
}

TEST_F(AppContextTest, EveryEntryDecodesAndScriptsAreServedWithoutPolicy) {
  int scripts = 0;
  for (auto key : ctx_->assets.keys()) {
    auto served = serve_app_asset(*ctx_, key);
    ASSERT_TRUE(served) << key;
    EXPECT_EQ(served->key, key);
    // Only keys ending in ".js" count; scripts carry no policy of their own, and at least one must
    // exist so the check is not empty.
    if (key.size() > 3 && key.substr(key.size() - 3) == ".js") {
      ++scripts;
      EXPECT_EQ(served->content_type, "text/javascript; charset=utf-8");
      EXPECT_TRUE(served->csp.empty());
    }
  }
  EXPECT_GE(scripts, 1);
}

TEST_F(AppContextTest, PagePolicyHasExactlyTheScriptHash) {
  auto served = serve_app_asset(*ctx_, "/");
  ASSERT_TRUE(served);
  std::string script_key;
  // The last script key under /assets/ is the one whose hash the page policy must carry.
  for (auto key : ctx_->assets.keys())
    if (key.rfind("/assets/", 0) == 0 && key.size() > 3 && key.substr(key.size() - 3) == ".js")
      script_key = std::string(key);
  ASSERT_FALSE(script_key.empty());
  std::string expected_hash = sha256_source(*ctx_->assets.get(script_key));
  EXPECT_EQ(expected_hash.size(), 53u);

  std::smatch m;
  std::regex script_src("script-src ([^;]*)");
  ASSERT_TRUE(std::regex_search(served->csp, m, script_src));
  // script-src must hold 'self' and that one hash, nothing more.
  EXPECT_EQ(m[1].str(), "'self' " + expected_hash);
  EXPECT_NE(served->csp.find("; style-src 'self';"), std::string::npos);
  EXPECT_EQ(served->csp.find("nonce"), std::string::npos);
  // Every other directive is served as configured.
  std::string without_hash = served->csp;
  // Cutting " <hash>" out of the served policy must give back the configured policy exactly, so
  // the hash is the only difference.
  without_hash.replace(without_hash.find(" " + expected_hash), expected_hash.size() + 1, "");
  EXPECT_EQ(without_hash, ctx_->csp);
}

TEST_F(AppContextTest, DefaultIconIs512SquareWithTransparentCorners) {
  ASSERT_EQ(ctx_->icon_width, 512u);
  ASSERT_EQ(ctx_->icon_height, 512u);
  ASSERT_EQ(ctx_->icon_rgba.size(), 1048576u);
  // Pixels are row-major RGBA, four bytes each, so 512 × 512 × 4 = 1048576 bytes; the corner (511,
  // 511) has its alpha at (511×512+511)×4+3 = 1048575, the last byte.
  auto alpha = [&](int x, int y) { return static_cast<unsigned char>(ctx_->icon_rgba[(y * 512 + x) * 4 + 3]); };
  EXPECT_EQ(alpha(0, 0), 0);
  EXPECT_EQ(alpha(511, 0), 0);
  EXPECT_EQ(alpha(0, 511), 0);
  EXPECT_EQ(alpha(511, 511), 0);
  EXPECT_EQ(alpha(256, 256), 255);
  // The teal square shows between the two bars, above the band.
  size_t i = (40 * 512 + 256) * 4;
  EXPECT_EQ(static_cast<unsigned char>(ctx_->icon_rgba[i]), 0x0f);
  EXPECT_EQ(static_cast<unsigned char>(ctx_->icon_rgba[i + 1]), 0x76);
  EXPECT_EQ(static_cast<unsigned char>(ctx_->icon_rgba[i + 2]), 0x6e);
}

}  // namespace
}  // namespace qb::desktop
