// DesktopState: the agent's one shared state object. Start-up builds exactly one, registers it
// with the window shell before the event loop runs, and from then on every command, callback
// and task reaches the rest of the agent through a reference to it. It is never replaced and
// never torn down; each member guards itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "common/async.hpp"
#include "main/locale.hpp"
#include "manager/instance_listing.hpp"
#include "manager/runtime_instance_manager.hpp"
#include "network/network_manager.hpp"

namespace qb::desktop {

// The record of a full-update package that passed its checks.
struct DownloadedFullUpdate {
  std::filesystem::path path;
  std::string version, platform_key, signature;
};

struct DesktopState {
  DesktopState(std::filesystem::path data_dir_, std::filesystem::path runtime_root_,
               std::optional<Locale> stored_locale)
      : data_dir(std::move(data_dir_)),
        runtime_root(std::move(runtime_root_)),
        preferences(data_dir, stored_locale) {}

  std::filesystem::path data_dir;
  std::filesystem::path runtime_root;
  std::shared_ptr<NetworkManager> network;
  PreferencesStore preferences;
  std::shared_ptr<RuntimeInstanceManager> instances;
  // The start-up initialization status with its lock, and the lock of one initialization run.
  InitializationState initialization;

  // The four commands that download or install updates take this without waiting.
  AsyncMutex update_lock;
  AsyncMutex downloaded_full_update_lock;
  std::optional<DownloadedFullUpdate> downloaded_full_update;

  // Whether the tray icon exists. Without one the main window's close button is the way to quit.
  std::atomic<bool> has_tray{false};

  // The label of the Runtime window that last gained the focus, fronted again on reopening.
  std::shared_mutex remembered_window_lock;
  std::optional<std::string> remembered_window;

  // For each Runtime window, by label, the launch number of the Runtime process whose session
  // link it was last sent to. A session belongs to the process that granted it: once the
  // instance runs another process, reloading the window would only show that process's refusal.
  // Only the number is kept, never the link.
  std::mutex runtime_window_launches_lock;
  std::map<std::string, std::uint64_t, std::less<>> runtime_window_launches;
};

// Set by the first exit request and by the full-update install: whoever sets it first decides
// that the next exit request goes ahead without waiting.
std::atomic<bool>& exit_in_progress();

}  // namespace qb::desktop
