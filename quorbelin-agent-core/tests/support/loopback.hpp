// Loopback peers for tests and benchmarks: a listening socket on 127.0.0.1 or ::1 on a port the
// system picks, a server that hands every connection to a test's handler on a thread of its own
// until it is destroyed, and the two port questions tests ask (is this port free, which port is
// surely closed, and claiming a port against the other test programs). Nothing here binds or connects beyond the loopback addresses, and nothing here
// needs GoogleTest: a failure to open a socket shows as port 0.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

namespace qb::test_support {

enum class Loopback { ipv4, ipv6 };

// True when a socket can be bound to `port` on 127.0.0.1 right now (nothing holds it).
bool port_is_free(std::uint16_t port);

// A port on the loopback address where nothing listens: bound once, then released.
std::uint16_t closed_port(Loopback family = Loopback::ipv4);

// Claims `port` for the rest of this process with an exclusive lock on a file named after it,
// so that test programs running side by side never hand out the same port (checking only that
// nobody listens leaves a window in which two of them pick the same free port). False when
// another process holds the claim. Claims end with their process.
bool claim_port(std::uint16_t port);

// A listening socket that nobody serves: a test looks at who knocked when it wants to know.
class LoopbackListener {
 public:
  explicit LoopbackListener(Loopback family = Loopback::ipv4, int backlog = 16);
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  // 0 when the socket could not be opened.
  std::uint16_t port() const { return port_; }
  int fd() const { return fd_; }
  // Takes a connection that is already waiting, without blocking, and closes it; false when no
  // connection waits.
  bool knocked();

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A loopback listener served by a thread of its own. Each accepted connection goes to the handler
// on that thread, one after another, and is closed when the handler returns, unless the handler
// kept it open or passed it to a thread of its own. Destroying the server wakes every wait, joins
// every thread it started and closes what it kept.
class LoopbackServer {
 public:
  using Handler = std::function<void(LoopbackServer& server, int connection)>;

  explicit LoopbackServer(Handler handler, Loopback family = Loopback::ipv4, int backlog = 16);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::uint16_t port() const { return listener_.port(); }
  // Connections accepted so far (counted before their handler runs).
  int connections() const { return connections_.load(); }

  // Waits until `fd` is readable (data or its peer's close); false once the server is stopping.
  bool wait_readable(int fd);
  // From the handler: keeps `connection` open until the server is destroyed.
  void keep_open(int connection);
  // From the handler: serves `connection` with `serve` on a thread of its own while the server
  // goes on accepting; the connection is closed when `serve` returns.
  void serve_apart(int connection, std::function<void(int connection)> serve);

 private:
  void run();

  LoopbackListener listener_;
  Handler handler_;
  int stop_[2] = {-1, -1};
  std::atomic<int> connections_{0};
  // Touched only on the server's thread (handlers run there).
  std::vector<int> kept_;
  std::vector<std::thread> apart_;
  std::thread thread_;
};

}  // namespace qb::test_support
