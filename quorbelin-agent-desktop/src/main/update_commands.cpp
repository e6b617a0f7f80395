// The update commands of the main window. Every command builds the update endpoints afresh (the
// built-in ones, or those start-up put in their place); the commands that change the installed
// Runtime take the update lock without waiting and reach the pages and windows through the
// context built for them. Below them, the start-up cleanup and the replacement of the endpoints.
#include "main/update_commands.hpp"

#include <update_settings.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include "common/log.hpp"
#include "common/message.hpp"
#include "full_update/download_link.hpp"
#include "full_update/full_update.hpp"
#include "full_update/update_cleanup.hpp"
#include "main/app_handle.hpp"
#include "main/desktop_state.hpp"
#include "main/external_links.hpp"
#include "main/pickers.hpp"
#include "main/progress.hpp"
#include "main/runtime_windows.hpp"
#include "patch/patch_apply.hpp"
#include "updates/update_status.hpp"

namespace qb::desktop {
namespace {

std::mutex g_endpoints_mutex;
std::optional<UpdateEndpoints> g_replaced_endpoints;

// Built afresh for every command: the value holds secrets in the clear.
UpdateEndpoints current_endpoints() {
  std::lock_guard g(g_endpoints_mutex);
  if (g_replaced_endpoints) return *g_replaced_endpoints;
  return built_in_update_endpoints();
}

CommandResult busy() { return fail(message_error("agent.update.busy")); }

JsonValue version_json(const RuntimeVersionRecord& r) { return JsonValue::parse(serialize_runtime_version(r)); }

// The context of one command: events to every page, the command's own download progress cell,
// and windows closed through the shell.
UpdateContext context_for(AppHandle& app, DesktopState& state) {
  auto last_percent = std::make_shared<std::atomic<std::uint8_t>>(0);
  AppHandle* a = &app;
  return UpdateContext{
      *state.instances,
      *state.network,
      current_endpoints(),
      [a](std::string_view key, std::optional<unsigned> percent) { emit_status_message(*a, key, percent); },
      [a, last_percent](std::uint64_t received, std::optional<std::uint64_t> total) {
        emit_download_progress(*a, *last_percent, received, total);
      },
      [a](const std::string& id) { close_runtime_window(*a, id); },
      {},
      {}};
}

Task<CommandResult> check_status_body(CommandCall call) {
  // Arguments are named first: g++ 12 may destroy a temporary inside a co_await expression twice.
  UpdateEndpoints endpoints = current_endpoints();
  std::filesystem::path root = call.state.runtime_root;
  SummaryQueryOptions options;
  auto r = co_await check_runtime_update_status(std::move(endpoints), std::move(root), std::move(options));
  if (!r) co_return fail(std::move(r).error());
  co_return JsonValue::parse(*r);
}

Task<CommandResult> apply_runtime_update_body(CommandCall call) {
  auto guard = call.state.update_lock.try_lock();
  if (!guard) co_return busy();
  UpdateContext ctx = context_for(call.app, call.state);
  auto r = co_await apply_runtime_update(ctx);
  if (!r) co_return fail(std::move(r).error());
  co_return version_json(*r);
}

// The patch file dialog: one filter named "Quorbelin" listing "wpatch", nothing else set.
Result<std::optional<std::filesystem::path>> pick_local_patch_file() {
  PickerRequest request{.kind = "open-file", .extensions = {"wpatch"}, .filter_name = std::string(kDefaultFilterName)};
  auto answer = run_native_picker(request);
  if (!answer) {
    if (answer.error().job_failure) log_raw_line("Unable to open the system file dialog: " + *answer.error().job_failure);
    return fail(std::move(answer).error().message);
  }
  if (auto* one = std::get_if<std::string>(&*answer)) return std::optional<std::filesystem::path>(*one);
  return std::optional<std::filesystem::path>();
}

Task<CommandResult> install_patch_file_body(CommandCall call) {
  auto guard = call.state.update_lock.try_lock();
  if (!guard) co_return busy();
  UpdateContext ctx = context_for(call.app, call.state);
  PatchFilePicker picker = pick_local_patch_file;
  auto r = co_await install_runtime_patch_from_file(ctx, std::move(picker));
  if (!r) co_return fail(std::move(r).error());
  if (!*r) co_return JsonValue(nullptr);
  co_return version_json(**r);
}

Task<CommandResult> download_full_body(CommandCall call) {
  auto guard = call.state.update_lock.try_lock();
  if (!guard) co_return busy();
  UpdateContext ctx = context_for(call.app, call.state);
  std::filesystem::path data_dir = call.state.data_dir;
  FullDownloadCheckpoint no_checkpoint;
  auto r = co_await download_full_update_package(ctx, std::move(data_dir), std::move(no_checkpoint));
  if (!r) co_return fail(std::move(r).error());
  {
    auto record_guard = co_await call.state.downloaded_full_update_lock.lock();
    call.state.downloaded_full_update = DownloadedFullUpdate{r->path, r->version, r->platform_key, r->signature};
  }
  co_return JsonValue(r->version);
}

Task<CommandResult> install_full_body(CommandCall call) {
  auto guard = call.state.update_lock.try_lock();
  if (!guard) co_return busy();
  std::optional<DownloadedFullUpdate> record;
  {
    auto record_guard = co_await call.state.downloaded_full_update_lock.lock();
    record = call.state.downloaded_full_update;
  }
  if (!record) co_return fail(message_error("agent.update.fullNotDownloaded"));
  UpdateContext ctx = context_for(call.app, call.state);
  PendingFullUpdate pending{record->path, record->version, record->platform_key, record->signature};
  std::function<Result<void>(const std::string&)> opener = [](const std::string& path) {
    return run_opener_and_wait(std::string(update_settings::kSystemOpener), path);
  };
  auto opened = co_await install_full_update(ctx, std::move(pending), std::move(opener));
  if (!opened) co_return fail(std::move(opened).error());
  // Every instance is already stopped: the exit mark lets this exit through at once, so the
  // shell's own shutdown does not stop them a second time. No progress event is sent here: the
  // page stays in its updating state until the agent is gone, and "restarting" would announce
  // instances that are not coming back in this process.
  exit_in_progress().store(true);
  call.app.request_exit(0);
  co_return JsonValue(nullptr);
}

Task<CommandResult> open_download_link_body(CommandCall call) {
  UpdateKind kind = call.args["kind"].get<std::string>() == "full" ? UpdateKind::full : UpdateKind::patch;
  UpdateEndpoints endpoints = current_endpoints();
  std::filesystem::path root = call.state.runtime_root;
  SummaryQueryOptions options;
  auto link = co_await update_download_link(std::move(endpoints), std::move(root), kind, std::move(options));
  if (!link) co_return fail(std::move(link).error());
  auto started = open_with_system(*link);
  if (!started) {
    log_raw_line("Unable to open update download link: " + started.error().text());
    co_return fail(message_error("agent.link.browserFailed"));
  }
  co_return JsonValue(nullptr);
}

}  // namespace

void register_update_commands(CommandTable& t) {
  t.add({"check_runtime_update_status", {}, {}, check_status_body});
  t.add({"apply_runtime_update", {}, {}, apply_runtime_update_body});
  t.add({"install_runtime_patch_from_file", {}, {}, install_patch_file_body});
  t.add({"download_full_update_package", {}, {}, download_full_body});
  t.add({"install_full_update", {}, {}, install_full_body});
  t.add({"open_update_download_link", {{"kind", ArgType::UpdateKind}}, {}, open_download_link_body});
}

Task<void> startup_update_cleanup(AppHandle& app) {
  DesktopState& state = app.state();
  // Waits for the lock: an update command the page started this early goes first, and the
  // cleanup then sees its finished record instead of pruning beside it.
  auto guard = co_await state.update_lock.lock();
  co_await startup_update_cleanup_files(state.data_dir, state.runtime_root, state.instances.get());
}

void replace_update_endpoints(UpdateEndpoints endpoints) {
  std::lock_guard g(g_endpoints_mutex);
  g_replaced_endpoints = std::move(endpoints);
}

}  // namespace qb::desktop
