// A window shell without windows for the unit tests of the command layer: it owns a real
// DesktopState in a private temporary data folder and a real asynchronous runtime, and records
// the events and exit requests the commands send instead of delivering them to pages.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/async.hpp"
#include "main/app_handle.hpp"
#include "main/desktop_state.hpp"

namespace qb::desktop::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

class RecordingApp final : public AppHandle {
 public:
  explicit RecordingApp(const std::filesystem::path& data_dir,
                        std::optional<Locale> stored = std::nullopt);

  DesktopState& state() override { return state_; }
  AsyncRuntime& runtime() override { return runtime_; }
  Status emit(std::string_view event, const std::string& payload) override;
  void request_exit(int code) override;
  void run_on_main(std::function<void()> fn) override { fn(); }
  bool window_exists(std::string_view) override { return false; }
  std::optional<bool> window_is_minimized(std::string_view) override { return std::nullopt; }
  std::optional<bool> window_is_visible(std::string_view) override { return std::nullopt; }
  void show_and_focus(std::string_view) override {}
  void bring_to_front(std::string_view) override {}
  void hide_window(std::string_view label) override;
  void close_window(std::string_view) override {}
  void set_window_title(std::string_view, std::string_view) override {}
  void reload_window(std::string_view) override {}
  void load_window_url(std::string_view, std::string_view) override {}
  Status create_window(const WindowSpec&) override { return fail("no windows in this test shell"); }
  bool set_tray_locale(Locale l) override;

  std::vector<std::pair<std::string, std::string>> events();
  std::vector<std::string> hidden();
  std::vector<Locale> tray_locales();
  std::vector<int> exits();

 private:
  DesktopState state_;
  AsyncRuntime runtime_{2};
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> events_;
  std::vector<std::string> hidden_;
  std::vector<Locale> tray_;
  std::vector<int> exits_;
};

}  // namespace qb::desktop::testing
