#include "main/external_links.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include <unicode/uidna.h>
#include <update_settings.hpp>

#include "common/log.hpp"
#include "common/message.hpp"
#include "common/platform.hpp"
#include "common/text.hpp"

// The link rule's values are build settings; these defaults serve builds that do not set them.
#ifndef QB_LINK_VENDOR_DOMAIN
#define QB_LINK_VENDOR_DOMAIN "quorbelin.com"
#endif
#ifndef QB_LINK_CHAT_HOST
#define QB_LINK_CHAT_HOST "t.me"
#endif
#ifndef QB_LINK_BOT_NAME
#define QB_LINK_BOT_NAME "QuorbelinBot"
#endif

namespace qb::desktop {
namespace {

namespace fs = std::filesystem;

static_assert(std::string_view(QB_LINK_VENDOR_DOMAIN).size() == 13, "vendor domain must have 13 characters");
static_assert(std::string_view(QB_LINK_CHAT_HOST).size() == 4, "chat host must have 4 characters");
static_assert(std::string_view(QB_LINK_BOT_NAME).size() == 12, "bot name must have 12 characters");

// The opener itself is a build setting (QB_SYSTEM_OPENER: macOS's /usr/bin/open on Apple
// systems, xdg-open elsewhere). Whether it can select a file follows the platform: only
// macOS's open takes "-R". Elsewhere /usr/bin/open may exist as an unrelated program (Debian's
// is openvt, which starts a program on a new virtual terminal), so a build for those systems
// must never name it.
#if defined(__APPLE__)
constexpr bool kOpenerSelectsFiles = true;
#else
constexpr bool kOpenerSelectsFiles = false;
static_assert(update_settings::kSystemOpener != "/usr/bin/open",
              "/usr/bin/open is not the desktop opener outside macOS");
#endif

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  return lower(c) - 'a' + 10;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// The percent-encode sets of the URL Standard, as "is this byte encoded".
enum class EncodeSet { Fragment, Query, SpecialQuery, Path, Userinfo };

bool must_encode(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::Userinfo:
      if (c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') || c == '|')
        return true;
      [[fallthrough]];
    case EncodeSet::Path:
      if (c == '?' || c == '^' || c == '`' || c == '{' || c == '}') return true;
      [[fallthrough]];
    case EncodeSet::Query:
    case EncodeSet::SpecialQuery:
      if (c == ' ' || c == '"' || c == '#' || c == '<' || c == '>') return true;
      return set == EncodeSet::SpecialQuery && c == '\'';
    case EncodeSet::Fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
  }
  return false;
}

std::string percent_encode(std::string_view s, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (must_encode(c, set)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

bool single_dot(std::string_view s) { return s == "." || iequals(s, "%2e"); }
bool double_dot(std::string_view s) {
  return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

// One IPv4 part: decimal, 0x hexadecimal or 0-led octal.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int base = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    base = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    base = 8;
  }
  if (s.empty()) return 0;
  std::uint64_t v = 0;
  for (char c : s) {
    int d;
    if (base == 16 && is_hex(c)) d = hex_value(c);
    else if (base == 10 && is_digit(c)) d = c - '0';
    else if (base == 8 && c >= '0' && c <= '7') d = c - '0';
    else return std::nullopt;
    v = v * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
    if (v > 0xFFFFFFFFFFull) return std::nullopt;  // far beyond any valid part; stop growing
  }
  return v;
}

bool ends_in_number(std::string_view host) {
  std::string_view last = host;
  if (!last.empty() && last.back() == '.') last.remove_suffix(1);
  if (auto dot = last.rfind('.'); dot != std::string_view::npos) last = last.substr(dot + 1);
  if (last.empty()) return false;
  bool all_digits = true;
  for (char c : last) all_digits = all_digits && is_digit(c);
  if (all_digits) return true;
  // Otherwise only the hexadecimal form ("0x...") parses as a number.
  return ipv4_number(last).has_value();
}

Result<std::string> parse_ipv4(std::string_view host) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= host.size(); ++i) {
    if (i == host.size() || host[i] == '.') {
      parts.push_back(host.substr(start, i - start));
      start = i + 1;
    }
  }
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  if (parts.size() > 4) return fail("IPv4 address with too many parts");
  std::vector<std::uint64_t> numbers;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return fail("invalid IPv4 address");
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return fail("invalid IPv4 address");
  std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return fail("invalid IPv4 address");
  std::uint64_t v = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) v += numbers[i] << (8 * (3 - i));
  return std::to_string((v >> 24) & 255) + "." + std::to_string((v >> 16) & 255) + "." +
         std::to_string((v >> 8) & 255) + "." + std::to_string(v & 255);
}

