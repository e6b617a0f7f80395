/*
 * Gives a FileBytes its bytes by borrowing the caller's buffer or by reading the whole regular
 * file into an owned buffer. In both cases the leading signature is checked first, so a wrong file
 * is refused before any large read.
 */
#include "sheet_reader/file_bytes.hpp"

#include "sheet_reader/big_blocks.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kavo::sheet {

namespace {
// Larger files are refused rather than read whole; no legacy workbook comes near this.
constexpr std::size_t kMaxFileBytes = std::size_t{2} << 30;
}  // namespace

bool FileBytes::open(const Input& in, std::string& error, std::string_view magic) {
  auto starts_with_magic = [&](const unsigned char* p, std::size_t n) {
    return n >= magic.size() && std::memcmp(p, magic.data(), magic.size()) == 0;
  };
  if (in.data) {
    if (!starts_with_magic(in.data, in.size)) {
      error = "unknown file signature";
      return false;
    }
    data_ = in.data;
    size_ = in.size;
    return true;
  }
  // O_CLOEXEC keeps the descriptor out of any child process started while it is open.
  int fd = ::open(in.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = std::strerror(errno);
    return false;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    error = "not a regular file";
    ::close(fd);
    return false;
  }
  // 2 << 30 is 2,147,483,648 bytes. The size is checked before anything is allocated.
  if (static_cast<std::uint64_t>(st.st_size) > kMaxFileBytes) {
    error = "file too large";
    ::close(fd);
    return false;
  }
  if (!magic.empty()) {
    unsigned char head[16];
    ssize_t n = ::pread(fd, head, magic.size(), 0);
    if (n < 0 || !starts_with_magic(head, static_cast<std::size_t>(n))) {
      error = n < 0 ? std::strerror(errno) : "unknown file signature";
      ::close(fd);
      return false;
    }
  }
  const auto want = static_cast<std::size_t>(st.st_size);
  // At least one byte is allocated, so an empty file still gives a non-null data().
  owned_.reset(new unsigned char[want > 0 ? want : 1]);
  advise_huge_pages(owned_.get(), want);
  std::size_t got = 0;
  while (got < want) {
    ssize_t n = ::read(fd, owned_.get() + got, want - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = std::strerror(errno);
      ::close(fd);
      return false;
    }
    if (n == 0) break;  // the file shrank while we read it
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  data_ = owned_.get();
  // size_ is what was actually read, which is less than st_size when the file shrank during the
  // loop.
  size_ = got;
  return true;
}

}  // namespace kavo::sheet
