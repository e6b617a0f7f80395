// Runtime window labels and titles, the signed session link, the chrome script and the
// navigation rule of Runtime windows.
#include <gtest/gtest.h>

#include <limits>
#include <regex>
#include <set>

#include "main/session_link.hpp"
#include "shared_tags.hpp"

namespace qb::desktop {
namespace {

constexpr std::string_view kToken = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKL";

TEST(RuntimeWindowNames, LabelTitleAndInstanceOfLabel) {
  EXPECT_EQ(runtime_window_label("QB-1"), "runtime-QB-1");
  EXPECT_EQ(runtime_window_title("Shop 2"), "Shop 2 | Quorbelin");
  EXPECT_EQ(instance_id_of_label("runtime-QB-12"), "QB-12");
  EXPECT_EQ(instance_id_of_label("runtime-"), "");
  EXPECT_EQ(instance_id_of_label("main"), "");
  EXPECT_EQ(instance_id_of_label("Runtime-QB-1"), "");
}

TEST(SessionLink, ExpiresSaturatesAtTheLargestValue) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {
      {0, 15}, {1700000000, 1700000015}, {kMax - 16, kMax - 1}, {kMax - 15, kMax}, {kMax - 14, kMax}, {kMax, kMax}};
  for (auto [now, expected] : cases) EXPECT_EQ(session_link_expires(now), expected) << now;
}

TEST(SessionLink, SignatureIsHmacOfTagExpiresAndNonce) {
  // Reference value computed with `openssl dgst -sha256 -hmac`.
  EXPECT_EQ(session_link_signature(kToken, "quorbelin-desktop/sess1", "1700000015", "AbCdEfGhIjKlMnOpQrStUvWx"),
            "2c9127cd7576254195a954b1c992d542d22f43be7eeeba432ddd8b1013178712");
  EXPECT_EQ(session_signed_message("t", "15", "n"), "t\n15\nn");
  EXPECT_EQ(format_session_link(63181, kToken, "quorbelin-desktop/sess1", 1700000015, "AbCdEfGhIjKlMnOpQrStUvWx"),
            "http://127.0.0.1:63181/__kavo/desktop-session?expires=1700000015&nonce=AbCdEfGhIjKlMnOpQrStUvWx"
            "&signature=2c9127cd7576254195a954b1c992d542d22f43be7eeeba432ddd8b1013178712");
}

TEST(SessionLink, FreshLinksCarryANewNonceAndAVerifiableSignature) {
  const std::regex shape(
      R"(http://127\.0\.0\.1:63999/__kavo/desktop-session\?expires=(\d+)&nonce=([A-Za-z0-9]{24})&signature=([0-9a-f]{64}))");
  std::set<std::string> nonces;
  for (int i = 0; i < 20; ++i) {
    auto link = build_session_link(63999, kToken, 1000);
    ASSERT_TRUE(link.has_value()) << link.error();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(*link, m, shape)) << *link;
    EXPECT_EQ(m[1].str(), "1015");
    EXPECT_EQ(m[3].str(), session_link_signature(kToken, tags::kDesktopSessionTag, m[1].str(), m[2].str()));
    nonces.insert(m[2].str());
  }
  EXPECT_EQ(nonces.size(), 20u);
}

TEST(SessionLink, RefusesATokenShorterThan32Bytes) {
  auto short_link = build_session_link(63181, kToken.substr(0, 31), 1000);
  ASSERT_FALSE(short_link.has_value());
  EXPECT_EQ(short_link.error(), "Runtime access token must contain at least 32 characters");
  EXPECT_TRUE(build_session_link(63181, kToken.substr(0, 32), 1000).has_value());
}

TEST(SessionLink, NonceUsesLettersAndDigitsOnly) {
  auto nonce = generate_session_nonce();
  ASSERT_TRUE(nonce.has_value());
  EXPECT_TRUE(std::regex_match(*nonce, std::regex("[A-Za-z0-9]{24}"))) << *nonce;
}

TEST(ChromeScript, OneArrowFunctionWithTheInstancePortOnly) {
  std::string a = chrome_script(63181), b = chrome_script(63182);
  EXPECT_TRUE(a.starts_with("(() => {")) << a;
  EXPECT_TRUE(a.ends_with("})();")) << a;
  EXPECT_NE(a.find("window.location.port !== \"63181\""), std::string::npos);
  EXPECT_NE(a.find("configurable: false, enumerable: false, writable: false"), std::string::npos);
  EXPECT_NE(a.find("Object.freeze({ platform: \"macos\", titlebarStyle: \"overlay\" })"), std::string::npos);
  // Nothing but the port differs between instances.
  std::string a2 = a;
  a2.replace(a2.find("63181"), 5, "63182");
  EXPECT_EQ(a2, b);
}

TEST(NavigationRule, OnlyTheInstanceOwnOrigin) {
  const std::pair<const char*, bool> cases[] = {
      {"http://127.0.0.1:63181/", true},
      {"http://127.0.0.1:63181/app/page?x=1#y", true},
      {"HTTP://127.0.0.1:63181/x", true},
      {"http://127.0.0.1:63182/", false},      // another port
      {"http://127.0.0.1/", false},            // no port
      {"http://127.0.0.1:80/", false},         // the default port counts as none
      {"http://localhost:63181/", false},      // a name, not the address
      {"https://127.0.0.1:63181/", false},     // another scheme
      {"ws://127.0.0.1:63181/", false},
      {"http://127.0.0.2:63181/", false},
      {"http://[::1]:63181/", false},
      {"http://example.com:63181/", false},
      {"http://127.0.0.1.example.com:63181/", false},
      {"http://user@example.com:63181@127.0.0.1:63181/", true},  // the host is what follows the last "@"
      {"http://127.0.0.1:63181@example.com/", false},
      {"about:blank", false},
      {"javascript:alert(1)", false},
      {"", false},
      {"not a url", false},
  };
  for (auto [url, allowed] : cases) EXPECT_EQ(runtime_navigation_allowed(url, 63181), allowed) << url;
}

}  // namespace
}  // namespace qb::desktop
