// Installing a Runtime patch beside the Runtime and pruning the bundles nobody names any more.
//
// An install writes the bundle container as a new file "f-<nanoseconds>.bundle" in the folder
// `patch` of the Runtime root, flushes it and the folder to stable storage, then writes the new
// patch record to a temporary sibling, flushes it and moves it onto `version.json` with one
// rename. The rename is the only moment the installed version changes: an interruption at any
// point leaves the old record or the new one, each naming a bundle that is complete on disk.
// The install creates its bundle under a name nobody holds: when the clock's name is taken (two
// installs within one clock tick, or a clock before 1970, which names every bundle f-0.bundle)
// it takes the next number, and it only ever removes files it created itself.
//
// Pruning removes every bundle file and leftover temporary sibling that the record does not
// name, and a record that names no usable bundle. A record that cannot be read for a reason
// that may pass (an I/O error, too many open files, no permission) stops the prune with nothing
// removed, so a passing fault can never take the installed patch with it. Running instances keep
// the bundle they were started with: the callers pass those bundles as `keep` to every prune
// (patch_bundles_in_use in patch_apply.hpp), the install's own included. The callers hold the
// update lock around both operations, so no prune runs between an install's bundle write and
// its record switch.
//
//   auto keep = co_await patch_bundles_in_use(manager);
//   auto done = co_await install_patch(root, container, "1.0.3", endpoints.bundle_secret, keep);
//   ... restart the instances ...
//   co_await prune_patch_bundles(root, co_await patch_bundles_in_use(manager));
#pragma once

#include <chrono>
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

// What a test may change of an install: the wall clock that names the bundle and dates the
// record (the system clock when empty), and the checkpoint above.
struct InstallHooks {
  std::function<std::chrono::system_clock::time_point()> now;
  InstallCheckpoint checkpoint;
};

// The install, on the calling thread. Bundles in `keep` survive the prune that comes first (the
// bundles running instances were started with). Fails with agent.update.invalidPackage (the
// container does not authenticate; nothing written) or agent.update.saveFailed (nothing of this
// install left behind, the previous record untouched).
[[nodiscard]] Status install_patch_blocking(const std::filesystem::path& runtime_root, std::string_view container,
                                            std::string_view display_version, std::string_view bundle_secret,
                                            const std::vector<std::filesystem::path>& keep = {},
                                            const InstallHooks& hooks = {});
// The same on the blocking pool.
Task<Status> install_patch(std::filesystem::path runtime_root, std::string container, std::string display_version,
                           std::string bundle_secret, std::vector<std::filesystem::path> keep = {});

// The prune, on the calling thread. Bundles in `keep` stay even when the record does not name
// them (the bundles running instances were started with). Never fails.
void prune_patch_bundles_blocking(const std::filesystem::path& runtime_root,
                                  const std::vector<std::filesystem::path>& keep = {});
// The same on the blocking pool.
Task<void> prune_patch_bundles(std::filesystem::path runtime_root, std::vector<std::filesystem::path> keep = {});

}  // namespace qb
