#include "network/socks5_probe.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <array>
#include <cstring>
#include <memory>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include "network/own_strand.hpp"

namespace qb {

namespace {

// Completion token that hands errors back as values instead of throwing them.
constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

using asio::ip::tcp;
using Endpoints = std::vector<tcp::endpoint>;

// Version 5, two methods offered: 0x00 (no authentication) and 0x02 (user name and password).
constexpr std::array<unsigned char, 4> kGreeting = {0x05, 0x02, 0x00, 0x02};

// The system resolver, called on a thread of the blocking pool.
Endpoints lookup_host(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0) return {};
  Endpoints out;
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      sockaddr_in sa;
      std::memcpy(&sa, ai->ai_addr, sizeof sa);
      asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &sa.sin_addr, b.size());
      out.emplace_back(asio::ip::address_v4(b), port);
    } else if (ai->ai_family == AF_INET6) {
      sockaddr_in6 sa;
      std::memcpy(&sa, ai->ai_addr, sizeof sa);
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &sa.sin6_addr, b.size());
      out.emplace_back(asio::ip::address_v6(b, sa.sin6_scope_id), port);
    }
  }
  freeaddrinfo(list);
  return out;
}

bool aborted(const std::error_code& ec) { return ec == asio::error::operation_aborted; }

Task<bool> resolve_and_greet(std::string host, std::uint16_t port,
                             std::chrono::steady_clock::time_point deadline) {
  Endpoints endpoints = co_await resolve_probe_host(std::move(host), port, deadline);
  if (endpoints.empty()) co_return false;
  co_return co_await greet_socks5(std::move(endpoints));
}

}  // namespace

namespace {
Task<std::vector<tcp::endpoint>> resolve_on_strand(std::string host, std::uint16_t port,
                                                   std::chrono::steady_clock::time_point deadline,
                                                   ProbeHostLookup lookup);
Task<std::optional<ProxyCandidate>> probe_on_strand(ProxyCandidate candidate,
                                                    std::chrono::steady_clock::duration budget);
}  // namespace

Task<std::vector<tcp::endpoint>> resolve_probe_host(
    std::string host, std::uint16_t port, std::chrono::steady_clock::time_point deadline,
    ProbeHostLookup lookup) {
  auto task = resolve_on_strand(std::move(host), port, deadline, std::move(lookup));
  co_return co_await on_own_strand(std::move(task));
}

Task<std::optional<ProxyCandidate>> probe_socks5_candidate(
    ProxyCandidate candidate, std::chrono::steady_clock::duration budget) {
  auto task = probe_on_strand(std::move(candidate), budget);
  co_return co_await on_own_strand(std::move(task));
}

namespace {
Task<std::vector<tcp::endpoint>> resolve_on_strand(std::string host, std::uint16_t port,
                                                   std::chrono::steady_clock::time_point deadline,
                                                   ProbeHostLookup lookup) {
  std::error_code parse_error;
  asio::ip::address literal = asio::ip::make_address(host, parse_error);
  if (!parse_error) co_return Endpoints{tcp::endpoint(literal, port)};

  // The lookup blocks, so it runs on the blocking pool and hands its answer over a channel
  // that this coroutine can stop waiting on. The channel has room for the answer, so a lookup
  // that finishes after the deadline drops it there and nobody is left waiting. The lookup
  // counts as a job of this runtime's, which therefore outlives it.
  using Channel = asio::experimental::concurrent_channel<void(std::error_code, Endpoints)>;
  auto executor = co_await asio::this_coro::executor;
  auto channel = std::make_shared<Channel>(executor, 1);
  if (!lookup) lookup = lookup_host;
  post_blocking_job(executor, [channel, host, port, lookup = std::move(lookup)] {
    channel->try_send(std::error_code{}, lookup(host, port));
  });

  asio::steady_timer timer(executor, deadline);
  using namespace asio::experimental::awaitable_operators;
  try {
    auto answer = channel->async_receive(asio::use_awaitable);
    auto expiry = timer.async_wait(asio::use_awaitable);
    auto first = co_await (std::move(answer) || std::move(expiry));
    if (first.index() == 0) co_return std::get<0>(std::move(first));
  } catch (const std::exception&) {
  }
  co_return Endpoints{};
}
}  // namespace

Task<bool> greet_socks5(std::vector<tcp::endpoint> endpoints) {
  auto executor = co_await asio::this_coro::executor;
  tcp::socket socket(executor);
  bool connected = false;
  for (const auto& endpoint : endpoints) {
    std::error_code ignored;
    socket.close(ignored);
    auto [ec] = co_await socket.async_connect(endpoint, kAsTuple);
    if (!ec) {
      connected = true;
      break;
    }
    // A cancelled attempt means the probe's time is up: no further address is tried.
    if (aborted(ec)) co_return false;
  }
  if (!connected) co_return false;

  auto [write_error, written] = co_await asio::async_write(
      socket, asio::buffer(kGreeting), kAsTuple);
  if (write_error) co_return false;

  std::array<unsigned char, 2> answer{};
  auto [read_error, read] = co_await asio::async_read(
      socket, asio::buffer(answer), asio::transfer_exactly(answer.size()),
      kAsTuple);
  if (read_error || read != answer.size()) co_return false;
  co_return answer[0] == 0x05 && (answer[1] == 0x00 || answer[1] == 0x02);
}

namespace {
Task<std::optional<ProxyCandidate>> probe_on_strand(ProxyCandidate candidate,
                                                    std::chrono::steady_clock::duration budget) {
  const auto deadline = std::chrono::steady_clock::now() + budget;
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, deadline);
  using namespace asio::experimental::awaitable_operators;
  bool passed = false;
  try {
    // Whichever ends first wins; the other is cancelled, which closes the connection.
    // Named awaitables rather than temporaries inside the co_await: GCC 12 destroys temporary
    // arguments of calls in a co_await expression twice.
    auto work = resolve_and_greet(candidate.host, candidate.port, deadline);
    auto expiry = timer.async_wait(asio::use_awaitable);
    auto first = co_await (std::move(work) || std::move(expiry));
    passed = first.index() == 0 && std::get<0>(first);
  } catch (const std::exception&) {
    passed = false;
  }
  if (!passed) co_return std::nullopt;
  candidate.reachable = true;
  co_return candidate;
}

}  // namespace

}  // namespace qb
