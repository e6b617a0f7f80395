/*
 * Makes Runtime window labels and titles and the signed session link a Runtime window opens on. A
 * link is made in order: check the token length, draw a nonce, take now plus the lifetime as
 * expiry, sign tag, expiry text and nonce with HMAC-SHA256 keyed by the token, then check that the
 * link parses. The chrome script and the navigation rule both compare against the port the link
 * names.
 */
#include "main/session_link.hpp"

#include <openssl/rand.h>

#include <cerrno>
#include <chrono>
#include <limits>

#include "common/digest.hpp"
#include "common/text.hpp"
#include "instances/access_token.hpp"
#include "main/external_links.hpp"
#include "shared_tags.hpp"

namespace qb::desktop {

std::string runtime_window_label(std::string_view instance_id) {
  return std::string(kRuntimeWindowPrefix) + std::string(instance_id);
}

std::string_view instance_id_of_label(std::string_view label) {
  // A label that is exactly the prefix gives an empty id, the same answer as a label that is not a
  // Runtime one.
  if (!label.starts_with(kRuntimeWindowPrefix)) return {};
  return label.substr(kRuntimeWindowPrefix.size());
}

std::string runtime_window_title(std::string_view display_name) {
  return std::string(display_name) + std::string(kRuntimeWindowTitleSuffix);
}

std::uint64_t session_link_expires(std::uint64_t now_seconds) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // Example: now 1000 gives 1015; within 15 seconds of the top the result stays at the largest
  // value.
  return now_seconds > kMax - kSessionLinkLifetimeSeconds ? kMax : now_seconds + kSessionLinkLifetimeSeconds;
}

Result<std::string> generate_session_nonce() {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // Bytes from 248 up are drawn again, so that each of the 62 characters is equally likely.
  static constexpr unsigned kLimit = 248;
  std::string nonce;
  unsigned char buf[32];
  // Random bytes come 32 at a time; a kept byte maps by b % 62, e.g. 200 % 62 = 14 gives 'O'. Only
  // 8 of 256 byte values are redrawn, so one buffer usually yields all 24 characters.
  while (nonce.size() < kSessionNonceLength) {
    // RAND_bytes reports success only as 1; anything else abandons the partial nonce.
    if (RAND_bytes(buf, sizeof buf) != 1) return fail("secure random source failed");
    for (unsigned char b : buf) {
      if (b >= kLimit) continue;
      nonce.push_back(kAlphabet[b % kAlphabet.size()]);
      if (nonce.size() == kSessionNonceLength) break;
    }
  }
  return nonce;
}

std::string session_signed_message(std::string_view tag, std::string_view expires, std::string_view nonce) {
  std::string m;
  m.reserve(tag.size() + expires.size() + nonce.size() + 2);
  // Tag T, expires "1015" and nonce N give "T\n1015\nN"; the two extra reserved bytes are the line
  // feeds.
  m.append(tag).append("\n").append(expires).append("\n").append(nonce);
  return m;
}

std::string session_link_signature(std::string_view token, std::string_view tag, std::string_view expires,
                                   std::string_view nonce) {
  // The expiry is signed as its decimal text, the same text the link carries, so a checker can
  // recompute the signature from the query values alone.
  auto mac = hmac_sha256(token, session_signed_message(tag, expires, nonce));
  return hex_lower(mac);
}

Result<std::uint64_t> unix_seconds_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return fail("time went backwards: the system clock is set before the Unix epoch");
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

std::string format_session_link(std::uint16_t port, std::string_view token, std::string_view tag,
                                std::uint64_t expires, std::string_view nonce) {
  // One expires_text serves both the query and the signature, so the two can never disagree.
  std::string expires_text = std::to_string(expires);
  return "http://127.0.0.1:" + std::to_string(port) + "/__kavo/desktop-session?expires=" + expires_text +
         "&nonce=" + std::string(nonce) + "&signature=" + session_link_signature(token, tag, expires_text, nonce);
}

Result<std::string> build_session_link(std::uint16_t port, std::string_view token, std::uint64_t now_seconds) {
  if (token.size() < kMinimumTokenBytes) return fail("Runtime access token must contain at least 32 characters");
  std::string nonce = QB_TRY(generate_session_nonce());
  std::string link = format_session_link(port, token, tags::kDesktopSessionTag, session_link_expires(now_seconds), nonce);
  // Parsing the finished link is a last check; a link that does not parse is returned as that
  // parse error, never handed to a window.
  auto parsed = parse_absolute_url(link);
  if (!parsed) return fail(std::move(parsed).error());
  return link;
}

std::string chrome_script(std::uint16_t port) {
  // One arrow function, run before the page's own scripts; only the port differs between
  // instances. The object is frozen and the property can be neither replaced nor deleted,
  // so a page cannot pretend to run elsewhere than it does.
  return "(() => {"
         " if (window.location.protocol !== \"http:\" || window.location.hostname !== \"127.0.0.1\" ||"
         " window.location.port !== \"" + std::to_string(port) + "\") { return; }"
         " Object.defineProperty(window, \"__KA_VO_DESKTOP_CHROME__\", {"
         " configurable: false, enumerable: false, writable: false,"
         " value: Object.freeze({ platform: \"macos\", titlebarStyle: \"overlay\" }) });"
         " })();";
}

bool runtime_navigation_allowed(std::string_view url, std::uint16_t port) {
  auto parsed = parse_absolute_url(url);
  return parsed && parsed->scheme == "http" && parsed->host == "127.0.0.1" && parsed->port &&
         *parsed->port == port;
}

}  // namespace qb::desktop
