// The Runtime window of an instance and the signed link that lets it in. Each instance's own
// web interface opens in one window labelled after the instance; the window starts on a
// short-lived session link that the agent signs with the Runtime access token, so the Runtime
// can admit it without a password. This header also holds the two rules that keep such a
// window honest: the chrome script, which tells only the instance's own pages that they run
// inside the agent, and the navigation rule, which keeps the window on those pages.
//
//   auto url = build_session_link(63181, token, unix_seconds_now().value());
//   std::string script = chrome_script(63181);
//   bool ok = runtime_navigation_allowed("http://127.0.0.1:63181/x", 63181);   // true
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace qb::desktop {

inline constexpr std::string_view kRuntimeWindowPrefix = "runtime-";
inline constexpr std::string_view kRuntimeWindowTitleSuffix = " | Quorbelin";
// A session link stays valid this long after it was made.
inline constexpr std::uint64_t kSessionLinkLifetimeSeconds = 15;
inline constexpr std::size_t kSessionNonceLength = 24;

// "runtime-" + the instance id.
std::string runtime_window_label(std::string_view instance_id);
// The instance id of a Runtime window label, or empty when the label is not one.
std::string_view instance_id_of_label(std::string_view label);
// The display name followed by " | Quorbelin".
std::string runtime_window_title(std::string_view display_name);

// now + 15, held at the largest unsigned 64-bit value instead of wrapping round.
std::uint64_t session_link_expires(std::uint64_t now_seconds);

// 24 characters drawn uniformly from A-Z, a-z and 0-9 by the secure random source; an error
// text when that source fails.
[[nodiscard]] Result<std::string> generate_session_nonce();

// The lines tag, expires and nonce joined by single line feeds, without a trailing one.
std::string session_signed_message(std::string_view tag, std::string_view expires,
                                   std::string_view nonce);
// HMAC-SHA256 of the signed message keyed with the token, as 64 lower-case hex digits.
std::string session_link_signature(std::string_view token, std::string_view tag,
                                   std::string_view expires, std::string_view nonce);

// Seconds since the Unix epoch by the system clock; a clock set before the epoch is an error
// with the clock's own description.
[[nodiscard]] Result<std::uint64_t> unix_seconds_now();

// The whole session link for an instance port, signed with the build's desktop-session tag.
// Refuses a token shorter than 32 bytes ("Runtime access token must contain at least 32
// characters") and fails when the random source fails or the link does not parse as a URL.
[[nodiscard]] Result<std::string> build_session_link(std::uint16_t port, std::string_view token,
                                                     std::uint64_t now_seconds);
// The same with a given nonce and tag (for checking a link against a known signature).
std::string format_session_link(std::uint16_t port, std::string_view token, std::string_view tag,
                                std::uint64_t expires, std::string_view nonce);

// The page-start script of a Runtime window: on the instance's own origin only, it defines the
// frozen, non-writable, non-configurable, non-enumerable window.__KA_VO_DESKTOP_CHROME__.
std::string chrome_script(std::uint16_t port);

// True only for an address that parses with scheme exactly "http", host exactly "127.0.0.1" and
// an explicit port equal to the instance's (port 80 counts as naming none).
bool runtime_navigation_allowed(std::string_view url, std::uint16_t port);

}  // namespace qb::desktop
