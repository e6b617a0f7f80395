/*
 * Builds the network manager from the stored setting at start-up and keeps the setting in force in
 * a shared object behind a read-write lock. The manager holds the setting and the apply lock
 * through shared pointers, so its copies share both. A store holds the apply lock throughout, and
 * takes the setting lock only briefly to read the old revision and later to swap in the new
 * record. Runtime actions are forwarded with copies of the HTTP client and the access token.
 */
#include "network/network_manager.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>
#include <system_error>

#include "common/clock.hpp"
#include "common/message.hpp"
#include "common/sys_error.hpp"
#include "network/network_validation.hpp"
#include "paths/atomic_write.hpp"
#include "paths/stored_file.hpp"

namespace qb {

namespace {

constexpr std::string_view kConfigFileFailed = "agent.network.configFileFailed";
constexpr size_t kMinimumTokenBytes = 32;

}  // namespace

std::filesystem::path network_config_path(const std::filesystem::path& dir) {
  return dir / "network" / "config.json";
}

NetworkManager::NetworkManager(std::filesystem::path data_dir, std::filesystem::path runtime_root,
                               std::shared_ptr<const std::string> token, NetworkConfig config,
                               RuntimeHttpClient client)
    : data_dir_(std::move(data_dir)),
      runtime_root_(std::move(runtime_root)),
      access_token_(std::move(token)),
      setting_(std::make_shared<Setting>()),
      apply_lock_(std::make_shared<AsyncMutex>()),
      client_(std::move(client)) {
  setting_->config = std::move(config);
}

Result<NetworkManager, NetworkError> create_network_manager(std::filesystem::path data_dir,
                                                            std::filesystem::path runtime_root,
                                                            std::string access_token) {
  // A token shorter than 32 bytes stops creation with the generic failure message, before the
  // stored file is looked at.
  if (access_token.size() < kMinimumTokenBytes)
    return fail(NetworkError{message_error("agent.operation.failed")});

  const auto path = network_config_path(data_dir);
  NetworkConfig stored;
  // Only a missing entry means the default setting; a link, folder, pipe, device or oversized
  // file there is a stored setting that cannot be read, which stops the start-up.
  if (stored_entry_exists(path)) {
    auto text = read_stored_file(path, kNetworkConfigMaxBytes);
    if (!text) return fail(NetworkError{network_error_message(kConfigFileFailed, text.error().text())});
    auto parsed = read_network_config(*text);
    if (!parsed)
      return fail(NetworkError{
          network_error_message(kConfigFileFailed, path.native() + ": " + parsed.error())});
    stored = std::move(*parsed);
  }
  // The default setting is validated as well as a stored one, and the validated copy is the one
  // the manager keeps.
  auto valid = validate_network_config(stored);
  if (!valid) return fail(NetworkError{valid.error()});

  auto client = RuntimeHttpClient::create();
  if (!client)
    return fail(NetworkError{network_error_message("agent.operation.failed", client.error())});

  return NetworkManager(std::move(data_dir), std::move(runtime_root),
                        std::make_shared<const std::string>(std::move(access_token)),
                        std::move(*valid), std::move(*client));
}

Task<NetworkConfig> current_network_config(const NetworkManager& manager) {
  // The shared pointer is copied so the setting stays alive across the suspension even if the
  // manager reference does not.
  auto setting = manager.setting_;
  auto guard = co_await setting->lock.read();
  // The copy is taken under the read lock, so the caller gets a consistent snapshot that later
  // stores do not change.
  NetworkConfig copy = setting->config;
  co_return copy;
}

Task<Result<NetworkConfig>> store_network_config(const NetworkManager& manager,
                                                 NetworkConfig config) {
  auto setting = manager.setting_;
  auto apply_lock = manager.apply_lock_;
  const auto path = network_config_path(manager.data_dir_);
  // Holding the apply lock for the whole store keeps two stores from both reading revision 4 and
  // both writing 5.
  auto applying = co_await apply_lock->lock();

  // An invalid setting returns here, before any revision is taken or any file is touched.
  auto valid = validate_network_config(config);
  if (!valid) co_return fail(std::move(valid).error());
  NetworkConfig record = std::move(*valid);

  std::uint64_t previous = 0;
  {
    auto reading = co_await setting->lock.read();
    previous = setting->config.revision;
  }
  // The revision saturates: 5 becomes 6, but the largest value stays as it is.
  record.revision =
      previous == std::numeric_limits<std::uint64_t>::max() ? previous : previous + 1;
  record.updated_at_ms = now_millis();

  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec)
    co_return fail(network_error_message(
        kConfigFileFailed, path.parent_path().native() + ": " + SysError::from(ec).text()));
  // If the folder or the file cannot be written, the error returns before the in-memory setting
  // changes, so memory never holds a setting the file lacks.
  auto written = write_file_atomic(path, network_config_pretty(record));
  if (!written)
    co_return fail(
        network_error_message(kConfigFileFailed, path.native() + ": " + written.error().text()));

  {
    // The in-memory setting is replaced only after the file write has succeeded; readers wait only
    // for this assignment.
    auto writing = co_await setting->lock.write();
    setting->config = record;
  }
  co_return record;
}

Task<Result<nlohmann::json>> execute_runtime_action(const NetworkManager& manager,
                                                    std::uint16_t port, std::string action,
                                                    nlohmann::json data,
                                                    std::string unreachable_key,
                                                    std::string failed_key) {
  // Copies first: the coroutine below may outlive the caller's reference.
  RuntimeHttpClient client = manager.client();
  std::string token = *manager.access_token();
  return execute_runtime_action(std::move(client), std::move(token), port, std::move(action),
                                std::move(data), std::move(unreachable_key), std::move(failed_key));
}

}  // namespace qb
