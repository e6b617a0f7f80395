// Runtime windows: one desktop window per instance, showing the instance's own web interface.
// Opening an instance starts it first, then creates its window on a fresh signed session link,
// with the chrome script and the navigation rule that keep the window on the instance's own
// pages. When the window exists it is fronted: reloaded while the Runtime process that granted
// its session still runs, or else sent to a fresh session link of the process running now.
// Stopping, restarting or deleting an instance closes its window; renaming retitles it.
#pragma once

#include <string>
#include <string_view>

#include "common/async.hpp"
#include "main/app_handle.hpp"
#include "main/dispatcher.hpp"
#include "instances/registry.hpp"

namespace qb::desktop {

struct DesktopState;

// The settings of a new Runtime window for a registration, entered through `link`.
WindowSpec runtime_window_spec(const RuntimeInstanceRegistration& registration, std::string link);

// The command body: null, or the start's error, agent.instance.notFound or agent.operation.failed.
Task<CommandResult> open_runtime_instance(AppHandle& app, DesktopState& state, std::string instance_id);

// Asks the instance's window to close when it exists; failures are ignored. Any thread.
void close_runtime_window(AppHandle& app, std::string_view instance_id);
// Sets the instance's window title to "<name> | Quorbelin" when the window exists. Any thread.
void retitle_runtime_window(AppHandle& app, std::string_view instance_id, std::string_view display_name);

// Adds the rows of open_runtime_instance, the picker, reveal and link commands and the three
// files-folder commands to the dispatcher table.
void register_runtime_window_commands(CommandTable& table);

}  // namespace qb::desktop
