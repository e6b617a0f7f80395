/*
 * Implements the life-cycle handlers on top of AppHandle and the shared DesktopState. Window
 * events keep state.remembered_window under its lock, and reopen_desktop_window reads it under the
 * same lock. The first exit request sets the process-wide flag and spawns the task that stops
 * every instance and then calls request_exit(0); that call re-enters on_exit_requested, finds the
 * flag set and so is not held. Tray texts come from embedded JSON tables keyed by locale.
 */
#include "main/lifecycle.hpp"

#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "common/async.hpp"
#include "main/app_context.hpp"
#include "main/desktop_state.hpp"
#include "main/instance_bridge.hpp"

namespace qb::desktop {
namespace {

// The tray text tables, one JSON object per locale, parsed once on first use.
constexpr std::string_view kTrayTextsVi = R"({"tray.show":"Hiện Quorbelin","tray.quit":"Thoát Quorbelin"})";
constexpr std::string_view kTrayTextsZh = R"({"tray.show":"显示 Quorbelin","tray.quit":"退出 Quorbelin"})";

using TextMap = std::map<std::string, std::string, std::less<>>;

// Bad JSON or a non-object yields an empty table, and a single non-string value discards the whole
// table, so tray_text then answers every key with the key itself.
TextMap parse_table(std::string_view text) {
  TextMap out;
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return out;
  for (auto& [k, v] : j.items()) {
    if (!v.is_string()) return {};
    out[k] = v.get<std::string>();
  }
  return out;
}

const TextMap& table_for(Locale locale) {
  static const TextMap vi = parse_table(kTrayTextsVi);  // function statics parse once, thread-safe
  static const TextMap zh = parse_table(kTrayTextsZh);
  // Every locale other than zh_CN gets the vi table.
  return locale == Locale::zh_CN ? zh : vi;
}

Task<void> stop_all_instances_task(AppHandle* app) {
  co_await stop_every_instance(app->state());
  app->request_exit(0);
}

}  // namespace

// One flag for the process, shared by every call, starting false.
std::atomic<bool>& exit_in_progress() {
  static std::atomic<bool> mark{false};
  return mark;
}

std::string tray_text(Locale locale, std::string_view key) {
  auto& t = table_for(locale);
  auto it = t.find(key);
  return it == t.end() ? std::string(key) : it->second;
}

void on_window_event(AppHandle& app, std::string_view label, DesktopWindowEvent event,
                     bool& prevent_close) {
  auto& state = app.state();
  // The prefix "runtime-" is 8 bytes, so size > 7 makes the 8-byte substr safe; "runtime-7"
  // matches while "runtim" does not. FocusLost and CloseRequested from Runtime windows are
  // ignored.
  if (label.size() > 7 && label.substr(0, 8) == kRuntimeLabelPrefix) {
    if (event == DesktopWindowEvent::FocusGained) {
      std::unique_lock lock(state.remembered_window_lock);
      state.remembered_window = std::string(label);
    } else if (event == DesktopWindowEvent::Destroyed) {
      std::unique_lock lock(state.remembered_window_lock);
      // Cleared only when the destroyed window is the remembered one, so a later focus on another
      // window is not lost.
      if (state.remembered_window == label) state.remembered_window.reset();
    }
    return;
  }
  if (label == kMainLabel && event == DesktopWindowEvent::CloseRequested) {
    prevent_close = true;
    app.hide_window(kMainLabel);
    if (!state.has_tray) app.request_exit(0);
  }
}

bool on_exit_requested(AppHandle& app, std::optional<int> code) {
  // exchange returns the previous value: the first call sees false and goes on, while every later
  // call returns false and lets the exit proceed.
  if (exit_in_progress().exchange(true)) return false;
  // For example code 2147483647 gives hold false, while a missing code or 0 gives true; the stop
  // task is spawned either way.
  bool hold = !(code && *code == kRestartExitCode);
  app.runtime().spawn(stop_all_instances_task(&app));
  return hold;
}

bool main_window_navigation_allowed(std::string_view url) {
  // The page's own address space is "quorbelin://app/"; the prefix is compared byte for byte,
  // so neither another host of the scheme nor a look-alike ("quorbelin://app.example/") passes.
  const std::string prefix = std::string(kAppOrigin) + "/";
  return url.substr(0, prefix.size()) == prefix;
}

void show_main_window(AppHandle& app) {
  // Does nothing when the main window does not exist.
  if (app.window_exists(kMainLabel)) app.bring_to_front(kMainLabel);
}

void reopen_desktop_window(AppHandle& app) {
  std::optional<std::string> label;
  {
    // The label is copied under the shared lock, which is released before any window call.
    std::shared_lock lock(app.state().remembered_window_lock);
    label = app.state().remembered_window;
  }
  if (label && app.window_exists(*label)) {
    auto minimized = app.window_is_minimized(*label);
    // A minimised state that cannot be read (nothing) counts as minimised and falls through to the
    // main window, while an unreadable visibility counts as visible.
    if (minimized && !*minimized) {
      auto visible = app.window_is_visible(*label);
      if (!visible || *visible) {
        app.show_and_focus(*label);
        return;
      }
    }
  }
  show_main_window(app);
}

}  // namespace qb::desktop
