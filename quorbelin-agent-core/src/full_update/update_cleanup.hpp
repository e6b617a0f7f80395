// What every start of the agent clears out before the instances are initialised: the patch
// bundles the patch record no longer names, then everything in the folder `update` except
// complete disk images of agent versions newer than this one (an image left there is found and
// checked again when the user downloads that version). Failures are ignored; nothing is
// reported. The caller holds the update lock, so the cleanup never runs beside an install. The
// bundles that Runtimes of the instance manager were started with stay: an update command that
// ran before the cleanup may have left an instance running on one the record no longer names.
#pragma once

#include <filesystem>

#include "common/async.hpp"

namespace qb {

class RuntimeInstanceManager;

// The update folder alone, on the calling thread.
void cleanup_update_folder_blocking(const std::filesystem::path& data_dir);

// Prune (keeping the bundles in use by `instances`' Runtimes, when given), then the update
// folder, on the blocking pool.
Task<void> startup_update_cleanup_files(std::filesystem::path data_dir, std::filesystem::path runtime_root,
                                        const RuntimeInstanceManager* instances = nullptr);

}  // namespace qb
