// The six update commands of the main window and the start-up task's cleanup, on top of the
// core's update operations: the desktop side takes the update lock without waiting (a second
// update command fails with agent.update.busy), sends the progress events, closes Runtime
// windows, keeps the downloaded full-update package in the shared state, runs the file dialog
// and the system opener, and ends the agent after a full update has been handed over.
//
// The update endpoints are the built-in ones unless start-up replaces them; only the
// automation-enabled test variant does, so that its tests reach a local test server with test
// keys (test_hooks/test_hooks.hpp).
#pragma once

#include "common/async.hpp"
#include "main/dispatcher.hpp"
#include "updates/update_endpoints.hpp"

namespace qb::desktop {

class AppHandle;

// check_runtime_update_status, apply_runtime_update, install_runtime_patch_from_file,
// download_full_update_package, install_full_update and open_update_download_link.
void register_update_commands(CommandTable& table);

// The start-up task's first step: under the update lock, the patch bundles the record no longer
// names and the stale files of the update folder are removed. Never fails.
Task<void> startup_update_cleanup(AppHandle& app);

// Sends every later update command to these endpoints instead of the built-in ones.
void replace_update_endpoints(UpdateEndpoints endpoints);

}  // namespace qb::desktop
