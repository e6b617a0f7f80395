/*
 * Turns the texts of the three candidate sources into proxy candidates and puts them in order.
 * Environment values are split into pieces, and each piece is stripped of quotes, any key prefix,
 * scheme, credentials and trailing slashes before its host and port are read. System tool output
 * is searched line by line for fixed key pairs, and common ports become loopback candidates.
 * merge_proxy_candidates then ranks the candidates by source and drops repeats, sort_probe_results
 * orders the probed list, and serialize_proxy_detection writes the reply object by hand, putting
 * every text value through append_json_string.
 */
#include "network/proxy_candidate.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <utility>

#include "common/json_record.hpp"
#include "common/message.hpp"
#include "common/text.hpp"

namespace qb {

namespace {

// Only ASCII letters fold, so "LocalHost" equals "localhost", while the bytes of any other
// character must match exactly.
bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Strips from both ends repeatedly, so with the set "\"'," the piece "\"'x',\"" becomes x.
std::string_view trim_chars(std::string_view s, std::string_view chars) {
  while (!s.empty() && chars.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && chars.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

// Loopback spellings that the environment may use for the local machine: the name localhost,
// any IPv4 address of 127.0.0.0/8 and the IPv6 loopback address in any notation.
bool is_loopback_spelling(const std::string& host) {
  if (equals_ascii_nocase(host, "localhost")) return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1)
    return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  // "::1" and "0:0:0:0:0:0:0:1" parse to the same address, so both count as loopback.
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

}  // namespace

// manual ranks last. The return after the switch covers a value outside the four enumerators.
int source_rank(NetworkSource source) {
  switch (source) {
    case NetworkSource::system: return 0;
    case NetworkSource::environment: return 1;
    case NetworkSource::common_port: return 2;
    case NetworkSource::manual: return 3;
  }
  return 3;
}

std::optional<std::uint16_t> parse_proxy_port(std::string_view text) {
  // Only one '+' is removed, so "++80" leaves "+80", whose '+' then fails the digit test.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // For "065536" the value runs 0, 6, 65, 655, 6553, 65536 and stops there. It never exceeds
    // 655359 before this test, which is far below the uint32 limit.
    if (value > 65535) return std::nullopt;  // stops before any overflow, leading zeros or not
  }
  if (value == 0) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::optional<ProxyCandidate> env_piece_candidate(std::string_view piece) {
  piece = trim_white_space(piece);
  piece = trim_chars(piece, "\"',");
  if (piece.empty() || equals_ascii_nocase(piece, "none")) return std::nullopt;
  if (auto eq = piece.rfind('='); eq != std::string_view::npos) piece = piece.substr(eq + 1);
  if (auto scheme = piece.find("://"); scheme != std::string_view::npos)
    piece = piece.substr(scheme + 3);
  // Cutting at the last '@' drops user and password together, even a password that itself contains
  // '@'.
  if (auto at = piece.rfind('@'); at != std::string_view::npos) piece = piece.substr(at + 1);
  while (!piece.empty() && piece.back() == '/') piece.remove_suffix(1);

  // The last ':' is used so that "[::1]:1080" splits before the port. The brackets are then
  // trimmed, and "::1" maps to 127.0.0.1.
  auto colon = piece.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto port = parse_proxy_port(trim_chars(piece.substr(colon + 1), "/"));
  if (!port) return std::nullopt;
  std::string host(trim_white_space(trim_chars(piece.substr(0, colon), "[]")));
  if (host.empty()) return std::nullopt;
  if (is_loopback_spelling(host)) host = "127.0.0.1";

  ProxyCandidate c;
  c.host = std::move(host);
  c.port = *port;
  c.source = NetworkSource::environment;
  return c;
}

std::vector<ProxyCandidate> env_value_candidates(std::string_view value) {
  std::vector<ProxyCandidate> out;
  if (!is_valid_utf8(value)) return out;
  size_t start = 0;
  // Using <= means the empty piece after a trailing separator is still examined, and it is dropped
  // as empty. An empty value runs the loop exactly once.
  while (start <= value.size()) {
    size_t end = value.find_first_of("; \r\n\t", start);
    if (end == std::string_view::npos) end = value.size();
    if (auto c = env_piece_candidate(value.substr(start, end - start))) out.push_back(*c);
    start = end + 1;
  }
  return out;
}

std::vector<ProxyCandidate> collect_env_proxy_candidates(const EnvLookup& lookup) {
  std::vector<ProxyCandidate> out;
  // The same endpoint in several variables gives repeated candidates here; merge_proxy_candidates
  // removes them later.
  for (std::string_view name : kProxyEnvVariables) {
    auto value = lookup(name);
    if (!value) continue;
    auto found = env_value_candidates(*value);
    out.insert(out.end(), found.begin(), found.end());
  }
  return out;
}

std::vector<ProxyCandidate> collect_env_proxy_candidates() {
  return collect_env_proxy_candidates([](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  });
}

std::optional<std::string> find_scutil_value(std::string_view output, std::string_view key) {
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    std::string_view line = output.substr(start, end - start);
    start = end + 1;
    // Removing a trailing CR lets output with CRLF line ends match the same keys.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    // The key comparison is exact and case-sensitive.
    if (trim_white_space(line.substr(0, colon)) != key) continue;
    return std::string(trim_white_space(line.substr(colon + 1)));
  }
  return std::nullopt;
}

std::vector<ProxyCandidate> system_candidates_from_output(std::string_view output) {
  std::vector<ProxyCandidate> out;
  for (const auto& [host_key, port_key] : kSystemProxyKeys) {
    // A missing host key gives an empty host, and that pair is skipped below. A host without a
    // port key is skipped as well.
    std::string host = find_scutil_value(output, host_key).value_or("");
    auto port_text = find_scutil_value(output, port_key);
    if (!port_text) continue;
    auto port = parse_proxy_port(*port_text);
    // A host that is not UTF-8 text could not be written into the page's JSON reply (nor be
    // typed by the user); it is no candidate, like an environment value that is not UTF-8.
    if (!port || host.empty() || !is_valid_utf8(host)) continue;
    ProxyCandidate c;
    c.host = std::move(host);
    c.port = *port;
    c.source = NetworkSource::system;
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<ProxyCandidate> common_port_candidates(std::span<const std::uint16_t> ports) {
  std::vector<ProxyCandidate> out;
  out.reserve(ports.size());
  for (std::uint16_t port : ports) {
    ProxyCandidate c;
    c.host = "127.0.0.1";
    c.port = port;
    c.source = NetworkSource::common_port;
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<ProxyCandidate> merge_proxy_candidates(std::vector<ProxyCandidate> environment,
                                                   std::vector<ProxyCandidate> system,
                                                   std::vector<ProxyCandidate> common) {
  std::vector<ProxyCandidate> all = std::move(environment);
  all.insert(all.end(), std::make_move_iterator(system.begin()),
             std::make_move_iterator(system.end()));
  all.insert(all.end(), std::make_move_iterator(common.begin()),
             std::make_move_iterator(common.end()));
  // The sort is stable, so candidates of one source keep their collected order, for example the
  // variable order of the environment.
  std::stable_sort(all.begin(), all.end(), [](const ProxyCandidate& a, const ProxyCandidate& b) {
    return source_rank(a.source) < source_rank(b.source);
  });
  std::set<std::pair<std::string, std::uint16_t>> seen;
  std::vector<ProxyCandidate> out;
  for (auto& c : all)
    if (seen.emplace(ascii_lower(c.host), c.port).second) out.push_back(std::move(c));
  return out;
}

void sort_probe_results(std::vector<ProxyCandidate>& results) {
  std::stable_sort(results.begin(), results.end(),
                   [](const ProxyCandidate& a, const ProxyCandidate& b) {
                     int ra = source_rank(a.source), rb = source_rank(b.source);
                     if (ra != rb) return ra < rb;
                     // Ties in source fall back to the port, so environment results on 7890 and
                     // 1080 come out with 1080 first, whatever order the probes finished in.
                     return a.port < b.port;
                   });
}

std::string serialize_proxy_detection(const std::vector<ProxyCandidate>& candidates) {
  std::string out = "{\"platform\":\"macos\",\"candidates\":[";
  bool first = true;
  for (const auto& c : candidates) {
    if (!first) out += ',';
    first = false;
    out += "{\"type\":";
    append_json_string(out, c.type);
    out += ",\"host\":";
    append_json_string(out, c.host);
    // The port is written as an unquoted JSON number.
    out += ",\"port\":" + std::to_string(c.port);
    out += ",\"source\":";
    append_json_string(out, network_source_name(c.source));
    out += ",\"reachable\":";
    out += c.reachable ? "true" : "false";
    out += '}';
  }
  out += "]}";
  return out;
}

}  // namespace qb
