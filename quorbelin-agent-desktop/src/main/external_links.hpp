// Reaching outside the agent on behalf of a page: opening an approved link in the user's
// browser, showing a file or folder in the file manager, and the one function that hands a
// path or a link to the desktop's opener. Runtime pages cannot do either themselves, so the
// agent checks what they ask for: links only to the vendor's own site (https, port 443, no user
// name) and to one fixed chat link; paths only when absolute and present on disk.
//
// Links are judged after a parse in the manner of the WHATWG URL Standard (the parse a browser
// makes), so a host, port or user name cannot be hidden from the check by spelling tricks, and
// the opener receives the parser's serialisation rather than the raw text.
//
//   auto r = open_external_url("https://docs.example.com/guide");   // null, or a message string
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "common/sys_error.hpp"

namespace qb::desktop {

// An absolute URL as the parser leaves it. Hosts are ASCII lower-case (IPv4 addresses in dotted
// form, IPv6 in brackets); the port is absent when not written or equal to the scheme's default.
struct ParsedUrl {
  std::string scheme;  // lower-case, without ":"
  bool special = false;  // http, https, ws, wss or ftp: the parts below are filled in
  std::string username, password, host;
  std::optional<std::uint16_t> port;
  std::string path;  // the serialised path ("/" at least for special URLs), or the opaque rest
  std::optional<std::string> query;     // present even when empty ("?" written)
  std::optional<std::string> fragment;  // present even when empty ("#" written)

  std::string serialize() const;
};

// Parses an absolute URL; the error text describes why it is not one. A host name is
// percent-decoded and brought to its ASCII form by UTS #46 with the URL parser's options, so
// international names (and fullwidth or mixed-case spellings of ASCII ones) come out as a
// browser would write them; one that UTS #46 refuses is no URL.
[[nodiscard]] Result<ParsedUrl> parse_absolute_url(std::string_view input);

// The three values the link rule compares with; each build chooses its own.
struct LinkRules {
  std::string vendor_domain;  // 13 characters; itself and its subdomains are allowed
  std::string chat_host;      // 4 characters; only "/" + bot_name on it is allowed
  std::string bot_name;       // 12 characters
};
const LinkRules& build_link_rules();

// The serialisation to open when the link passes the rule, else nothing.
std::optional<std::string> approved_external_url(std::string_view url, const LinkRules& rules);

// The system opener of this build (QB_SYSTEM_OPENER): /usr/bin/open on macOS, xdg-open found
// on PATH elsewhere. The same program opens links, folders and a full-update package.
std::string_view system_opener();

// Starts the system opener with the text as its one argument and does not wait for it; an
// error only when the opener could not be started (a NUL byte in the text included).
[[nodiscard]] Result<void, SysError> open_with_system(std::string_view text);

// Nothing on success; otherwise logs "Unable to open external url: <error>" and returns the
// message string of agent.link.browserFailed.
std::optional<std::string> browser_open_error(const Result<void, SysError>& started);

// The command bodies: success, or a message string.
[[nodiscard]] Result<void> open_external_url(std::string_view url, const LinkRules& rules = build_link_rules());
[[nodiscard]] Result<void> reveal_file_in_folder(std::string_view path);

}  // namespace qb::desktop
