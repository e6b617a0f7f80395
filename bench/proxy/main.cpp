// Proxy detection with many silent candidates.
//
// Opens N listeners on 127.0.0.1 that accept connections but never answer the SOCKS5 greeting
// (the kernel completes the handshake; nobody reads), plus one real SOCKS5 responder, and runs
// the detection with those ports as its common ports, no environment candidates and no system
// tool. Every silent probe has to run into its own time budget, so the whole detection should
// take about one budget however many candidates there are. Prints the figures; asserts nothing.
//
//   bench-proxy-detection [silent-candidates=200] [rounds=5]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "common/async.hpp"
#include "network/proxy_detection.hpp"

namespace {

int listen_loopback(std::uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(fd, 64) != 0) {
    std::perror("listener");
    std::exit(1);
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// Answers every greeting with version 5, method 0, until the listener is shut down.
void serve_socks5(int listener) {
  for (;;) {
    int conn = ::accept(listener, nullptr, nullptr);
    if (conn < 0) return;
    unsigned char greeting[4];
    size_t got = 0;
    while (got < sizeof greeting) {
      ssize_t n = ::recv(conn, greeting + got, sizeof greeting - got, 0);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    const unsigned char answer[2] = {5, 0};
    (void)!::send(conn, answer, sizeof answer, MSG_NOSIGNAL);
    ::close(conn);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int silent_count = argc > 1 ? std::atoi(argv[1]) : 200;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;

  // Each silent candidate costs a listener, a probe socket and the accepted connection.
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = std::min<rlim_t>(files.rlim_max, static_cast<rlim_t>(silent_count) * 4 + 256);
  ::setrlimit(RLIMIT_NOFILE, &files);

  std::vector<int> listeners;
  qb::ProxyDetectionOptions options;
  options.env = [](std::string_view) { return std::optional<std::string>(); };
  options.system_tool = "/nonexistent/system-proxy-tool";
  options.common_ports.clear();
  for (int i = 0; i < silent_count; ++i) {
    std::uint16_t port = 0;
    listeners.push_back(listen_loopback(port));
    options.common_ports.push_back(port);
  }
  std::uint16_t socks_port = 0;
  int socks_listener = listen_loopback(socks_port);
  options.common_ports.push_back(socks_port);
  std::thread socks([socks_listener] { serve_socks5(socks_listener); });

  qb::AsyncRuntime rt(4);
  std::vector<double> times;
  size_t found = 0;
  for (int r = 0; r < rounds; ++r) {
    auto start = std::chrono::steady_clock::now();
    auto result = rt.block_on(qb::detect_proxy_candidates(options));
    auto elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start);
    times.push_back(elapsed.count());
    found = result.size();
  }
  std::sort(times.begin(), times.end());
  std::printf("proxy detection: %d silent candidates + 1 SOCKS5 server, %d rounds\n", silent_count,
              rounds);
  std::printf("  found %zu candidate(s) (expected 1)\n", found);
  std::printf("  wall time ms: min %.1f  median %.1f  max %.1f  (per-probe budget %lld ms)\n",
              times.front(), times[times.size() / 2], times.back(),
              static_cast<long long>(qb::kSocks5ProbeBudget.count()));

  ::shutdown(socks_listener, SHUT_RDWR);
  ::close(socks_listener);
  socks.join();
  for (int fd : listeners) ::close(fd);
  return 0;
}
