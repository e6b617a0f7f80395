// Loopback listeners and servers for tests (see loopback.hpp).
#include "support/loopback.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

namespace qb::test_support {
namespace {

// Binds a stream socket to the loopback address of `family` on `port` (0: the system picks) and
// reports the port it got; -1 when that fails.
int bind_loopback(Loopback family, std::uint16_t port, int flags, std::uint16_t& bound) {
  const bool v6 = family == Loopback::ipv6;
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | flags, 0);
  if (fd < 0) return -1;
  sockaddr_storage s{};
  socklen_t len;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&s);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    a->sin6_port = htons(port);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&s);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a->sin_port = htons(port);
    len = sizeof *a;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&s), len) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&s), &len) != 0) {
    ::close(fd);
    return -1;
  }
  bound = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&s)->sin6_port
                   : reinterpret_cast<sockaddr_in*>(&s)->sin_port);
  return fd;
}

}  // namespace

bool port_is_free(std::uint16_t port) {
  std::uint16_t bound = 0;
  int fd = bind_loopback(Loopback::ipv4, port, 0, bound);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

bool claim_port(std::uint16_t port) {
  static const std::filesystem::path dir = [] {
    std::filesystem::path d = std::filesystem::temp_directory_path() / "qb-test-port-claims";
    std::error_code ec;
    std::filesystem::create_directories(d, ec);
    std::filesystem::permissions(d, std::filesystem::perms::all, ec);
    return d;
  }();
  int fd = ::open((dir / std::to_string(port)).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  // Whoever made the file first, every user's test programs may claim the port after it.
  (void)::fchmod(fd, 0666);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  return true;  // the descriptor stays open, and the claim with it, until the process ends
}

std::uint16_t closed_port(Loopback family) {
  std::uint16_t port = 0;
  int fd = bind_loopback(family, 0, 0, port);
  if (fd < 0) return 0;
  ::close(fd);
  return port;
}

LoopbackListener::LoopbackListener(Loopback family, int backlog) {
  std::uint16_t port = 0;
  // Non-blocking, so that knocked() never waits; a server polls before it accepts.
  fd_ = bind_loopback(family, 0, SOCK_NONBLOCK, port);
  if (fd_ >= 0 && ::listen(fd_, backlog) == 0) port_ = port;
}

LoopbackListener::~LoopbackListener() {
  if (fd_ >= 0) ::close(fd_);
}

bool LoopbackListener::knocked() {
  int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (c < 0) return false;
  ::close(c);
  return true;
}

LoopbackServer::LoopbackServer(Handler handler, Loopback family, int backlog)
    : listener_(family, backlog), handler_(std::move(handler)) {
  if (::pipe(stop_) != 0) return;
  if (listener_.port() != 0) thread_ = std::thread([this] { run(); });
}

LoopbackServer::~LoopbackServer() {
  if (stop_[1] >= 0) (void)!::write(stop_[1], "x", 1);
  if (thread_.joinable()) thread_.join();
  for (int fd : stop_)
    if (fd >= 0) ::close(fd);
}

bool LoopbackServer::wait_readable(int fd) {
  // The stop pipe is never drained: once written, every wait on every thread sees it.
  pollfd fds[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
  for (;;) {
    int r = ::poll(fds, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (fds[1].revents) return false;
    if (fds[0].revents) return true;
  }
}

void LoopbackServer::keep_open(int connection) { kept_.push_back(connection); }

void LoopbackServer::serve_apart(int connection, std::function<void(int)> serve) {
  apart_.emplace_back([connection, serve = std::move(serve)] {
    serve(connection);
    ::close(connection);
  });
}

void LoopbackServer::run() {
  while (wait_readable(listener_.fd())) {
    int conn = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    ++connections_;
    const auto kept = kept_.size();
    const auto apart = apart_.size();
    handler_(*this, conn);
    if (kept_.size() == kept && apart_.size() == apart) ::close(conn);
  }
  for (auto& t : apart_) t.join();
  for (int fd : kept_) ::close(fd);
}

}  // namespace qb::test_support
