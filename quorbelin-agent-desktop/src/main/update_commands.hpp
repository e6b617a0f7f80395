// The six update commands of the main window and the start-up task's cleanup, on top of the
// core's update operations: the desktop side takes the update lock without waiting (a second
// update command fails with agent.update.busy), sends the progress events, closes Runtime
// windows, keeps the downloaded full-update package in the shared state, runs the file dialog
// and the system opener, and ends the agent after a full update has been handed over.
//
// The update endpoints are the built-in ones. Only the automation-enabled test variant may
// replace them, from the JSON file that QUORBELIN_TEST_UPDATE_ENDPOINTS names, so that its tests
// reach a local test server with test keys (use_test_update_endpoints at start-up).
#pragma once

#include "common/async.hpp"
#include "main/dispatcher.hpp"

namespace qb::desktop {

class AppHandle;

// check_runtime_update_status, apply_runtime_update, install_runtime_patch_from_file,
// download_full_update_package, install_full_update and open_update_download_link.
void register_update_commands(CommandTable& table);

// The start-up task's first step: under the update lock, the patch bundles the record no longer
// names and the stale files of the update folder are removed. Never fails.
Task<void> startup_update_cleanup(AppHandle& app);

// For the automation variant only: reads the endpoints override file, if the variable names
// one. An unreadable file is reported on standard error and the built-in values stay.
void use_test_update_endpoints();

}  // namespace qb::desktop
