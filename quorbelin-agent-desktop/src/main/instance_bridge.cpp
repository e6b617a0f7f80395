#include "main/instance_bridge.hpp"

#include "main/app_handle.hpp"
#include "main/desktop_state.hpp"

namespace qb::desktop {

Task<void> stop_every_instance(DesktopState&) { co_return; }

Task<void> startup_task(AppHandle*) { co_return; }

void register_core_commands(CommandTable&) {}

}  // namespace qb::desktop
