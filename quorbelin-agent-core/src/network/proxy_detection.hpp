// Proxy detection: the body of the `detect_network_proxy` command.
//
// It gathers candidates from the proxy environment variables, the system proxy settings (the
// output of `/usr/sbin/scutil --proxy`, where that tool exists) and the common local proxy
// ports, orders them and drops duplicates, probes every remaining candidate with the SOCKS5
// greeting at the same time, and answers with those that passed:
//
//   {"platform":"macos","candidates":[{"type":"socks5","host":"127.0.0.1","port":1080,
//     "source":"environment","reachable":true}]}
//
// Detection never fails: a source or probe that fails only contributes no candidate. It holds
// no lock and touches no shared state, so any number may run at once. It is bounded in time:
// at most the system tool's deadline, then all probes together within one probe budget.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/async.hpp"
#include "network/proxy_candidate.hpp"
#include "network/socks5_probe.hpp"

namespace qb {

// Where detection looks. The defaults are the agent's own; tests and benchmarks narrow them to
// endpoints they own (their own variables, a recorded tool, ports they listen on).
struct ProxyDetectionOptions {
  EnvLookup env;  // empty: the agent's own environment
  std::string system_tool = "/usr/sbin/scutil";
  std::vector<std::string> system_tool_args = {"--proxy"};
  std::chrono::steady_clock::duration system_deadline = std::chrono::seconds(4);
  std::vector<std::uint16_t> common_ports{kCommonProxyPorts.begin(), kCommonProxyPorts.end()};
  std::chrono::steady_clock::duration probe_budget = kSocks5ProbeBudget;
};

// Runs `tool` with `args`, standard output and error captured, and waits without blocking a
// thread for its exit and the end of both streams, all within `deadline` from the start. Its
// standard output when it exited with status 0; nothing when it could not start, failed, or
// was still running at the deadline (it is then left to end on its own and reaped in the
// background, never killed).
Task<std::optional<std::string>> run_captured_tool(std::string tool, std::vector<std::string> args,
                                                   std::chrono::steady_clock::duration deadline);

// The system candidates: the tool's output parsed by system_candidates_from_output, or none.
Task<std::vector<ProxyCandidate>> collect_system_proxy_candidates(
    const ProxyDetectionOptions& options);

// Probes every candidate at once (no limit on their number) and returns those that passed,
// ordered by source rank, then port.
Task<std::vector<ProxyCandidate>> probe_proxy_candidates(
    std::vector<ProxyCandidate> candidates, std::chrono::steady_clock::duration budget);

// The whole detection; returns the passing candidates in result order.
Task<std::vector<ProxyCandidate>> detect_proxy_candidates(ProxyDetectionOptions options);

// The command body: the compact JSON result object of the agent's own detection.
Task<std::string> detect_network_proxy();
Task<std::string> detect_network_proxy(ProxyDetectionOptions options);

}  // namespace qb
