// The instance registry: every registered Runtime instance (id, name, port, folders, wish to
// run, chosen files folder), kept in "runtime-instances.json" in the agent data folder. This
// module holds the stored format, the strict load with its validation, and the save.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/json_record.hpp"
#include "common/result.hpp"

namespace qb {

inline constexpr std::string_view kRegistryFileName = "runtime-instances.json";
inline constexpr std::uint16_t kFirstInstancePort = 63181;
inline constexpr std::uint16_t kLastInstancePort = 63999;

// The ports a registration may name, both ends included; a new instance takes the first one no
// registration holds. The agent always uses kInstancePorts. Only a test build started by its
// tests is handed another range (shell/automation.hpp), so that it runs beside a person's own
// agent without sharing ports with it.
struct InstancePortRange {
  std::uint16_t first = kFirstInstancePort;
  std::uint16_t last = kLastInstancePort;

  bool contains(std::uint16_t port) const { return port >= first && port <= last; }
  bool operator==(const InstancePortRange&) const = default;
};
inline constexpr InstancePortRange kInstancePorts{};

struct RuntimeInstanceRegistration {
  std::string instance_id;
  std::string display_name;
  std::uint16_t port = 0;
  std::filesystem::path data_dir;
  std::filesystem::path cache_dir;
  std::filesystem::path files_dir;
  bool desired_running = false;
  std::optional<std::filesystem::path> selected_files_dir;
  bool selected_files_dir_synced = false;

  bool operator==(const RuntimeInstanceRegistration&) const = default;
};

struct RuntimeInstanceRegistry {
  std::optional<std::string> active_instance_id;
  std::vector<RuntimeInstanceRegistration> instances;

  bool operator==(const RuntimeInstanceRegistry&) const = default;
};

const json::Record<RuntimeInstanceRegistration>& json_record(const RuntimeInstanceRegistration*);
const json::Record<RuntimeInstanceRegistry>& json_record(const RuntimeInstanceRegistry*);

// "QB-" followed by one or more ASCII digits.
bool is_valid_instance_id(std::string_view id);

// Reads and validates the stored registry. A missing file is the empty registry; a read
// failure, a parse failure (logged) or a failed check gives a message string.
[[nodiscard]] Result<RuntimeInstanceRegistry> load_instance_registry(const std::filesystem::path& data_dir,
                                                                     InstancePortRange ports = kInstancePorts);

// Checks each registration in order (id form, unique ids, port range, unique ports, data and
// cache folders under the data folder, absolute files folder); agent.instance.registryBroken
// at the first violation.
[[nodiscard]] Result<void, std::string> validate_instance_registry(const RuntimeInstanceRegistry& registry,
                                                                    const std::filesystem::path& data_dir,
                                                                    InstancePortRange ports = kInstancePorts);

// Writes the registry as pretty JSON through a temporary sibling that is synced to disk and
// renamed over the file (when that rename fails while the file exists, the file is removed
// and the rename tried again). Callers hold the registry write lock. Failure: a message string.
[[nodiscard]] Result<void, std::string> save_instance_registry(const std::filesystem::path& data_dir,
                                                                const RuntimeInstanceRegistry& registry);

}  // namespace qb
