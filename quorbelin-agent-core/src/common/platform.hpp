// The few process and descriptor calls that differ between the systems the agent runs on.
// Everything else in the agent uses plain POSIX; what only Linux (or only macOS) offers lives
// here, each call with the portable way beside it, so that the process code reads the same on
// every system and a port touches this one file.
//
//   int fds[2];
//   if (platform::open_pipe_cloexec(fds) != 0) return fail(SysError::last());
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>

#include "common/result.hpp"
#include "common/sys_error.hpp"

namespace qb::platform {

// Flushes a file's (or a folder's) data and metadata through to the storage device, which is
// what every store, bundle and record of the agent means by a full synchronisation. On macOS
// fsync only hands the data to the drive, whose cache can still lose it at a power cut, so the
// drive is asked to empty its cache with F_FULLFSYNC; a file system that cannot do that (some
// network shares and foreign formats refuse it) gets the plain fsync, the most it offers.
// Elsewhere this is fsync. An interrupted call is repeated; any other error is returned, so a
// caller that expects one (EINVAL for a folder some file systems cannot flush) can accept it.
[[nodiscard]] Result<void, SysError> full_sync(int fd);

// A pipe whose two ends are both close-on-exec. 0, or -1 with errno set.
int open_pipe_cloexec(int fds[2]);

// A socket created close-on-exec. The descriptor, or -1 with errno set.
int open_socket_cloexec(int domain, int type, int protocol);

// Accepts one connection whose descriptor is close-on-exec. The descriptor, or -1 with errno.
int accept_cloexec(int listener);

// The highest descriptor number the process may hold, plus one. Read it before fork: the
// calls below run in a forked child, where only async-signal-safe calls are allowed.
int descriptor_limit();

// In a forked child: makes `to` a copy of `from` that is close-on-exec. 0, or -1 with errno.
int dup_cloexec_in_child(int from, int to);

// In a forked child: closes every descriptor from `lowest` on (below `limit`, which the parent
// read with descriptor_limit before forking).
void close_descriptors_from_in_child(int lowest, int limit);

// The running program's own executable file, or none when the system cannot say.
std::optional<std::filesystem::path> current_executable_path();

// A descriptor that becomes readable once the process `pid` (a child of ours) has ended, so
// that its end can be awaited without a thread or a timer; -1 where the system has none (the
// caller then looks from time to time).
int open_process_exit_descriptor(pid_t pid);

}  // namespace qb::platform
