// The Runtime instance core's shared state: the agent data folder, the Runtime root, the access
// token, the instance registry under its read-write lock and the set of instances whose files
// folder the Runtime could not use. It is built once at start-up and shared by every command
// and task; this header also holds the small operations that read or change one registration
// and the launch settings built from a registration.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/message.hpp"
#include "common/result.hpp"
#include "instances/access_token.hpp"
#include "instances/registry.hpp"

namespace qb {

// The process supervision state: the operation lock, the map of live records and the timing
// parameters of supervision (manager/supervision_state.hpp).
struct SupervisionState;
std::shared_ptr<SupervisionState> make_supervision_state();

// What a launch of one instance needs, fixed when its live record is created.
struct RuntimeLaunchSettings {
  std::string instance_id;
  std::filesystem::path data_dir;
  std::filesystem::path cache_dir;
  std::filesystem::path files_dir;
  std::filesystem::path host_files_dir;  // the same path as files_dir
  std::string access_token;
  std::filesystem::path assets_dir;
  std::uint16_t port = 0;
};

// Read access to the registry; holds the shared lock until destroyed.
class RegistryReadGuard {
 public:
  RegistryReadGuard(std::shared_mutex& m, const RuntimeInstanceRegistry& r) : lock_(m), registry_(r) {}
  const RuntimeInstanceRegistry& operator*() const { return registry_; }
  const RuntimeInstanceRegistry* operator->() const { return &registry_; }

 private:
  std::shared_lock<std::shared_mutex> lock_;
  const RuntimeInstanceRegistry& registry_;
};

// Write access to the registry; holds the exclusive lock until destroyed or released.
class RegistryWriteGuard {
 public:
  RegistryWriteGuard(std::shared_mutex& m, RuntimeInstanceRegistry& r) : lock_(m), registry_(&r) {}
  RuntimeInstanceRegistry& operator*() const { return *registry_; }
  RuntimeInstanceRegistry* operator->() const { return registry_; }
  void release() { lock_.unlock(); }

 private:
  std::unique_lock<std::shared_mutex> lock_;
  RuntimeInstanceRegistry* registry_;
};

class RuntimeInstanceManager {
 public:
  RuntimeInstanceManager(std::filesystem::path data_dir, SharedToken token,
                         RuntimeInstanceRegistry registry, InstancePortRange ports = kInstancePorts);
  RuntimeInstanceManager(const RuntimeInstanceManager&) = delete;
  RuntimeInstanceManager& operator=(const RuntimeInstanceManager&) = delete;

  const std::filesystem::path& data_dir() const { return data_dir_; }
  const std::filesystem::path& runtime_root() const { return runtime_root_; }
  const SharedToken& access_token() const { return access_token_; }
  // The ports registrations may name and new instances are given.
  InstancePortRange instance_ports() const { return ports_; }

  // The registry lock is blocking and brief: never hold it across a wait on an asynchronous
  // operation or a request to a Runtime. Writers that change the set of registrations take
  // the operation lock first.
  RegistryReadGuard read_instance_registry() const { return {registry_mutex_, registry_}; }
  RegistryWriteGuard lock_instance_registry() { return {registry_mutex_, registry_}; }

  // A copy of every registration, taken under the read lock.
  std::vector<RuntimeInstanceRegistration> snapshot() const;

  // The set of instances whose selected files folder the Runtime could not use.
  void set_files_dir_unavailable(const std::string& instance_id, bool unavailable);
  bool files_dir_unavailable(const std::string& instance_id) const;

  // The operation lock, the live-record map and the supervision timings. Shared by reference
  // among the commands and the supervision tasks; never replaced.
  SupervisionState& supervision() const { return *supervision_; }

 private:
  std::filesystem::path data_dir_;
  std::filesystem::path runtime_root_;
  SharedToken access_token_;
  mutable std::shared_mutex registry_mutex_;
  RuntimeInstanceRegistry registry_;
  InstancePortRange ports_;
  mutable std::shared_mutex unavailable_mutex_;
  std::set<std::string> unavailable_files_dirs_;
  std::shared_ptr<SupervisionState> supervision_ = make_supervision_state();
};

// Start-up: loads or creates the access token, then loads the registry, and builds the manager.
[[nodiscard]] Result<std::shared_ptr<RuntimeInstanceManager>, RuntimeInstancesError>
build_runtime_instance_manager(const std::filesystem::path& data_dir, InstancePortRange ports = kInstancePorts);

// A copy of the first registration with that id, or agent.instance.notFound with `name`.
[[nodiscard]] Result<RuntimeInstanceRegistration> find_instance(const RuntimeInstanceManager& m,
                                                                std::string_view instance_id);

// Sets desired_running and saves. The change stays in memory even when the save fails.
[[nodiscard]] Result<void, std::string> set_desired_running(RuntimeInstanceManager& m,
                                                            std::string_view instance_id, bool flag);

// Sets selected_files_dir (none clears it) and marks it synced, saves; the updated copy.
[[nodiscard]] Result<RuntimeInstanceRegistration> update_instance_files_dir(
    RuntimeInstanceManager& m, std::string_view instance_id,
    std::optional<std::filesystem::path> selected);

// The launch settings of a registration; the assets folder is KA_VO_RUNTIME_ASSETS_DIR or
// <Runtime root>/current/runtime-assets. A relative override fails with agent.operation.failed
// (after the absolute-path line on standard error).
[[nodiscard]] Result<RuntimeLaunchSettings> instance_runtime_settings(
    const RuntimeInstanceManager& m, const RuntimeInstanceRegistration& registration);

}  // namespace qb
