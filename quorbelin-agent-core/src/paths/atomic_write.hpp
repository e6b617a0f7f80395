// Atomic file replacement: the new content is written to a private temporary sibling, flushed
// to disk and renamed over the target, so readers see either the old or the new file, never
// a part of one. Used for the binding file, the token, the preferences and the network setting.
#pragma once

#include <filesystem>
#include <string_view>

#include "common/result.hpp"
#include "common/sys_error.hpp"

namespace qb {

// The temporary sibling of target: its extension (the part after the last dot of the file
// name; a leading dot does not start one) replaced by "tmp-<pid>", or ".tmp-<pid>" appended
// when there is none. "config.json" -> "config.tmp-812", "runtime-access-token" ->
// "runtime-access-token.tmp-812".
std::filesystem::path atomic_temp_path(const std::filesystem::path& target, long pid);
std::filesystem::path atomic_temp_path(const std::filesystem::path& target);  // this process

// Writes bytes to the temporary sibling (created with mode 0600, truncated if present), syncs
// it to stable storage, closes it, renames it over target and syncs the target's folder. On any failure the temporary
// file is removed and the error of the failed step returned; the target is then unchanged.
// The target's folder must exist.
[[nodiscard]] Result<void, SysError> write_file_atomic(const std::filesystem::path& target,
                                                       std::string_view bytes);

// Writes all bytes to fd, retrying short and interrupted writes.
[[nodiscard]] Result<void, SysError> write_all(int fd, std::string_view bytes);

}  // namespace qb
