// Proxy candidates: endpoints that a Runtime page may offer the user as the machine-wide proxy.
//
// Candidates come from three sources: the proxy environment variables of the agent's own
// process, the system proxy settings as printed by the system configuration tool, and a fixed
// list of common local proxy ports. This header holds the pure part of that work: turning the
// texts of those sources into candidates, putting them in their fixed order without duplicates
// and writing the result object. Nothing here touches the network or starts a process; the
// probing and the detection command live in socks5_probe.hpp and proxy_detection.hpp.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "network/network_source.hpp"

namespace qb {

struct ProxyCandidate {
  std::string type = "socks5";  // always "socks5", whatever the source or a variable's scheme
  std::string host;
  std::uint16_t port = 0;  // never 0 in a candidate
  NetworkSource source = NetworkSource::environment;
  bool reachable = false;  // false as collected; the probe sets it

  bool operator==(const ProxyCandidate&) const = default;
};

// The proxy environment variables, in the order they are read.
inline constexpr std::array<std::string_view, 6> kProxyEnvVariables = {
    "ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"};

// The (host key, port key) pairs of the system settings, in the order they are read. The keys
// that say whether a proxy is switched on are deliberately not consulted.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kSystemProxyKeys = {{
    {"SOCKSProxy", "SOCKSPort"}, {"HTTPProxy", "HTTPPort"}, {"HTTPSProxy", "HTTPSPort"}}};

// Local ports where proxy programs commonly listen, in the order they are offered.
inline constexpr std::array<std::uint16_t, 16> kCommonProxyPorts = {
    1080, 1081, 1234, 2080, 3080, 4080, 7890, 7891, 8080, 8787, 8889, 9050, 9150, 10808, 12345,
    41080};

// Ordering key of a source: system first, then environment, then common ports.
int source_rank(NetworkSource source);

// Reads a port text: an optional single '+', then one or more ASCII digits (leading zeros
// allowed), at most 65535. Nothing for anything else and for 0.
std::optional<std::uint16_t> parse_proxy_port(std::string_view text);

// One piece of a proxy variable's value turned into at most one environment candidate. The
// scheme and any credentials are dropped; loopback spellings become "127.0.0.1".
std::optional<ProxyCandidate> env_piece_candidate(std::string_view piece);

// All candidates of one variable's value: split at ';', space, CR, LF and tab (not at commas),
// each piece in order. A value that is not valid UTF-8 gives nothing.
std::vector<ProxyCandidate> env_value_candidates(std::string_view value);

// Looks a variable up; nothing when it is not set.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The environment candidates of the six variables in order, read through `lookup` (the
// process environment by default).
std::vector<ProxyCandidate> collect_env_proxy_candidates(const EnvLookup& lookup);
std::vector<ProxyCandidate> collect_env_proxy_candidates();

// The value of the first line of the system tool's output whose key (the text before the
// line's first ':', trimmed) equals `key` exactly; the text after that ':', trimmed. Nesting and
// indentation play no part.
std::optional<std::string> find_scutil_value(std::string_view output, std::string_view key);

// The system candidates found in the system tool's output, in key-pair order. Hosts stay
// exactly as written (no loopback mapping).
std::vector<ProxyCandidate> system_candidates_from_output(std::string_view output);

// One candidate per port, host "127.0.0.1", in the order given.
std::vector<ProxyCandidate> common_port_candidates(std::span<const std::uint16_t> ports);

// Joins the three lists, orders them stably by source rank and removes later candidates whose
// host (ASCII letters lower-cased) and port were seen before.
std::vector<ProxyCandidate> merge_proxy_candidates(std::vector<ProxyCandidate> environment,
                                                   std::vector<ProxyCandidate> system,
                                                   std::vector<ProxyCandidate> common);

// Orders probe results stably by source rank, then by port.
void sort_probe_results(std::vector<ProxyCandidate>& results);

// {"platform":"macos","candidates":[{"type":..,"host":..,"port":..,"source":..,"reachable":..}]}
std::string serialize_proxy_detection(const std::vector<ProxyCandidate>& candidates);

}  // namespace qb