Result<std::string> parse_ipv6(std::string_view s) {
  std::array<std::uint16_t, 8> pieces{};
  int piece = 0;
  int compress = -1;
  std::size_t i = 0;
  // This follows the IPv6 parser of the URL Standard.
  if (!s.empty() && s[0] == ':') {
    if (s.size() < 2 || s[1] != ':') return fail("invalid IPv6 address");
    i = 2;
    piece = 1;
    compress = 1;
  }
  while (i < s.size()) {
    if (piece == 8) return fail("invalid IPv6 address");
    if (s[i] == ':') {
      if (compress != -1) return fail("invalid IPv6 address");
      ++i;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && i < s.size() && is_hex(s[i])) {
      value = value * 16 + static_cast<unsigned>(hex_value(s[i]));
      ++i;
      ++length;
    }
    if (i < s.size() && s[i] == '.') {
      if (length == 0 || piece > 6) return fail("invalid IPv6 address");
      i -= static_cast<std::size_t>(length);
      int numbers_seen = 0;
      while (i < s.size()) {
        int v4 = -1;
        if (numbers_seen > 0) {
          if (s[i] == '.' && numbers_seen < 4) ++i;
          else return fail("invalid IPv6 address");
        }
        if (i >= s.size() || !is_digit(s[i])) return fail("invalid IPv6 address");
        while (i < s.size() && is_digit(s[i])) {
          int n = s[i] - '0';
          if (v4 == -1) v4 = n;
          else if (v4 == 0) return fail("invalid IPv6 address");
          else v4 = v4 * 10 + n;
          if (v4 > 255) return fail("invalid IPv6 address");
          ++i;
        }
        pieces[static_cast<std::size_t>(piece)] = static_cast<std::uint16_t>(pieces[static_cast<std::size_t>(piece)] * 0x100 + v4);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return fail("invalid IPv6 address");
      break;
    } else if (i < s.size() && s[i] == ':') {
      ++i;
      if (i >= s.size()) return fail("invalid IPv6 address");
    } else if (i < s.size()) {
      return fail("invalid IPv6 address");
    }
    pieces[static_cast<std::size_t>(piece)] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress != -1) {
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(pieces[static_cast<std::size_t>(piece)], pieces[static_cast<std::size_t>(compress + swaps - 1)]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return fail("invalid IPv6 address");
  }
  // Serialise with the first longest run of two or more zero pieces compressed.
  int best = -1, best_len = 1;
  for (int k = 0; k < 8;) {
    if (pieces[static_cast<std::size_t>(k)] != 0) { ++k; continue; }
    int j = k;
    while (j < 8 && pieces[static_cast<std::size_t>(j)] == 0) ++j;
    if (j - k > best_len) { best = k; best_len = j - k; }
    k = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore0 = false;
  for (int k = 0; k < 8; ++k) {
    if (ignore0 && pieces[static_cast<std::size_t>(k)] == 0) continue;
    ignore0 = false;
    if (best == k) {
      out += k == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    unsigned v = pieces[static_cast<std::size_t>(k)];
    std::string h;
    do { h.insert(h.begin(), kHex[v & 15]); v >>= 4; } while (v);
    out += h;
    if (k != 7) out += ':';
  }
  return out + "]";
}

bool is_forbidden_domain_byte(unsigned char c) {
  return c <= 0x20 || c == 0x7F || std::string_view("#%/:<>?@[\\]^|").find(static_cast<char>(c)) != std::string_view::npos;
}

// True when some label, split strictly on ".", begins with "xn--" in any letter case: such a
// label is Punycode that has to be decoded and checked even though the text is ASCII.
bool has_ace_label(std::string_view domain) {
  for (std::size_t start = 0; start <= domain.size();) {
    std::size_t end = domain.find('.', start);
    if (end == std::string_view::npos) end = domain.size();
    if (end - start >= 4 && iequals(domain.substr(start, 4), "xn--")) return true;
    start = end + 1;
  }
  return false;
}

// The UTS #46 processor with the options a browser's URL parser uses: CheckBidi and
// CheckJoiners on, UseSTD3ASCIIRules off, nontransitional processing (so "ß" and the joiners
// stay and are encoded rather than mapped away). Created once; ICU allows concurrent use.
// ICU rather than libidn2: with TR46 nontransitional processing libidn2 still applies
// IDNA2008's own rules on top, so it refuses names the URL parser accepts (symbols such as
// U+2603, which UTS #46 allows; hyphens at a label's ends or in its third and fourth places;
// labels over 63 bytes). Which code points are valid follows ICU's Unicode version.
const UIDNA* uts46() {
  static const UIDNA* const idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* created = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                         UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                     &status);
    return U_SUCCESS(status) ? created : nullptr;
  }();
  return idna;
}

// What ICU reports but the URL parser does not count as an error: the hyphen rules
// (CheckHyphens is off) and the DNS length limits, empty labels included (VerifyDnsLength is
// off).
constexpr std::uint32_t kIgnoredIdnaErrors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                             UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                             UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

// A domain in the ASCII form a browser's URL parser gives it. Plain ASCII names without a
// Punycode label are only lower-cased; everything else goes through UTS #46: fullwidth and other
// compatibility forms map to their ASCII letters, the ideographic and fullwidth full stops
// separate labels, letters are case-folded, and names in other scripts become "xn--" labels,
// so a look-alike name keeps its own, different ASCII form. Invalid Punycode, disallowed code
// points, bidirectional and joiner faults fail.
Result<std::string> domain_to_ascii(std::string_view domain) {
  bool ascii = true;
  for (char c : domain) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  std::string out;
  if (ascii && !has_ace_label(domain)) {
    out.reserve(domain.size());
    for (char c : domain) out += lower(c);
  } else {
    // Bytes that are not UTF-8 would decode to U+FFFD, which UTS #46 disallows.
    if (!is_valid_utf8(domain)) return fail("host name is not valid UTF-8");
    const UIDNA* idna = uts46();
    if (!idna) return fail("the international domain name processor is unavailable");
    if (domain.size() > static_cast<std::size_t>(INT32_MAX / 4)) return fail("host name too long");
    out.resize(domain.size() * 4 + 16);
    for (int attempt = 0; attempt < 2; ++attempt) {
      UErrorCode status = U_ZERO_ERROR;
      UIDNAInfo info = UIDNA_INFO_INITIALIZER;
      int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                         static_cast<int32_t>(out.size()), &info, &status);
      if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
        out.resize(static_cast<std::size_t>(n));
        continue;
      }
      if (U_FAILURE(status)) return fail("international host name could not be converted");
      if ((info.errors & ~kIgnoredIdnaErrors) != 0) return fail("invalid international host name");
      out.resize(static_cast<std::size_t>(n));
      break;
    }
  }
  if (out.empty()) return fail("empty host");
  for (char c : out) {
    auto u = static_cast<unsigned char>(c);
    if (u >= 0x80) return fail("host name is not ASCII after conversion");
    if (is_forbidden_domain_byte(u)) return fail("forbidden character in host");
  }
  return out;
}

