// The SOCKS5 greeting probe: does a candidate endpoint behave like a SOCKS5 proxy that a
// Runtime could use without authentication or with a user name and password?
//
// The probe opens one TCP connection, sends the method-selection greeting (version 5, two
// methods: none and user/password), reads the two-byte answer and closes the connection. It
// never authenticates and never asks the proxy to connect anywhere. Every step runs under one
// deadline, so a probe ends soon whatever the peer does; name lookups run on the blocking pool
// and their late answers are dropped.
#pragma once

#include <asio.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/async.hpp"
#include "network/proxy_candidate.hpp"

namespace qb {

inline constexpr std::chrono::milliseconds kSocks5ProbeBudget{650};

// The candidate with `reachable` true when the endpoint answered the greeting with version 5
// and method 0 or 2; nothing for every failure (lookup, connect, write, short or wrong answer,
// deadline). Never throws.
Task<std::optional<ProxyCandidate>> probe_socks5_candidate(
    ProxyCandidate candidate, std::chrono::steady_clock::duration budget = kSocks5ProbeBudget);

// Turns a host name into the addresses it stands for, with `port` on each; blocks while it asks.
using ProbeHostLookup =
    std::function<std::vector<asio::ip::tcp::endpoint>(const std::string& host, std::uint16_t port)>;

// The addresses a host and port stand for: an IPv4 dotted-decimal or bare IPv6 literal gives
// exactly that address; any other host is looked up on the blocking pool, by `lookup` when one
// is given (tests hold a lookup there) and otherwise by the system resolver, addresses in the
// resolver's order. Empty when the lookup fails or finds nothing. Waits at most until
// `deadline`; a lookup still running then is abandoned, and still counts as a job of the
// caller's runtime until it returns.
Task<std::vector<asio::ip::tcp::endpoint>> resolve_probe_host(
    std::string host, std::uint16_t port, std::chrono::steady_clock::time_point deadline,
    ProbeHostLookup lookup = {});

// Connects to the endpoints one after another and runs the greeting on the first connection
// that succeeds. True when the answer passes. No deadline of its own: the caller bounds it.
Task<bool> greet_socks5(std::vector<asio::ip::tcp::endpoint> endpoints);

}  // namespace qb
