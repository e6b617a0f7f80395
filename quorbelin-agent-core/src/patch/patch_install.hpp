// Installing a Runtime patch beside the Runtime and pruning the bundles nobody names any more.
//
// An install writes the bundle container as a new file "f-<nanoseconds>.bundle" in the folder
// `patch` of the Runtime root, flushes it and the folder to stable storage, then writes the new
// patch record to a temporary sibling, flushes it and moves it onto `version.json` with one
// rename. The rename is the only moment the installed version changes: an interruption at any
// point leaves the old record or the new one, each naming a bundle that is complete on disk.
// Running instances keep the bundle they were started with, which stays until a later prune.
//
// Pruning removes every bundle file and leftover temporary sibling that the record does not
// name, and a record that names no usable bundle. A record that cannot be read for a reason
// that may pass (an I/O error, too many open files, no permission) stops the prune with nothing
// removed, so a passing fault can never take the installed patch with it. The callers hold the
// update lock around both operations, so no prune runs between an install's bundle write and
// its record switch.
//
//   auto done = co_await install_patch(root, container, "1.0.3", endpoints.bundle_secret);
//   ... restart the instances ...
//   co_await prune_patch_bundles(root);
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/async.hpp"
#include "common/result.hpp"

namespace qb {

// "<file name>.<pid>.<nanoseconds since the epoch>.<suffix>" beside file.
std::filesystem::path temp_sibling_path(const std::filesystem::path& file, std::string_view suffix);

// Points of an install at which a test may stop the process, to prove that every interruption
// leaves a usable state: "bundle-written" (bundle and folder flushed), "record-written" (the
// temporary record flushed, before the rename) and "record-renamed".
using InstallCheckpoint = std::function<void(std::string_view point)>;

// The install, on the calling thread. Fails with agent.update.invalidPackage (the container
// does not authenticate; nothing written) or agent.update.saveFailed (nothing of this install
// left behind, the previous record untouched).
[[nodiscard]] Status install_patch_blocking(const std::filesystem::path& runtime_root, std::string_view container,
                                            std::string_view display_version, std::string_view bundle_secret,
                                            const InstallCheckpoint& checkpoint = {});
// The same on the blocking pool.
Task<Status> install_patch(std::filesystem::path runtime_root, std::string container, std::string display_version,
                           std::string bundle_secret);

// The prune, on the calling thread. Bundles in `keep` stay even when the record does not name
// them (the bundle an instance that could not be stopped still runs on). Never fails.
void prune_patch_bundles_blocking(const std::filesystem::path& runtime_root,
                                  const std::vector<std::filesystem::path>& keep = {});
// The same on the blocking pool.
Task<void> prune_patch_bundles(std::filesystem::path runtime_root, std::vector<std::filesystem::path> keep = {});

}  // namespace qb
