// The files-folder commands. A folder the user picks is checked and cleaned first (the path is
// rebuilt from its components, compared with the agent data folder after resolving symbolic
// links, created when missing and probed for writing); a running Runtime is told before the
// registry stores it. Opening the folder creates it when missing and hands it to the desktop's
// opener; the sync asks the instance's Runtime which folder it uses.
#include "main/files_folder_commands.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "common/log.hpp"
#include "common/message.hpp"
#include "common/text.hpp"
#include "main/desktop_state.hpp"
#include "main/external_links.hpp"
#include "main/pickers.hpp"
#include "main/session_link.hpp"
#include "manager/instance_listing.hpp"
#include "manager/instance_view.hpp"
#include "manager/supervision.hpp"
#include "paths/paths.hpp"

namespace qb::desktop {
namespace {

namespace fs = std::filesystem;

// The path rebuilt from its components: repeated and trailing separators and "." parts go,
// ".." parts stay.
std::string rebuild_from_components(const std::string& text) {
  std::vector<std::string_view> parts;
  std::string_view s = text;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i < s.size() && s[i] != '/') continue;
    std::string_view part = s.substr(start, i - start);
    if (!part.empty() && part != ".") parts.push_back(part);
    start = i + 1;
  }
  std::string out = !text.empty() && text.front() == '/' ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out;
}

bool same_or_below(const fs::path& candidate, const fs::path& base) {
  auto c = candidate.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++c) {
    if (b->empty()) continue;  // a trailing separator of the base
    if (c == candidate.end() || *c != *b) return false;
  }
  return true;
}

CommandResult view_reply(const InstanceView& v) { return JsonValue::parse(instance_view_json(v)); }

}  // namespace

std::string write_probe_name() { return ".kavo-write-check-" + std::to_string(::getpid()); }

Result<std::optional<fs::path>> validate_files_dir_choice(const RuntimeInstanceManager& manager,
                                                          const RuntimeInstanceRegistration& registration,
                                                          std::string_view chosen) {
  std::string_view trimmed = trim_white_space(chosen);
  if (trimmed.empty() || trimmed.find('\0') != std::string_view::npos)
    return fail(message_error("agent.instance.filesDirNotAbsolute"));
  std::string cleaned = rebuild_from_components(normalize_path(fs::path(std::string(trimmed))).string());
  if (cleaned.empty() || cleaned.front() != '/') return fail(message_error("agent.instance.filesDirNotAbsolute"));
  const fs::path candidate{cleaned};

  if (same_or_below(resolve_existing_dir(candidate), resolve_existing_dir(manager.data_dir())))
    return fail(message_error("agent.instance.filesDirInsideData"));

  struct stat st{};
  if (::stat(cleaned.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return fail(message_error("agent.instance.filesDirNotFolder"));
  } else if (errno == ENOENT) {
    std::error_code ec;
    fs::create_directories(candidate, ec);
    if (ec) return fail(files_folder_unusable_error(cleaned, SysError::from(ec)));
  } else {
    return fail(files_folder_unusable_error(cleaned, SysError::last()));
  }

  const fs::path probe = candidate / write_probe_name();
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return fail(files_folder_unusable_error(cleaned, SysError::last()));
  ::close(fd);
  ::unlink(probe.c_str());  // a probe that cannot be removed does no harm

  if (same_folder_ignoring_case(candidate, registration.files_dir)) return std::optional<fs::path>();
  return std::optional<fs::path>(candidate);
}

Task<CommandResult> change_instance_files_dir(DesktopState& state, std::string instance_id) {
  RuntimeInstanceManager& m = *state.instances;
  auto view = co_await instance_view_by_id(m, instance_id);
  if (!view) co_return fail(std::move(view).error());

  // The dialog opens in the current folder, and no lock is held while the user chooses.
  // Jobs capture by reference only: g++ 12 may destroy a temporary inside a co_await
  // expression twice, which a captured text would not survive.
  const std::string start = view->files_dir;
  auto picked = co_await run_blocking([&start] { return pick_directory_blocking(start); });
  if (!picked) {
    if (picked.error().job_failure) {
      log_raw_line("Unable to open the system folder dialog: " + *picked.error().job_failure);
      co_return fail(message_error("agent.file.pickerFailed"));
    }
    co_return fail(std::move(picked).error().message);
  }
  const auto* chosen = std::get_if<std::string>(&*picked);
  if (!chosen) co_return JsonValue(nullptr);

  auto guard = co_await m.supervision().operation_lock.lock();
  auto registration = find_instance(m, instance_id);
  if (!registration) co_return fail(std::move(registration).error());
  const std::string path = *chosen;
  auto selection = co_await run_blocking(
      [&m, &registration, &path] { return validate_files_dir_choice(m, *registration, path); });
  if (!selection) co_return fail(std::move(selection).error());

  switch (co_await instance_phase(m, instance_id)) {
    case RuntimePhase::stopped:
    case RuntimePhase::error:
      break;
    case RuntimePhase::running: {
      // The Runtime learns the folder first; when it refuses, nothing is stored.
      RuntimeInstanceRegistration pushed = *registration;
      pushed.selected_files_dir = *selection;
      auto applied = co_await apply_default_download_directory(*state.network, std::move(pushed));
      if (!applied) co_return fail(std::move(applied).error());
      break;
    }
    case RuntimePhase::starting:
    case RuntimePhase::stopping:
    case RuntimePhase::updating:
      co_return fail(message_error("agent.instance.busy"));
  }

  auto updated = update_instance_files_dir(m, instance_id, *selection);
  if (!updated) co_return fail(std::move(updated).error());
  m.set_files_dir_unavailable(instance_id, false);
  InstanceView result = co_await instance_view(m, *updated);
  guard.unlock();
  co_return view_reply(result);
}

Task<CommandResult> open_instance_files_dir(DesktopState& state, std::string instance_id) {
  InstanceListing listing = co_await list_instances(*state.instances);
  const InstanceView* found = nullptr;
  for (auto& v : listing.instances) {
    if (v.instance_id == instance_id) {
      found = &v;
      break;
    }
  }
  if (!found || found->files_dir.empty() || found->files_dir.front() != '/')
    co_return fail(message_error("agent.instance.filesDirMissing"));
  std::string folder = found->files_dir;
  auto opened = co_await run_blocking([&folder]() -> Result<void, SysError> {
    std::error_code ec;
    fs::create_directories(fs::path(folder), ec);
    if (ec) return fail(SysError::from(ec));
    return open_with_system(folder);
  });
  if (!opened) {
    log_raw_line("Unable to open " + folder + ": " + opened.error().text());
    co_return fail(message_error("agent.instance.filesDirUnavailable"));
  }
  co_return JsonValue(nullptr);
}

Task<CommandResult> sync_runtime_files_dir(DesktopState& state, std::string window_label) {
  InstanceListing listing = co_await list_instances(*state.instances);
  for (auto& v : listing.instances) {
    if (runtime_window_label(v.instance_id) != window_label) continue;
    auto r = co_await query_runtime_directory_info(*state.instances, *state.network, v.instance_id);
    if (!r) co_return fail(std::move(r).error());
    co_return JsonValue(nullptr);
  }
  co_return fail(message_error("agent.operation.failed"));
}

}  // namespace qb::desktop
