// The one way the agent reads a file it stored earlier (the access token, the instance registry,
// the installed manifest, the patch record, the network setting, the preferences, update files).
//
// Those files live in a folder that other programs and the user can change, so a read must
// survive anything found there: the file is opened without following a symbolic link and
// without blocking (a named pipe never hangs start-up), it must be a regular file (a folder, a
// pipe or a device is refused), and its size is capped before and while it is read, so a huge
// or growing file cannot exhaust memory. Every failure is an error value naming the path;
// nothing is thrown.
//
// Usage:
//
//   auto text = read_stored_file(data_dir / "runtime-instances.json", kRegistryFileMaxBytes);
//   if (!text && text.error().not_found()) { /* no file yet: the store is empty */ }
//   else if (!text) { /* text.error().text() reads "<path>: Is a directory (os error 21)" */ }
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "common/result.hpp"
#include "common/sys_error.hpp"

namespace qb {

// Caps for the stores. Each is far above what the agent itself ever writes into the file, and
// low enough that a damaged file is refused before it costs noticeable memory.
inline constexpr std::size_t kTokenFileMaxBytes = 64 * 1024;
inline constexpr std::size_t kRegistryFileMaxBytes = 16 * 1024 * 1024;  // 819 instances fit many times
inline constexpr std::size_t kNetworkConfigMaxBytes = 4 * 1024 * 1024;
inline constexpr std::size_t kPreferencesMaxBytes = 4 * 1024 * 1024;
inline constexpr std::size_t kManifestFileMaxBytes = 1024 * 1024;      // installation.json
inline constexpr std::size_t kPatchRecordMaxBytes = 1024 * 1024;       // patch/version.json

// Reads the whole regular file at path, at most max_bytes of it. The error keeps the kind of
// the system error (not found, permission denied, ...) and its text starts with the path:
//   - no file:                      the open's error, kind not found (ENOENT);
//   - a symbolic link (also one to a device or a dangling one): ELOOP, "<path>: is a
//     symbolic link, which is never followed for a stored file";
//   - a folder: EISDIR; a pipe, socket or device: EINVAL, "<path>: is not a regular file";
//   - larger than max_bytes (also when it grows while being read): EFBIG;
//   - any other open, status or read failure: that error.
[[nodiscard]] Result<std::string, SysError> read_stored_file(const std::filesystem::path& path,
                                                             std::size_t max_bytes);

// Whether path names an existing entry of any kind, without following a final symbolic link.
// Stores use it where "no file" must be told apart from "a file that cannot be read".
bool stored_entry_exists(const std::filesystem::path& path);

// Makes the latest rename or creation inside folder durable: the folder itself is synced, so a
// crash after an atomic replace can never bring the old file back. Failures are returned; the
// writers treat them as failed saves only where the file is not yet in place.
[[nodiscard]] Result<void, SysError> sync_folder(const std::filesystem::path& folder);

}  // namespace qb
