/*
 * Holds the shared Runtime instance state and the small registry operations built on it. The
 * registry lives in memory behind a read-write lock. Readers take a RegistryReadGuard and copy out
 * what they need. Writers go through update_one, which changes one registration under the
 * exclusive lock and saves the whole registry to the data folder before the lock is dropped. The
 * set of instances with an unusable files folder is guarded by its own mutex, apart from the
 * registry lock.
 */
#include "manager/runtime_instance_manager.hpp"

#include "paths/paths.hpp"

namespace qb {

namespace fs = std::filesystem;

// runtime_root_ is derived from data_dir_ rather than from the moved-from parameter; this works
// because data_dir_ is declared, and so initialized, first.
RuntimeInstanceManager::RuntimeInstanceManager(fs::path data_dir, SharedToken token,
                                               RuntimeInstanceRegistry registry, InstancePortRange ports)
    : data_dir_(std::move(data_dir)),
      runtime_root_(qb::runtime_root(data_dir_)),
      access_token_(std::move(token)),
      registry_(std::move(registry)),
      ports_(ports) {}

std::vector<RuntimeInstanceRegistration> RuntimeInstanceManager::snapshot() const {
  // The shared lock stays held until the vector has been copied out, so a writer cannot change it
  // midway.
  auto registry = read_instance_registry();
  return registry->instances;
}

void RuntimeInstanceManager::set_files_dir_unavailable(const std::string& instance_id,
                                                       bool unavailable) {
  // Inserting an id that is already present, or erasing one that is absent, changes nothing.
  std::unique_lock lock(unavailable_mutex_);
  if (unavailable) unavailable_files_dirs_.insert(instance_id);
  else unavailable_files_dirs_.erase(instance_id);
}

bool RuntimeInstanceManager::files_dir_unavailable(const std::string& instance_id) const {
  std::shared_lock lock(unavailable_mutex_);
  return unavailable_files_dirs_.count(instance_id) != 0;
}

Result<std::shared_ptr<RuntimeInstanceManager>, RuntimeInstancesError>
build_runtime_instance_manager(const fs::path& data_dir, InstancePortRange ports) {
  // The token is handled first, so if it cannot be loaded or created the registry is never read;
  // either failure is wrapped in RuntimeInstancesError.
  auto token = load_or_create_access_token(data_dir);
  if (!token) return fail(RuntimeInstancesError{token.error()});
  auto registry = load_instance_registry(data_dir, ports);
  if (!registry) return fail(RuntimeInstancesError{registry.error()});
  return std::make_shared<RuntimeInstanceManager>(
      data_dir, std::make_shared<const std::string>(std::move(token).value()),
      std::move(registry).value(), ports);
}

Result<RuntimeInstanceRegistration> find_instance(const RuntimeInstanceManager& m,
                                                  std::string_view instance_id) {
  auto registry = m.read_instance_registry();
  for (const auto& r : registry->instances)
    if (r.instance_id == instance_id) return r;
  return fail(message_error("agent.instance.notFound", "name", instance_id));
}

namespace {

// Runs change on the first registration with that id under the write lock, then saves.
template <class Change>
Result<RuntimeInstanceRegistration> update_one(RuntimeInstanceManager& m,
                                               std::string_view instance_id, Change change) {
  auto registry = m.lock_instance_registry();
  for (auto& r : registry->instances) {
    if (r.instance_id != instance_id) continue;
    // The change is applied before the save, so if saving fails the in-memory registration keeps
    // it while the caller gets the error.
    change(r);
    // The copy is taken while the write guard is still held, so the returned registration is
    // exactly what was saved.
    RuntimeInstanceRegistration copy = r;
    QB_TRY(save_instance_registry(m.data_dir(), *registry));
    return copy;
  }
  return fail(message_error("agent.instance.notFound", "name", instance_id));
}

}  // namespace

Result<void, std::string> set_desired_running(RuntimeInstanceManager& m,
                                              std::string_view instance_id, bool flag) {
  auto r = update_one(m, instance_id, [&](RuntimeInstanceRegistration& reg) {
    reg.desired_running = flag;
  });
  if (!r) return fail(std::move(r).error());
  return {};
}

Result<RuntimeInstanceRegistration> update_instance_files_dir(RuntimeInstanceManager& m,
                                                              std::string_view instance_id,
                                                              std::optional<fs::path> selected) {
  return update_one(m, instance_id, [&](RuntimeInstanceRegistration& reg) {
    reg.selected_files_dir = std::move(selected);
    reg.selected_files_dir_synced = true;
  });
}

Result<RuntimeLaunchSettings> instance_runtime_settings(const RuntimeInstanceManager& m,
                                                        const RuntimeInstanceRegistration& r) {
  auto assets = absolute_path_from_env(kAssetsDirVar);
  if (!assets) return fail(message_error("agent.operation.failed"));
  RuntimeLaunchSettings s;
  s.instance_id = r.instance_id;
  s.data_dir = r.data_dir;
  s.cache_dir = r.cache_dir;
  s.files_dir = r.files_dir;
  s.host_files_dir = r.files_dir;
  s.access_token = *m.access_token();
  // An empty optional means no override, so the assets folder falls back to current/runtime-assets
  // under the Runtime root; a failed read has already returned above.
  s.assets_dir = *assets ? **assets : m.runtime_root() / "current" / "runtime-assets";
  s.port = r.port;
  return s;
}

}  // namespace qb
