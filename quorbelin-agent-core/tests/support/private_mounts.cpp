// Private mount (and user) namespaces and tmpfs mounts for tests (see private_mounts.hpp).
#include "support/private_mounts.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>

namespace qb::test_support {
namespace {

namespace fs = std::filesystem;

// Why mounts are not possible here. Held in a function so that it exists before the test
// program's own static objects ask for private mounts while it loads.
struct Reason {
  std::mutex mutex;
  std::string text = "the test program did not ask for private mounts (QB_TEST_PRIVATE_MOUNTS)";
};
Reason& unavailable() {
  static Reason r;
  return r;
}

void set_reason(std::string why) {
  std::lock_guard<std::mutex> lock(unavailable().mutex);
  unavailable().text = std::move(why);
}

std::string reason() {
  std::lock_guard<std::mutex> lock(unavailable().mutex);
  return unavailable().text;
}

std::string first_line(const char* path) {
  std::ifstream f(path);
  std::string line;
  if (!std::getline(f, line)) return "";
  return line;
}

bool write_whole(const char* path, const std::string& text) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// The system settings that decide whether an ordinary user may have a user namespace, as text
// for a skip message.
std::string user_namespace_settings() {
  std::string out;
  for (const char* path : {"/proc/sys/kernel/unprivileged_userns_clone", "/proc/sys/user/max_user_namespaces",
                           "/proc/sys/kernel/apparmor_restrict_unprivileged_userns"}) {
    std::string value = first_line(path);
    if (value.empty()) continue;
    std::string name = std::string(path).substr(std::strlen("/proc/sys/"));
    for (char& c : name)
      if (c == '/') c = '.';
    out += (out.empty() ? "" : ", ") + name + " = " + value;
  }
  return out.empty() ? "" : " (" + out + ")";
}

std::size_t thread_count() {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = fs::directory_iterator("/proc/self/task", ec); !ec && it != fs::directory_iterator();
       it.increment(ec))
    ++n;
  return n;
}

}  // namespace

std::string enter_private_mounts() {
  const bool root = ::geteuid() == 0;
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (std::size_t threads = thread_count(); threads > 1) {
    std::string why = "the test program already ran " + std::to_string(threads) +
                      " threads when it asked for private mounts; the kernel gives a namespace only to a "
                      "process with one thread";
    set_reason(why);
    return why;
  }
  if (::unshare(root ? CLONE_NEWNS : CLONE_NEWUSER | CLONE_NEWNS) != 0) {
    std::string why = std::string(root ? "unshare(CLONE_NEWNS)" : "unshare(CLONE_NEWUSER | CLONE_NEWNS)") +
                      " failed: " + std::strerror(errno) +
                      (root ? "" : "; this system gives ordinary users no user namespace" + user_namespace_settings());
    set_reason(why);
    return why;
  }
  if (!root) {
    // Our own ids map to themselves; "deny" for setgroups must come before the group map.
    if (!write_whole("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1\n") ||
        !write_whole("/proc/self/setgroups", "deny") ||
        !write_whole("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1\n")) {
      std::string why = std::string("cannot map the user and group ids into the new user namespace: ") +
                        std::strerror(errno);
      set_reason(why);
      return why;
    }
  }
  // Mounts made here must not reach the system's mount table through shared propagation.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    std::string why = std::string("cannot make the mount namespace private: ") + std::strerror(errno);
    set_reason(why);
    return why;
  }
  set_reason("");
  return "";
}

TmpfsMount::TmpfsMount(const fs::path& where, const std::string& options) : where_(where) {
  if (::mount("tmpfs", where_.c_str(), "tmpfs", 0, options.c_str()) == 0) {
    mounted_ = true;
    return;
  }
  error_ = "cannot mount a tmpfs on " + where_.string() + " (" + std::strerror(errno) + ")";
  if (std::string why = reason(); !why.empty()) error_ += ": " + why;
}

TmpfsMount::~TmpfsMount() {
  if (mounted_) ::umount2(where_.c_str(), MNT_DETACH);
}

}  // namespace qb::test_support
