// Full updates of the agent: the offered disk image is downloaded into the folder `update` of
// the agent data folder, proven genuine (package_verify.hpp) and remembered; installing stops
// every instance, proves the image once more and hands it to the system opener, after which the
// shell ends the agent. When the check or the opener fails, the instances that were active are
// started again instead. The caller holds the update lock for either call and keeps the
// remembered package (it lives in memory only).
//
// The download streams to "<name>.partial", which is opened without following a link (a link
// planted there cannot redirect the write) and only as a regular file (a FIFO there cannot hold
// the open), and is renamed to its final name only once it has been flushed and has passed its
// checks. The package is read the same way whenever it is checked (regular_file.hpp), so a FIFO
// or a link to a device at its path fails the check at once instead of blocking the install.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/async.hpp"
#include "common/result.hpp"
#include "common/sys_error.hpp"
#include "patch/update_context.hpp"

namespace qb {

inline constexpr std::string_view kUpdateFolderName = "update";

// A package that passed its checks.
struct PendingFullUpdate {
  std::filesystem::path path;
  std::string version;
  std::string platform_key;
  std::string signature;
};

// "Quorbelin-<version>-<platform>.<extension>"
std::string full_package_file_name(std::string_view version, std::string_view platform_key,
                                   std::string_view extension);

// agent.update.diskFull for a full storage device (ENOSPC), else agent.update.saveFailed.
std::string save_error_key(const SysError& error);

// Points at which a test may stop or disturb the download: "full-folder-ready" (the update
// folder cleared and made again, before the first partial file is opened), "full-verified" (the
// partial file flushed and checked, before its rename) and "full-renamed".
using FullDownloadCheckpoint = std::function<void(std::string_view point)>;

// The download command's work after the lock: offer, reuse of a valid package in place, or a
// fresh download of the candidates in turn. Sends the downloading (0 %) and downloaded (100 %)
// events and the download progress.
Task<Result<PendingFullUpdate>> download_full_update_package(const UpdateContext& ctx,
                                                             std::filesystem::path data_dir,
                                                             FullDownloadCheckpoint checkpoint = {});

// Runs program with one argument, with the agent's standard streams, and waits for it; success
// only for exit status 0. The error text says why it failed.
[[nodiscard]] Result<void> run_opener_and_wait(const std::string& program, const std::string& argument);

// The install command's work after the lock and the record: closes the active instances'
// windows, stops every instance, checks the package again and opens it with `opener` (run and
// waited for on the blocking pool). On success the caller ends the agent; on failure the
// formerly active instances have been started again and the message string says why
// (agent.update.invalidPackage or agent.update.fullOpenFailed).
Task<Status> install_full_update(const UpdateContext& ctx, PendingFullUpdate pending,
                                 std::function<Result<void>(const std::string& path)> opener);

}  // namespace qb
