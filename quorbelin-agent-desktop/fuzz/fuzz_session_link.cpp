// libFuzzer target for the signed session link of a Runtime window. The input chooses the
// instance port, the expiry, the access token and the nonce; the link the agent builds from them
// must parse, pass the window's navigation rule (port 80 is the one port that never does, since
// it is the scheme's default and so names none), and carry exactly the values it was built from,
// with a signature that a check on the Runtime's side recomputes from those values. A second,
// altered link must fail that check.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "main/external_links.hpp"
#include "main/session_link.hpp"

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
  }
}

constexpr std::string_view kTag = "quorbelin-desktop-session-fuzz";

// The query of a link as name -> value (the link's values need no decoding: digits, letters and
// hexadecimal digits only).
std::map<std::string, std::string> query_of(const std::string& query) {
  std::map<std::string, std::string> out;
  std::size_t start = 0;
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    std::string pair = query.substr(start, end - start);
    std::size_t eq = pair.find('=');
    if (eq != std::string::npos) out[pair.substr(0, eq)] = pair.substr(eq + 1);
    start = end + 1;
  }
  return out;
}

// What the Runtime does with a link: the signature must match the one computed from the link's
// own expiry and nonce with the shared token and tag.
bool runtime_admits(const std::string& link, std::string_view token, std::uint16_t port) {
  auto url = qb::desktop::parse_absolute_url(link);
  if (!url || !url->query || url->path != "/__kavo/desktop-session") return false;
  if (!qb::desktop::runtime_navigation_allowed(link, port)) return false;
  auto q = query_of(*url->query);
  if (!q.count("expires") || !q.count("nonce") || !q.count("signature")) return false;
  return q["signature"] == qb::desktop::session_link_signature(token, kTag, q["expires"], q["nonce"]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 10 + qb::desktop::kSessionNonceLength) return 0;
  const std::uint16_t port = static_cast<std::uint16_t>(data[0] << 8 | data[1]);
  std::uint64_t now = 0;
  for (int i = 0; i < 8; ++i) now = now << 8 | data[2 + i];
  // The nonce is drawn from letters and digits; the input picks which.
  static constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string nonce;
  for (std::size_t i = 0; i < qb::desktop::kSessionNonceLength; ++i)
    nonce.push_back(alphabet[data[10 + i] % alphabet.size()]);
  const std::string_view token(reinterpret_cast<const char*>(data) + 10 + nonce.size(),
                               size - 10 - nonce.size());

  const std::uint64_t expires = qb::desktop::session_link_expires(now);
  check(expires >= now, "the expiry wrapped round");
  const std::string link = qb::desktop::format_session_link(port, token, kTag, expires, nonce);
  auto url = qb::desktop::parse_absolute_url(link);
  check(url.has_value(), "a session link does not parse");
  check(qb::desktop::runtime_navigation_allowed(link, port) == (port != 80),
        "the navigation rule misjudges the window's own session link");
  if (port == 80) return 0;

  check(runtime_admits(link, token, port), "the Runtime would refuse a link the agent signed");
  auto q = query_of(*url->query);
  check(q["expires"] == std::to_string(expires) && q["nonce"] == nonce,
        "the link does not carry the values it was signed over");

  // Any other token, or a link for a later expiry under the old signature, is refused.
  std::string other_token(token);
  other_token.push_back('x');
  check(!runtime_admits(link, other_token, port), "a link admitted under another token");
  std::string later = link;
  later.replace(later.find("expires=") + 8, q["expires"].size(),
                std::to_string(expires == UINT64_MAX ? 0 : expires + 1));
  check(!runtime_admits(later, token, port), "an altered expiry kept its signature");
  return 0;
}