Result<std::string> parse_host(std::string_view input) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']') return fail("invalid IPv6 address");
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  std::string domain = QB_TRY(domain_to_ascii(percent_decode(input)));
  if (ends_in_number(domain)) return parse_ipv4(domain);
  return domain;
}

std::string serialize_path_segments(const std::vector<std::string>& segments) {
  std::string out;
  for (auto& s : segments) out += "/" + s;
  return out;
}

}  // namespace

std::string ParsedUrl::serialize() const {
  std::string out = scheme + ":";
  if (!special) return out + path + (query ? "?" + *query : "") + (fragment ? "#" + *fragment : "");
  out += "//";
  if (!username.empty() || !password.empty()) {
    out += username;
    if (!password.empty()) out += ":" + password;
    out += "@";
  }
  out += host;
  if (port) out += ":" + std::to_string(*port);
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

Result<ParsedUrl> parse_absolute_url(std::string_view raw) {
  // Leading and trailing C0 controls and spaces go; tabs and line breaks go everywhere.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string input;
  for (char c : raw)
    if (c != '\t' && c != '\n' && c != '\r') input += c;

  ParsedUrl url;
  std::size_t i = 0;
  if (input.empty() || !is_alpha(input[0])) return fail("relative URL without a base");
  while (i < input.size() && (is_alpha(input[i]) || is_digit(input[i]) || input[i] == '+' ||
                              input[i] == '-' || input[i] == '.'))
    url.scheme += lower(input[i++]);
  if (i >= input.size() || input[i] != ':') return fail("relative URL without a base");
  ++i;
  std::string_view rest = std::string_view(input).substr(i);

  url.special = url.scheme == "http" || url.scheme == "https" || url.scheme == "ws" ||
                url.scheme == "wss" || url.scheme == "ftp";
  if (!url.special) {
    // Only the scheme of such a URL matters to the agent's rules: keep the rest as it is.
    std::size_t hash = rest.find('#');
    if (hash != std::string_view::npos) {
      url.fragment = percent_encode(rest.substr(hash + 1), EncodeSet::Fragment);
      rest = rest.substr(0, hash);
    }
    std::size_t q = rest.find('?');
    if (q != std::string_view::npos) {
      url.query = percent_encode(rest.substr(q + 1), EncodeSet::Query);
      rest = rest.substr(0, q);
    }
    url.path = percent_encode(rest, EncodeSet::Path);
    return url;
  }

  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  std::size_t auth_end = rest.find_first_of("/\\?#");
  std::string_view authority = rest.substr(0, auth_end);
  rest = auth_end == std::string_view::npos ? std::string_view() : rest.substr(auth_end);

  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
    std::size_t colon = userinfo.find(':');
    url.username = percent_encode(userinfo.substr(0, colon), EncodeSet::Userinfo);
    if (colon != std::string_view::npos)
      url.password = percent_encode(userinfo.substr(colon + 1), EncodeSet::Userinfo);
    // Earlier "@" signs belong to the user information, encoded.
    for (auto* part : {&url.username, &url.password}) {
      std::string fixed;
      for (char c : *part) fixed += c == '@' ? std::string("%40") : std::string(1, c);
      *part = fixed;
    }
  }

  std::string_view host_text = authority;
  std::size_t colon = std::string_view::npos;
  if (!authority.empty() && authority.front() == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return fail("invalid IPv6 address");
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return fail("invalid host");
      colon = close + 1;
    }
  } else {
    colon = authority.find(':');
  }
  if (colon != std::string_view::npos) {
    host_text = authority.substr(0, colon);
    std::string_view port_text = authority.substr(colon + 1);
    if (!port_text.empty()) {
      std::uint32_t port = 0;
      for (char c : port_text) {
        if (!is_digit(c)) return fail("invalid port");
        port = port * 10 + static_cast<std::uint32_t>(c - '0');
        if (port > 65535) return fail("port out of range");
      }
      if (port != default_port(url.scheme)) url.port = static_cast<std::uint16_t>(port);
    }
  }
  if (host_text.empty()) return fail("empty host");
  url.host = QB_TRY(parse_host(host_text));

  std::size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    url.fragment = percent_encode(rest.substr(hash + 1), EncodeSet::Fragment);
    rest = rest.substr(0, hash);
  }
  std::size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    url.query = percent_encode(rest.substr(q + 1), EncodeSet::SpecialQuery);
    rest = rest.substr(0, q);
  }
  if (!rest.empty()) rest.remove_prefix(1);  // the separator that ended the authority
  std::vector<std::string> segments;
  std::size_t start = 0;
  for (std::size_t k = 0; k <= rest.size(); ++k) {
    bool at_end = k == rest.size();
    if (!at_end && rest[k] != '/' && rest[k] != '\\') continue;
    std::string_view seg = rest.substr(start, k - start);
    if (double_dot(seg)) {
      if (!segments.empty()) segments.pop_back();
      if (at_end) segments.emplace_back();
    } else if (single_dot(seg)) {
      if (at_end) segments.emplace_back();
    } else {
      segments.push_back(percent_encode(seg, EncodeSet::Path));
    }
    start = k + 1;
  }
  url.path = serialize_path_segments(segments);
  return url;
}

