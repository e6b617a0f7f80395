/*
 * Opens a path without following a link and without blocking on a FIFO or a device. It keeps the
 * descriptor only for a regular file, then restores blocking mode for the caller's reads and
 * writes.
 */
#include "full_update/regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qb {

Result<int, SysError> open_regular_file(const std::filesystem::path& path, int flags, mode_t mode) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(SysError::last());
  // Every refusal after a successful open closes fd first, so no failing path leaves the
  // descriptor open.
  auto refuse = [fd](SysError e) {
    ::close(fd);
    return fail(std::move(e));
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return refuse(SysError::last());
  if (!S_ISREG(st.st_mode)) return refuse(SysError::with_text(EINVAL, path.native() + ": not a regular file"));
  const int status = ::fcntl(fd, F_GETFL);
  if (status < 0) return refuse(SysError::last());
  if ((status & O_NONBLOCK) != 0 && ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) return refuse(SysError::last());
  return fd;
}

}  // namespace qb
