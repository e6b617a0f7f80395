// libFuzzer target for the two link rules of the desktop: the external-link rule (which links a
// Runtime page may open in the user's browser) and the navigation rule of a Runtime window
// (which addresses the window may show). Both judge a URL after the same parse, so the parse is
// checked too: whatever it accepts serialises to a text that parses to the same URL again.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // The first two bytes choose the instance port for the navigation rule.
  const std::uint16_t port = static_cast<std::uint16_t>(data[0] << 8 | data[1]);
  const std::string_view text(reinterpret_cast<const char*>(data) + 2, size - 2);

  if (auto url = qb::desktop::parse_absolute_url(text)) {
    const std::string once = url->serialize();
    auto again = qb::desktop::parse_absolute_url(once);
    check(again.has_value(), "a serialised URL does not parse");
    check(again->serialize() == once, "serialising is not stable");
    check(again->host == url->host && again->port == url->port && again->scheme == url->scheme,
          "the host, port or scheme changed on the way through the serialisation");
  }

  const auto& rules = qb::desktop::build_link_rules();
  if (auto approved = qb::desktop::approved_external_url(text, rules)) {
    auto url = qb::desktop::parse_absolute_url(*approved);
    check(url.has_value(), "an approved link does not parse");
    check(url->scheme == "https", "an approved link is not https");
    check(!url->port && url->username.empty() && url->password.empty(),
          "an approved link names a port or a user");
    const bool vendor =
        url->host == rules.vendor_domain || url->host.ends_with("." + rules.vendor_domain);
    check(vendor || url->host == rules.chat_host, "an approved link leaves the allowed hosts");
    check(qb::desktop::approved_external_url(*approved, rules) == approved,
          "approving the approved link changes it");
  }

  if (qb::desktop::runtime_navigation_allowed(text, port)) {
    auto url = qb::desktop::parse_absolute_url(text);
    check(url.has_value() && url->scheme == "http" && url->host == "127.0.0.1" &&
              url->port == port,
          "the navigation rule let another origin in");
    // What the window then loads is the serialisation: it must stay on the same origin (a user
    // name written before the host is allowed and changes no origin).
    auto loaded = qb::desktop::parse_absolute_url(url->serialize());
    check(loaded && loaded->scheme == "http" && loaded->host == "127.0.0.1" && loaded->port == port,
          "an allowed address serialises to another origin");
  }
  return 0;
}
