// Opening a downloaded package, or the file it is downloaded into, without trusting what sits at
// its path: a symbolic link there is not followed (O_NOFOLLOW), and a FIFO or a device there
// cannot make the open or the reads wait for ever, because the open does not block (O_NONBLOCK)
// and the descriptor is kept only when fstat says it is a regular file. The descriptor is then
// put back in blocking mode and is closed on exec.
//
//   auto fd = open_regular_file(path, O_RDONLY);
//   if (!fd) return fail(fd.error());  // ELOOP for a link, EINVAL for a FIFO or a device, ...
#pragma once

#include <sys/types.h>

#include <filesystem>

#include "common/result.hpp"
#include "common/sys_error.hpp"

namespace qb {

// flags: the access mode and O_CREAT, O_EXCL as needed; O_NOFOLLOW, O_NONBLOCK and O_CLOEXEC are
// added here. A file that is not regular is closed again and gives EINVAL with a text that says
// so. The error is taken on the calling thread, right after the call that failed.
Result<int, SysError> open_regular_file(const std::filesystem::path& path, int flags, mode_t mode = 0);

}  // namespace qb
