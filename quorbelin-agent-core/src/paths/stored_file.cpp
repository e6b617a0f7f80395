#include "paths/stored_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "common/platform.hpp"

namespace qb {

namespace {

SysError with_path(const std::filesystem::path& path, int code, std::string what) {
  return SysError::with_text(code, path.native() + ": " + std::move(what));
}

SysError with_path(const std::filesystem::path& path, const SysError& e) {
  return with_path(path, e.code, e.text());
}

// Closes the descriptor on every way out of read_stored_file.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Result<std::string, SysError> read_stored_file(const std::filesystem::path& path,
                                               std::size_t max_bytes) {
  // O_NONBLOCK keeps the open of a named pipe without a writer from waiting forever; on a
  // regular file it changes nothing. O_NOFOLLOW refuses a final symbolic link with ELOOP.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    SysError e = SysError::last();
    if (e.code == ELOOP)
      return fail(with_path(path, ELOOP, "is a symbolic link, which is never followed for a stored file"));
    return fail(with_path(path, e));
  }
  FdCloser closer{fd};

  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(with_path(path, SysError::last()));
  if (S_ISDIR(st.st_mode)) return fail(with_path(path, SysError(EISDIR)));
  if (!S_ISREG(st.st_mode)) return fail(with_path(path, EINVAL, "is not a regular file"));
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > max_bytes)
    return fail(with_path(path, EFBIG,
                          "is larger than the " + std::to_string(max_bytes) + " bytes allowed"));

  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[16 * 1024];
  for (;;) {
    // One byte more than the cap may be read: that is how a file that grew is noticed.
    const std::size_t room = max_bytes + 1 - out.size();
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, room));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(with_path(path, SysError::last()));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > max_bytes)
      return fail(with_path(path, EFBIG,
                            "is larger than the " + std::to_string(max_bytes) + " bytes allowed"));
  }
  return out;
}

bool stored_entry_exists(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

Result<void, SysError> sync_folder(const std::filesystem::path& folder) {
  const std::filesystem::path dir = folder.empty() ? std::filesystem::path(".") : folder;
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(SysError::last());
  FdCloser closer{fd};
  // Some file systems cannot sync a folder and say so with EINVAL; the rename is then as
  // durable as they can make it.
  if (auto synced = platform::full_sync(fd); !synced && synced.error().code != EINVAL) return synced;
  return {};
}

}  // namespace qb
