// The agent's life cycle on top of the window shell: closing the main window only hides it;
// quitting first stops every running Runtime instance and only then lets the process end; a
// second launch or a reopen brings back the window the user last worked in. Also the tray
// texts and the main-window helpers the tray and these handlers share.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "main/app_handle.hpp"
#include "main/locale.hpp"

namespace qb::desktop {

inline constexpr std::string_view kMainLabel = "main";
inline constexpr std::string_view kRuntimeLabelPrefix = "runtime-";
// The exit code the shell uses for an exit that restarts the program.
inline constexpr int kRestartExitCode = 2147483647;

enum class DesktopWindowEvent { FocusGained, FocusLost, CloseRequested, Destroyed };

// Main thread. Remembers the last focused Runtime window and turns the main window's close
// request into hiding it. Without a tray icon nothing would be left to quit from, so closing
// the main window then also asks for the orderly exit (every instance stopped first).
void on_window_event(AppHandle& app, std::string_view label, DesktopWindowEvent event,
                     bool& prevent_close);

// Main thread. The first exit request is held (unless it is a restart) while a task stops every
// instance and then asks for exit 0; later requests go ahead. Returns whether to hold.
bool on_exit_requested(AppHandle& app, std::optional<int> code);

// The main window shows only the program's own pages: a navigation anywhere else (a link, a
// script, a dropped file or link) is refused.
bool main_window_navigation_allowed(std::string_view url);

// Fronts the remembered Runtime window when it is visible and not minimised, else the main window.
void reopen_desktop_window(AppHandle& app);
void show_main_window(AppHandle& app);

// The tray item texts ("tray.show", "tray.quit"); a key the table lacks yields the key itself.
std::string tray_text(Locale locale, std::string_view key);

}  // namespace qb::desktop
