// What every start of the agent clears out before the instances are initialised: the patch
// bundles the patch record no longer names, then everything in the folder `update` except
// complete disk images of agent versions newer than this one (an image left there is found and
// checked again when the user downloads that version). Failures are ignored; nothing is
// reported. The caller holds the update lock, so the cleanup never runs beside an install.
#pragma once

#include <filesystem>

#include "common/async.hpp"

namespace qb {

// The update folder alone, on the calling thread.
void cleanup_update_folder_blocking(const std::filesystem::path& data_dir);

// Prune, then the update folder, on the blocking pool.
Task<void> startup_update_cleanup_files(std::filesystem::path data_dir, std::filesystem::path runtime_root);

}  // namespace qb
