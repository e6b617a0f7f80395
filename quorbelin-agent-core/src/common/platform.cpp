#include "common/platform.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#if defined(__linux__)
#include <sys/syscall.h>
#endif
#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

namespace qb::platform {

namespace {

// Marks a descriptor close-on-exec after the fact. Between its creation and this call another
// thread's fork could copy it into a child; the agent forks only in ChildProcess and in the few
// tools it runs, and every child there closes all descriptors it was not meant to get.
int set_cloexec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  if (flags < 0) return -1;
  return ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

int close_keeping_errno(int fd) {
  int err = errno;
  ::close(fd);
  errno = err;
  return -1;
}

// fsync, repeated while a signal interrupts it.
Result<void, SysError> plain_sync(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return fail(SysError::last());
  }
  return {};
}

}  // namespace

Result<void, SysError> full_sync(int fd) {
#if defined(F_FULLFSYNC)
  for (;;) {
    if (::fcntl(fd, F_FULLFSYNC) != -1) return {};
    const int err = errno;
    if (err == EINTR) continue;
    // Refused by the file system rather than failed: the plain flush is the most it offers.
    // Any other error (an I/O error above all) is the answer; a second call could report
    // success for data that never reached the disk.
    if (err == ENOTSUP || err == EOPNOTSUPP || err == EINVAL || err == ENOTTY) return plain_sync(fd);
    return fail(SysError(err));
  }
#else
  return plain_sync(fd);
#endif
}

int open_pipe_cloexec(int fds[2]) {
#if defined(__linux__)
  return ::pipe2(fds, O_CLOEXEC);
#else
  if (::pipe(fds) != 0) return -1;
  if (set_cloexec(fds[0]) != 0 || set_cloexec(fds[1]) != 0) {
    int err = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    errno = err;
    return -1;
  }
  return 0;
#endif
}

int open_socket_cloexec(int domain, int type, int protocol) {
#if defined(SOCK_CLOEXEC)
  return ::socket(domain, type | SOCK_CLOEXEC, protocol);
#else
  int fd = ::socket(domain, type, protocol);
  if (fd < 0) return -1;
  if (set_cloexec(fd) != 0) return close_keeping_errno(fd);
  return fd;
#endif
}

int accept_cloexec(int listener) {
#if defined(__linux__)
  return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
#else
  int fd = ::accept(listener, nullptr, nullptr);
  if (fd < 0) return -1;
  if (set_cloexec(fd) != 0) return close_keeping_errno(fd);
  return fd;
#endif
}

int descriptor_limit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur > 0) {
    return rl.rlim_cur > static_cast<rlim_t>(INT_MAX) ? INT_MAX : static_cast<int>(rl.rlim_cur);
  }
  long n = ::sysconf(_SC_OPEN_MAX);
  return n > 0 && n < INT_MAX ? static_cast<int>(n) : 65536;
}

int dup_cloexec_in_child(int from, int to) {
#if defined(__linux__)
  return ::dup3(from, to, O_CLOEXEC);
#else
  if (::dup2(from, to) < 0) return -1;
  return set_cloexec(to);
#endif
}

void close_descriptors_from_in_child(int lowest, int limit) {
#if defined(__linux__) && defined(SYS_close_range)
  // One call where the kernel has it (5.9 and later); older kernels answer ENOSYS.
  if (::syscall(SYS_close_range, static_cast<unsigned>(lowest), ~0u, 0u) == 0) return;
#endif
  for (int fd = lowest; fd < limit; ++fd) ::close(fd);
}

std::optional<std::filesystem::path> current_executable_path() {
  char buf[PATH_MAX];
#if defined(__linux__)
  char* resolved = ::realpath("/proc/self/exe", buf);
  if (!resolved) return std::nullopt;
  return std::filesystem::path(resolved);
#elif defined(__APPLE__)
  char raw[PATH_MAX];
  uint32_t size = sizeof raw;
  if (_NSGetExecutablePath(raw, &size) != 0) return std::nullopt;
  if (!::realpath(raw, buf)) return std::nullopt;
  return std::filesystem::path(buf);
#else
  (void)buf;
  return std::nullopt;
#endif
}

int open_process_exit_descriptor(pid_t pid) {
#if defined(__linux__) && defined(SYS_pidfd_open)
  // A process descriptor (Linux 5.3 and later) turns readable when the process ends.
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return -1;
  if (set_cloexec(fd) != 0) return close_keeping_errno(fd);
  return fd;
#else
  (void)pid;
  return -1;
#endif
}

}  // namespace qb::platform
