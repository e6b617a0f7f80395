// Where the desktop program meets the instance core: the start-up task, the exit task's stop of
// every instance, and the registration of the core's command bodies in the dispatcher table.
#pragma once

#include "common/async.hpp"
#include "main/dispatcher.hpp"

namespace qb::desktop {

struct DesktopState;
class AppHandle;

// Stops every live Runtime instance concurrently; failures are logged, never returned.
Task<void> stop_every_instance(DesktopState& state);

// The start-up task spawned by the setup hook: the update-file cleanup, then the first
// initialization, whose outcome is visible only through the initialization status.
Task<void> startup_task(AppHandle* app);

// Adds the rows of the instance, network and update commands whose bodies exist.
void register_core_commands(CommandTable& table);

}  // namespace qb::desktop
