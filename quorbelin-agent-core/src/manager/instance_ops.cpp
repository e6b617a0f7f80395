#include "manager/instance_ops.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <system_error>

#include "common/message.hpp"
#include "common/text.hpp"
#include "manager/supervision.hpp"
#include "paths/paths.hpp"

namespace qb {

namespace fs = std::filesystem;

Result<std::string> validate_instance_name(const std::optional<std::string>& name,
                                           const std::string& instance_id) {
  std::string candidate = name ? std::string(trim_white_space(*name)) : std::string();
  if (candidate.empty()) candidate = instance_id;
  // The limit counts characters (Unicode scalar values), not bytes. The name is read strictly:
  // it is stored in the registry, which holds only valid UTF-8, so bytes that are no character
  // are refused here like a control character, instead of failing the registry's save later.
  std::size_t chars = 0;
  for (std::size_t i = 0; i < candidate.size();) {
    char32_t cp = 0;
    const std::size_t len = decode_utf8(candidate, i, cp);
    if (len == 0 || cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
      return fail(message_error("agent.instance.nameInvalid"));
    }
    ++chars;
    i += len;
  }
  if (chars > kMaxInstanceNameChars) return fail(message_error("agent.instance.nameInvalid"));
  return candidate;
}

namespace {

// Creates the folder with its parents; refuses a folder that is itself a symbolic link. Notes
// in `made` whether this call made the folder, so that a failed save can take it away again.
Result<void> create_instance_dir(const fs::path& dir, bool& made) {
  struct stat before {};
  made = ::lstat(dir.c_str(), &before) != 0;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(instance_file_error(SysError::from(ec)));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return fail(instance_file_error(SysError::last()));
  if (S_ISLNK(st.st_mode)) return fail(message_error("agent.instance.symlinkDir"));
  return {};
}

// The registry part of create, under the registry write lock: the new registration, or an error.
Result<RuntimeInstanceRegistration> add_registration(RuntimeInstanceManager& m,
                                                     const std::optional<std::string>& display_name) {
  auto registry = m.lock_instance_registry();
  std::set<std::string> ids;
  std::set<std::uint16_t> ports;
  for (const auto& r : registry->instances) {
    ids.insert(r.instance_id);
    ports.insert(r.port);
  }
  std::string id;
  for (unsigned long n = 1;; ++n) {
    id = "QB-" + std::to_string(n);
    if (!ids.count(id)) break;
  }
  std::optional<std::uint16_t> port;
  const InstancePortRange range = m.instance_ports();
  for (unsigned p = range.first; p <= range.last; ++p) {
    if (!ports.count(static_cast<std::uint16_t>(p))) {
      port = static_cast<std::uint16_t>(p);
      break;
    }
  }
  if (!port) return fail(message_error("agent.instance.limitReached"));
  std::string name = QB_TRY(validate_instance_name(display_name, id));

  auto base = default_files_base();
  if (!base) return fail(message_error("agent.operation.failed"));  // the line is already written
  RuntimeInstanceRegistration r;
  r.instance_id = id;
  r.display_name = name;
  r.port = *port;
  r.data_dir = m.data_dir() / id;
  r.cache_dir = r.data_dir / "cache";
  r.files_dir = *base / id;
  r.desired_running = false;
  r.selected_files_dir_synced = true;
  bool made_data = false, made_cache = false, made_files = false;
  QB_TRY(create_instance_dir(r.data_dir, made_data));
  QB_TRY(create_instance_dir(r.cache_dir, made_cache));
  QB_TRY(create_instance_dir(r.files_dir, made_files));

  const std::optional<std::string> previous_active = registry->active_instance_id;
  registry->instances.push_back(r);
  if (!registry->active_instance_id) registry->active_instance_id = id;
  if (auto saved = save_instance_registry(m.data_dir(), *registry); !saved) {
    // A create that reports failure must not happen after all: the registration leaves the
    // in-memory registry again (the next save would otherwise store it), and the folders this
    // create made go too. rmdir takes only empty folders, so nothing anyone put there is lost.
    registry->instances.pop_back();
    registry->active_instance_id = previous_active;
    if (made_cache) ::rmdir(r.cache_dir.c_str());
    if (made_data) ::rmdir(r.data_dir.c_str());
    if (made_files) ::rmdir(r.files_dir.c_str());
    return fail(std::move(saved).error());
  }
  return r;
}

// The folder text without trailing separators, so that its parent is the folder above it.
fs::path without_trailing_separators(const fs::path& p) {
  std::string s = p.native();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return fs::path(s);
}

}  // namespace

Task<Result<InstanceView>> create_instance(RuntimeInstanceManager& m, std::optional<std::string> display_name) {
  auto op = co_await m.supervision().operation_lock.lock();
  auto added = add_registration(m, display_name);
  if (!added) co_return fail(std::move(added).error());
  co_return co_await instance_view(m, *added);
}

Task<Result<InstanceView>> rename_instance(RuntimeInstanceManager& m, std::string instance_id,
                                           std::string display_name) {
  auto op = co_await m.supervision().operation_lock.lock();
  std::string trimmed(trim_white_space(display_name));
  if (trimmed.empty()) co_return fail(message_error("agent.instance.nameRequired"));
  auto name = validate_instance_name(trimmed, instance_id);
  if (!name) co_return fail(std::move(name).error());
  RuntimeInstanceRegistration renamed;
  {
    auto registry = m.lock_instance_registry();
    RuntimeInstanceRegistration* found = nullptr;
    for (auto& r : registry->instances) {
      if (r.instance_id == instance_id) {
        found = &r;
        break;
      }
    }
    if (!found) co_return fail(message_error("agent.instance.notFound", "name", instance_id));
    std::string previous_name = found->display_name;
    found->display_name = *name;
    renamed = *found;
    auto saved = save_instance_registry(m.data_dir(), *registry);
    if (!saved) {
      // The rename failed, so the old name stays: in memory as on disk.
      found->display_name = std::move(previous_name);
      co_return fail(std::move(saved).error());
    }
  }
  co_return co_await instance_view(m, renamed);
}

Task<Result<void>> delete_instance(RuntimeInstanceManager& m, std::string instance_id) {
  SupervisionState& state = m.supervision();
  auto op = co_await state.operation_lock.lock();
  if (m.read_instance_registry()->instances.size() <= 1) co_return fail(message_error("agent.instance.lastOne"));
  auto registration = find_instance(m, instance_id);
  if (!registration) co_return fail(std::move(registration).error());
  {
    auto live = co_await state.live_records_lock.lock();
    auto it = state.live_records.find(instance_id);
    if (it != state.live_records.end()) {
      LiveRuntimeRecord record = std::move(it->second);
      state.live_records.erase(it);
      auto stopped = co_await stop_live_instance(record, state.timings);
      if (!stopped) co_return fail(log_runtime_error(std::move(stopped).error()));
    }
  }

  const fs::path data_dir = without_trailing_separators(registration->data_dir);
  if (!data_dir.has_parent_path() || !same_path(data_dir.parent_path(), m.data_dir()) ||
      same_path(data_dir, m.data_dir())) {
    co_return fail(message_error("agent.instance.deleteRefused"));
  }
  struct stat st {};
  const bool entry_read = ::lstat(data_dir.c_str(), &st) == 0;
  if (entry_read && S_ISLNK(st.st_mode)) co_return fail(message_error("agent.instance.deleteRefused"));

  // The registry is saved before the folder goes. In the other order a failed save would leave
  // a registration whose data is gone, and the instance would come back empty at the next
  // start. Saved first, a failed save changes nothing; a folder that cannot be removed
  // afterwards is reported, and the instance stays deleted.
  {
    auto registry = m.lock_instance_registry();
    const RuntimeInstanceRegistry before = *registry;
    std::erase_if(registry->instances,
                  [&](const RuntimeInstanceRegistration& r) { return r.instance_id == instance_id; });
    if (registry->active_instance_id == instance_id) {
      registry->active_instance_id =
          registry->instances.empty()
              ? std::nullopt
              : std::optional<std::string>(registry->instances.front().instance_id);
    }
    if (auto saved = save_instance_registry(m.data_dir(), *registry); !saved) {
      *registry = before;
      co_return fail(std::move(saved).error());
    }
  }

  if (entry_read && S_ISDIR(st.st_mode)) {
    std::error_code ec;
    fs::remove_all(data_dir, ec);
    if (ec)
      co_return fail(instance_file_error(
          SysError::with_text(ec.value(), data_dir.native() + ": " + SysError::from(ec).text())));
  }
  co_return Result<void>{};
}

}  // namespace qb
