/*
 * Loops ::write past short writes and EINTR until every byte is out, answering 0, the failing
 * errno, or EIO when write returns 0.
 */
#include "lib/fd_write.hpp"

#include <unistd.h>

#include <cerrno>

namespace kavo {

int write_all(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    p += n;
    size -= std::size_t(n);
  }
  return 0;
}

}  // namespace kavo
