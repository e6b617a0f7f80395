// What the agent's own code sees of the window shell: labels, JSON texts and callbacks, never a
// GTK or WebKit type. The shell implements it; every method may be called from any thread
// unless it says otherwise (the shell carries window work over to its main loop).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "main/locale.hpp"

namespace qb {
class AsyncRuntime;
}

namespace qb::desktop {

struct DesktopState;

// A window to create: its label ("main", "runtime-<id>"), title, page and size in logical
// points. allow_navigation, when set, decides every top-level navigation and new-window request
// of the page (false: the navigation is ignored).
struct WindowSpec {
  std::string label;
  std::string title;
  std::string url;
  int width = 800, height = 600;
  int min_width = 0, min_height = 0;
  bool centered = true;
  std::function<bool(std::string_view url)> allow_navigation;
  // Run at the start of every page load in the main frame, before the page's own scripts.
  std::string start_script;
  // Whether files and links dropped on the window reach its page at all.
  bool accept_drops = true;
};

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // The shared state registered at start-up, kept in the shell's state registry.
  virtual DesktopState& state() = 0;
  // The asynchronous runtime that runs command tasks and background work.
  virtual AsyncRuntime& runtime() = 0;

  // Sends an event with a JSON payload to every window; fails when the name is not valid.
  virtual Status emit(std::string_view event, const std::string& payload_json) = 0;
  // Asks the event loop to end with this exit code (through the run-event handler).
  virtual void request_exit(int code) = 0;
  // Runs fn on the main thread (soon, in order).
  virtual void run_on_main(std::function<void()> fn) = 0;

  // Window operations by label. Queries answer nothing when the window does not exist or the
  // question failed; presenting operations ignore their failures.
  virtual bool window_exists(std::string_view label) = 0;
  virtual std::optional<bool> window_is_minimized(std::string_view label) = 0;
  virtual std::optional<bool> window_is_visible(std::string_view label) = 0;
  virtual void show_and_focus(std::string_view label) = 0;
  // Un-minimise, show and focus, in this order.
  virtual void bring_to_front(std::string_view label) = 0;
  virtual void hide_window(std::string_view label) = 0;
  virtual void close_window(std::string_view label) = 0;
  virtual void set_window_title(std::string_view label, std::string_view title) = 0;
  virtual void reload_window(std::string_view label) = 0;
  // Loads another address in the window's page, under the window's navigation rule like any
  // other navigation.
  virtual void load_window_url(std::string_view label, std::string_view url) = 0;
  // Creates the window and loads its page (carried over to the main thread when needed).
  virtual Status create_window(const WindowSpec& spec) = 0;

  // Rebuilds the tray menu of the tray icon "main" in a locale; false when there is no tray or
  // the menu could not be set.
  virtual bool set_tray_locale(Locale locale) = 0;
};

}  // namespace qb::desktop
