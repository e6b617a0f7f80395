// The three commands that act on an instance's files folder, where its Runtime keeps downloads
// and exports. From the main window the user picks another folder for an instance (checked,
// handed to a running Runtime first, then stored) or opens the current one in the file
// manager; from a Runtime window the instance's own page asks the agent to adopt the folder
// that its Runtime reports.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/async.hpp"
#include "common/result.hpp"
#include "main/dispatcher.hpp"
#include "manager/runtime_instance_manager.hpp"

namespace qb::desktop {

struct DesktopState;

// ".kavo-write-check-" followed by this process's id: the file that proves a folder writable.
std::string write_probe_name();

// The checks of a chosen folder, in order: absolute and free of NUL, not the agent data folder
// or below it (symbolic links resolved), a folder or creatable, writable. The new selection:
// nothing when the choice names the instance's default folder (in any letter case), else the
// cleaned absolute path. Errors are message strings.
[[nodiscard]] Result<std::optional<std::filesystem::path>> validate_files_dir_choice(
    const RuntimeInstanceManager& manager, const RuntimeInstanceRegistration& registration,
    std::string_view chosen);

// The command bodies. change: null when the dialog was cancelled, else the updated instance
// view; open and sync: null. Every error is a message string, except texts a Runtime returns.
Task<CommandResult> change_instance_files_dir(DesktopState& state, std::string instance_id);
Task<CommandResult> open_instance_files_dir(DesktopState& state, std::string instance_id);
Task<CommandResult> sync_runtime_files_dir(DesktopState& state, std::string window_label);

}  // namespace qb::desktop
