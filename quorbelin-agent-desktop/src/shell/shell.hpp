// Our window shell on GTK 3 and WebKitGTK 4.1. Everything else in the program sees it through
// AppHandle and this header: labels, URLs, JSON texts and callbacks, never a GTK type.
//
// What it does:
//   - serves the embedded interface from the page scheme "quorbelin://app/" with the page's
//     Content-Security-Policy and Content-Type in one header set;
//   - gives every window its own user-content manager with the bridge scripts at document start
//     in the top frame, and a relay in an isolated script world that alone can post calls; a
//     call's window is the manager that received it and its origin the view's current URL;
//   - checks every call against the grant table, answers the shell's own commands (window,
//     clipboard, dialog, application information, events) and hands the rest to the dispatcher;
//   - pushes events to pages by evaluating script, runs the tray (Ayatana AppIndicator, only when
//     the session bus has a StatusNotifier watcher), and carries work from other threads over to
//     the GTK main loop.
// Thread affinity: unless a method says otherwise, callers on any thread are fine; GTK is only
// touched on the main thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "main/app_context.hpp"
#include "main/app_handle.hpp"
#include "main/dispatcher.hpp"

namespace qb::desktop::shell {

// The program's own page is "quorbelin://app/index.html".
using WindowSettings = WindowSpec;

enum class WindowEvent { FocusGained, FocusLost, CloseRequested, Destroyed };

// An exit request as the run-event handler sees it; hold() keeps the loop running.
struct ExitRequest {
  std::optional<int> code;
  bool held = false;
  void hold() { held = true; }
};

struct ShellHandlers {
  // The application's dispatcher; false when it does not know the command.
  std::function<bool(AppHandle&, Invoke)> dispatch;
  // Called on the main thread once the loop runs; an error ends the program.
  std::function<Status(AppHandle&)> setup;
  std::function<void(AppHandle&, ExitRequest&)> on_exit_requested;
  std::function<void(AppHandle&)> on_reopen;
  // prevent_close is only meaningful for CloseRequested.
  std::function<void(AppHandle&, std::string_view label, WindowEvent, bool& prevent_close)> on_window_event;
  std::function<void(AppHandle&)> on_tray_show;
  std::function<void(AppHandle&)> on_tray_quit;
  // The texts of the two tray items ("show", "quit") in a locale.
  std::function<std::pair<std::string, std::string>(Locale)> tray_texts;
};

struct ShellOptions {
  bool automation = false;  // let a WebDriver drive the windows (test variant only)
};

class Shell : public AppHandle {
 public:
  // Builds the tray icon "main" with the context's icon, a tooltip and the two items, when the
  // session has a StatusNotifier watcher; reports whether a tray exists. Main thread only.
  virtual Result<bool> create_tray(std::string_view tooltip, std::string_view show_text,
                                   std::string_view quit_text) = 0;
  // Runs the loop until an exit goes ahead; returns its exit code. Main thread only.
  virtual int run() = 0;
};

// Initialises GTK (fails without a display) and WebKit and builds the shell around the context.
Result<std::unique_ptr<Shell>> build_shell(AppContext context, DesktopState& state,
                                           AsyncRuntime& runtime, ShellHandlers handlers,
                                           ShellOptions options);

}  // namespace qb::desktop::shell
