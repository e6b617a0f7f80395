#include "paths/atomic_write.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "common/platform.hpp"
#include "paths/stored_file.hpp"

namespace qb {

namespace fs = std::filesystem;

fs::path atomic_temp_path(const fs::path& target, long pid) {
  const std::string name = target.filename().native();
  const std::string suffix = "tmp-" + std::to_string(pid);
  auto dot = name.rfind('.');
  std::string temp;
  if (dot == std::string::npos || dot == 0) {
    temp = name + "." + suffix;
  } else {
    temp = name.substr(0, dot + 1) + suffix;
  }
  return target.parent_path() / temp;
}

fs::path atomic_temp_path(const fs::path& target) {
  return atomic_temp_path(target, static_cast<long>(::getpid()));
}

Result<void, SysError> write_all(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(SysError::last());
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return {};
}

Result<void, SysError> write_file_atomic(const fs::path& target, std::string_view bytes) {
  const fs::path temp = atomic_temp_path(target);
  auto give_up = [&](SysError e) -> Result<void, SysError> {
    ::unlink(temp.c_str());
    return fail(std::move(e));
  };

  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return give_up(SysError::last());
  if (auto w = write_all(fd, bytes); !w) {
    ::close(fd);
    return give_up(w.error());
  }
  if (auto synced = platform::full_sync(fd); !synced) {
    ::close(fd);
    return give_up(synced.error());
  }
  if (::close(fd) != 0) return give_up(SysError::last());
  if (::rename(temp.c_str(), target.c_str()) != 0) return give_up(SysError::last());
  // The rename lives in the folder's entry list: without syncing the folder a crash could
  // bring the old file back after the save was reported done. The new file is already in
  // place, so a folder that cannot be synced does not turn the save into a failure.
  (void)sync_folder(target.parent_path());
  return {};
}

}  // namespace qb
