#include "instances/registry.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <system_error>

#include "common/message.hpp"
#include "common/platform.hpp"
#include "paths/atomic_write.hpp"
#include "paths/paths.hpp"
#include "paths/stored_file.hpp"

namespace qb {

namespace fs = std::filesystem;

const json::Record<RuntimeInstanceRegistration>& json_record(const RuntimeInstanceRegistration*) {
  using R = RuntimeInstanceRegistration;
  static const json::Record<R> record{"RuntimeInstanceRegistration", {
      json::required("instance_id", &R::instance_id),
      json::required("display_name", &R::display_name),
      json::required("port", &R::port),
      json::required("data_dir", &R::data_dir),
      json::required("cache_dir", &R::cache_dir),
      json::required("files_dir", &R::files_dir),
      json::field("desired_running", &R::desired_running),
      json::field("selected_files_dir", &R::selected_files_dir),
      json::field("selected_files_dir_synced", &R::selected_files_dir_synced),
  }};
  return record;
}

const json::Record<RuntimeInstanceRegistry>& json_record(const RuntimeInstanceRegistry*) {
  using R = RuntimeInstanceRegistry;
  static const json::Record<R> record{"RuntimeInstanceRegistry", {
      json::field("active_instance_id", &R::active_instance_id),
      json::field("instances", &R::instances),
  }};
  return record;
}

bool is_valid_instance_id(std::string_view id) {
  if (!id.starts_with("QB-") || id.size() == 3) return false;
  for (char c : id.substr(3))
    if (c < '0' || c > '9') return false;
  return true;
}

Result<void, std::string> validate_instance_registry(const RuntimeInstanceRegistry& registry,
                                                     const fs::path& data_dir, InstancePortRange ports_allowed) {
  std::set<std::string> ids;
  std::set<std::uint16_t> ports;
  for (const auto& r : registry.instances) {
    bool ok = is_valid_instance_id(r.instance_id) && ids.insert(r.instance_id).second &&
              ports_allowed.contains(r.port) &&
              ports.insert(r.port).second && same_path(r.data_dir, data_dir / r.instance_id) &&
              same_path(r.cache_dir, data_dir / r.instance_id / "cache") &&
              !r.files_dir.empty() && r.files_dir.native()[0] == '/';
    if (!ok) return fail(message_error("agent.instance.registryBroken"));
  }
  return {};
}

Result<RuntimeInstanceRegistry> load_instance_registry(const fs::path& data_dir, InstancePortRange ports) {
  const fs::path file = data_dir / std::string(kRegistryFileName);
  // No entry at all is an empty registry; anything else at that name must be a readable regular
  // file (a dangling link is an entry too, and is refused like any other link).
  if (!stored_entry_exists(file)) return RuntimeInstanceRegistry{};
  auto bytes = read_stored_file(file, kRegistryFileMaxBytes);
  if (!bytes) return fail(instance_file_error(bytes.error()));

  auto registry = json::read<RuntimeInstanceRegistry>(*bytes);
  if (!registry) return fail(registry_unreadable_error(file.native() + ": " + registry.error()));
  QB_TRY(validate_instance_registry(*registry, data_dir, ports));
  return std::move(registry).value();
}

Result<void, std::string> save_instance_registry(const fs::path& data_dir,
                                                 const RuntimeInstanceRegistry& registry) {
  const fs::path target = data_dir / std::string(kRegistryFileName);
  const fs::path temp = atomic_temp_path(target);
  // Every failure names the file; a failed save also leaves no temporary file behind, which on
  // a full disk would only take the room that the next save needs.
  auto give_up = [&](const SysError& e) {
    ::unlink(temp.c_str());
    return instance_file_error(SysError::with_text(e.code, target.native() + ": " + e.text()));
  };

  std::error_code ec;
  fs::create_directories(data_dir, ec);
  if (ec)
    return fail(instance_file_error(
        SysError::with_text(ec.value(), data_dir.native() + ": " + SysError::from(ec).text())));

  auto text = json::try_write(registry, /*pretty=*/true);
  if (!text) return fail(registry_unreadable_error(text.error()));

  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail(give_up(SysError::last()));
  auto written = write_all(fd, *text);
  // The file is synced before it replaces the registry: a crash after the rename must never
  // leave an empty or partial registry, which would keep the agent from starting.
  if (written) written = platform::full_sync(fd);
  if (::close(fd) != 0 && written) written = fail(SysError::last());
  if (!written) return fail(give_up(written.error()));

  // A rename replaces an existing registry in one step. When it fails, the old registry stays
  // as it is: removing it to try again would lose every instance if the second try failed too.
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail(give_up(SysError::last()));
  // The rename is made durable as well. The registry is already in place, so a folder that
  // cannot be synced does not turn the save into a failure.
  (void)sync_folder(data_dir);
  return {};
}

}  // namespace qb
