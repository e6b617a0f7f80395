#include "shell/single_instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <thread>

#include "common/log.hpp"
#include "common/platform.hpp"
#include "common/sys_error.hpp"

namespace qb::desktop::shell {
namespace {

constexpr const char* kLockName = ".quorbelin-agent.lock";
constexpr const char* kSocketName = ".quorbelin-agent.sock";

// The socket's address: its path in the data folder when that fits, otherwise an abstract
// name derived from the path (socket paths are limited to 107 bytes).
sockaddr_un socket_address(const std::filesystem::path& data_dir, socklen_t& len) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = (data_dir / kSocketName).string();
  if (path.size() < sizeof(addr.sun_path)) {
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  } else {
    std::string name = "quorbelin-agent-" + std::to_string(std::hash<std::string>{}(path));
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  }
  return addr;
}

bool write_all(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Message: the working folder, then each argument, each ended by a NUL byte.
std::string encode(const std::string& cwd, const std::vector<std::string>& args) {
  std::string out = cwd;
  out.push_back('\0');
  for (auto& a : args) {
    out += a;
    out.push_back('\0');
  }
  return out;
}

class Primary final : public SingleInstance {
 public:
  Primary(int lock_fd, int listen_fd) : lock_fd_(lock_fd), listen_fd_(listen_fd) {}
  ~Primary() override {
    // The process ends through the event loop and never destroys this; the lock goes with it.
  }

  void listen(std::function<void(std::vector<std::string>, std::string)> cb) override {
    std::thread([fd = listen_fd_, cb = std::move(cb)] {
      for (;;) {
        int conn = platform::accept_cloexec(fd);
        if (conn < 0) {
          if (errno == EINTR || errno == ECONNABORTED) continue;
          log_line("single-instance listener stopped: " + SysError::last().text());
          return;
        }
        // Only a launch by the same user may hand over: an abstract socket name is reachable
        // by every local user, so the peer's credentials are checked.
        ucred peer{};
        socklen_t peer_len = sizeof peer;
        if (::getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &peer, &peer_len) != 0 || peer.uid != ::getuid()) {
          ::close(conn);
          continue;
        }
        std::string data;
        char buf[4096];
        for (;;) {
          ssize_t n = ::read(conn, buf, sizeof buf);
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) break;
          data.append(buf, static_cast<size_t>(n));
          if (data.size() > (1u << 20)) break;
        }
        write_all(conn, "ok");
        ::close(conn);
        std::vector<std::string> parts;
        size_t start = 0;
        for (size_t i = 0; i < data.size(); ++i)
          if (data[i] == '\0') {
            parts.push_back(data.substr(start, i - start));
            start = i + 1;
          }
        std::string cwd = parts.empty() ? std::string() : parts.front();
        if (!parts.empty()) parts.erase(parts.begin());
        cb(std::move(parts), std::move(cwd));
      }
    }).detach();
  }

 private:
  int lock_fd_;
  int listen_fd_;
};

}  // namespace

Result<HandOff> claim_single_instance(const std::filesystem::path& data_dir,
                                      const std::vector<std::string>& args) {
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  std::string lock_path = (data_dir / kLockName).string();
  int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_fd < 0) return fail("unable to open " + lock_path + ": " + SysError::last().text());
  socklen_t len = 0;
  sockaddr_un addr = socket_address(data_dir, len);

  if (::flock(lock_fd, LOCK_EX | LOCK_NB) == 0) {
    // First instance: a socket file left by a crashed run is replaced.
    if (addr.sun_path[0] != '\0') ::unlink(addr.sun_path);
    int fd = platform::open_socket_cloexec(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) return fail("unable to create the single-instance socket: " + SysError::last().text());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 8) != 0) {
      std::string err = SysError::last().text();
      ::close(fd);
      return fail("unable to listen on the single-instance socket: " + err);
    }
    std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(lock_fd, 0) == 0) (void)!::pwrite(lock_fd, pid.data(), pid.size(), 0);
    HandOff h;
    h.primary = std::make_unique<Primary>(lock_fd, fd);
    return h;
  }
  ::close(lock_fd);

  // Another launch holds the lock. It binds its socket right after taking the lock, so a few
  // attempts cover a first instance that is still starting.
  char cwd_buf[4096];
  std::string cwd = ::getcwd(cwd_buf, sizeof cwd_buf) ? cwd_buf : "";
  std::string message = encode(cwd, args);
  for (int attempt = 0; attempt < 50; ++attempt) {
    int fd = platform::open_socket_cloexec(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) break;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0) {
      bool ok = write_all(fd, message);
      ::shutdown(fd, SHUT_WR);
      char ack[2];
      while (ok && ::read(fd, ack, sizeof ack) > 0) {
      }
      ::close(fd);
      HandOff h;
      h.handed_over = true;
      return h;
    }
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return fail(std::string("another instance holds the lock but does not answer"));
}

}  // namespace qb::desktop::shell
