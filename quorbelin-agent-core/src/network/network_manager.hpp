// The network manager: the agent's one owner of the machine-wide network setting.
//
// Start-up builds it once, after the access token and the instance registry are loaded; it then
// lives for the whole process. It loads the stored setting (network/config.json under the agent
// data folder; a missing file means the default), hands out copies of the setting in force, and
// stores new settings on disk and in memory with the next revision and the current time. It also
// carries the HTTP client and the copy of the access token with which the agent talks to its
// Runtimes, so every Runtime action goes out through it.
//
// Locks: the setting sits behind an asynchronous read-write lock held only while the record is
// copied or replaced; a separate apply lock makes stores strictly one after another, so two
// stores never compute the same revision and the file always holds the last stored setting.
// Reading the setting and pushing it to Runtimes take neither lock for their network work.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "common/async.hpp"
#include "common/result.hpp"
#include "network/network_config.hpp"
#include "network/runtime_action_client.hpp"

namespace qb {

class NetworkManager;

// <dir>/network/config.json
std::filesystem::path network_config_path(const std::filesystem::path& dir);

// Builds the manager: refuses a token shorter than 32 bytes (agent.operation.failed, no log
// line); reads, parses and validates the stored setting (agent.network.configFileFailed with a
// log line for a file that cannot be read or parsed, the validation's own message string
// without one); builds the Runtime client. The file is never rewritten here.
[[nodiscard]] Result<NetworkManager, NetworkError> create_network_manager(
    std::filesystem::path data_dir, std::filesystem::path runtime_root, std::string access_token);

// A copy of the setting in force. Never fails.
Task<NetworkConfig> current_network_config(const NetworkManager& manager);

// Validates the setting, gives it the next revision (saturating) and the current time, writes
// it atomically to the stored file and makes it the setting in force, all under the apply lock.
// The stored record, or a message string; on failure the file and the setting stay as they were.
Task<Result<NetworkConfig>> store_network_config(const NetworkManager& manager, NetworkConfig config);

// execute_runtime_action through the manager's client and with its token.
Task<Result<nlohmann::json>> execute_runtime_action(const NetworkManager& manager,
                                                    std::uint16_t port, std::string action,
                                                    nlohmann::json data,
                                                    std::string unreachable_key,
                                                    std::string failed_key);

class NetworkManager {
 public:
  const std::filesystem::path& data_dir() const { return data_dir_; }
  const std::filesystem::path& runtime_root() const { return runtime_root_; }
  const std::shared_ptr<const std::string>& access_token() const { return access_token_; }
  const RuntimeHttpClient& client() const { return client_; }

 private:
  struct Setting {
    AsyncRwLock lock;
    NetworkConfig config;
  };

  NetworkManager(std::filesystem::path data_dir, std::filesystem::path runtime_root,
                 std::shared_ptr<const std::string> token, NetworkConfig config,
                 RuntimeHttpClient client);

  friend Result<NetworkManager, NetworkError> create_network_manager(std::filesystem::path,
                                                                     std::filesystem::path,
                                                                     std::string);
  friend Task<NetworkConfig> current_network_config(const NetworkManager&);
  friend Task<Result<NetworkConfig>> store_network_config(const NetworkManager&, NetworkConfig);

  std::filesystem::path data_dir_;
  std::filesystem::path runtime_root_;
  std::shared_ptr<const std::string> access_token_;
  std::shared_ptr<Setting> setting_;
  std::shared_ptr<AsyncMutex> apply_lock_;
  RuntimeHttpClient client_;
};

}  // namespace qb