const LinkRules& build_link_rules() {
  static const LinkRules rules{QB_LINK_VENDOR_DOMAIN, QB_LINK_CHAT_HOST, QB_LINK_BOT_NAME};
  return rules;
}

std::optional<std::string> approved_external_url(std::string_view text, const LinkRules& rules) {
  auto url = parse_absolute_url(trim_white_space(text));
  if (!url || url->scheme != "https") return std::nullopt;
  const std::string& host = url->host;
  bool vendor = host == rules.vendor_domain || host.ends_with("." + rules.vendor_domain);
  bool chat = host == rules.chat_host && url->path == "/" + rules.bot_name && !url->query &&
              !url->fragment;
  if (!vendor && !chat) return std::nullopt;
  if (url->port || !url->username.empty() || !url->password.empty()) return std::nullopt;
  return url->serialize();
}

namespace {

// The program named by the build, resolved before any fork: a name with a slash is taken as it
// is, a bare name is looked up on PATH. Only a regular executable file counts.
std::optional<std::string> find_opener(std::string_view opener) {
  auto runnable = [](const std::string& candidate) {
    struct stat st{};
    return ::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0;
  };
  if (opener.find('/') != std::string_view::npos) {
    std::string path(opener);
    return runnable(path) ? std::optional<std::string>(path) : std::nullopt;
  }
  const char* path_var = std::getenv("PATH");
  std::string_view search = path_var ? path_var : "/usr/local/bin:/usr/bin:/bin";
  for (std::size_t start = 0; start <= search.size();) {
    std::size_t end = search.find(':', start);
    if (end == std::string_view::npos) end = search.size();
    std::string dir(search.substr(start, end - start));
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + std::string(opener);
    if (runnable(candidate)) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

// Starts the system opener with the given arguments and does not wait for it; an error only
// when it could not be started.
Result<void, SysError> start_opener(const std::vector<std::string>& args) {
  for (const auto& a : args)
    if (a.find('\0') != std::string::npos)
      return fail(SysError::with_text(EINVAL, "file name contained an unexpected NUL byte"));
  auto program = find_opener(system_opener());
  if (!program) return fail(SysError(ENOENT));

  std::string name = program->substr(program->rfind('/') + 1);
  std::vector<std::string> owned = args;
  std::vector<char*> argv;
  argv.push_back(name.data());
  for (auto& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);
  // A grandchild runs the opener so that nobody has to reap it: the middle child ends at
  // once and the grandchild is adopted by init. The pipe reports a failed exec; it closes
  // without data when the exec succeeds.
  int fds[2];
  if (platform::open_pipe_cloexec(fds) != 0) return fail(SysError::last());
  pid_t child = ::fork();
  if (child < 0) {
    SysError e = SysError::last();
    ::close(fds[0]);
    ::close(fds[1]);
    return fail(e);
  }
  if (child == 0) {
    ::close(fds[0]);
    pid_t grandchild = ::fork();
    if (grandchild == 0) {
      ::execv(program->c_str(), argv.data());
      int err = errno;
      (void)!::write(fds[1], &err, sizeof err);
      ::_exit(127);
    }
    if (grandchild < 0) {
      int err = errno;
      (void)!::write(fds[1], &err, sizeof err);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int err = 0;
  ssize_t n;
  while ((n = ::read(fds[0], &err, sizeof err)) < 0 && errno == EINTR) {
  }
  ::close(fds[0]);
  if (n == static_cast<ssize_t>(sizeof err)) return fail(SysError(err));
  return {};
}

}  // namespace

std::string_view system_opener() { return update_settings::kSystemOpener; }

Result<void, SysError> open_with_system(std::string_view text) { return start_opener({std::string(text)}); }

std::optional<std::string> browser_open_error(const Result<void, SysError>& started) {
  if (started) return std::nullopt;
  log_raw_line("Unable to open external url: " + started.error().text());
  return message_error("agent.link.browserFailed");
}

Result<void> open_external_url(std::string_view url, const LinkRules& rules) {
  auto approved = approved_external_url(url, rules);
  if (!approved) return fail(message_error("agent.link.rejected"));
  if (auto e = browser_open_error(open_with_system(*approved))) return fail(std::move(*e));
  return {};
}

Result<void> reveal_file_in_folder(std::string_view raw) {
  if (raw.find('\0') != std::string_view::npos) return fail(message_error("agent.file.folderNotFound"));
  std::string_view path = trim_white_space(raw);
  if (path.empty() || path.front() != '/') return fail(message_error("agent.file.folderNotFound"));
  const fs::path p{std::string(path)};
  std::error_code ec;
  // macOS's opener selects a file inside its folder when given "-R"; the desktop opener of
  // other systems cannot, so there a file is shown by opening the folder that holds it.
  std::vector<std::string> args;
  if (fs::is_regular_file(p, ec)) {
    if constexpr (kOpenerSelectsFiles) args = {"-R", p.string()};
    else args = {p.parent_path().string()};
  } else if (fs::is_directory(p, ec)) {
    args = {p.string()};
  } else if (p.has_relative_path() && p.has_parent_path() && fs::is_directory(p.parent_path(), ec)) {
    args = {p.parent_path().string()};
  } else {
    return fail(message_error("agent.file.folderNotFound"));
  }
  auto started = start_opener(args);
  if (!started) {
    log_raw_line("Unable to reveal " + std::string(path) + ": " + started.error().text());
    return fail(message_error("agent.file.folderOpenFailed"));
  }
  return {};
}

}  // namespace qb::desktop
