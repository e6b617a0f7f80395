#include "main/runtime_windows.hpp"

#include "common/log.hpp"
#include "common/message.hpp"
#include "main/desktop_state.hpp"
#include "main/session_link.hpp"
#include "main/external_links.hpp"
#include "main/files_folder_commands.hpp"
#include "main/pickers.hpp"
#include "manager/supervision.hpp"

namespace qb::desktop {

WindowSpec runtime_window_spec(const RuntimeInstanceRegistration& registration, std::string link) {
  WindowSpec spec;
  spec.label = runtime_window_label(registration.instance_id);
  spec.title = runtime_window_title(registration.display_name);
  spec.url = std::move(link);
  spec.width = 1280;
  spec.height = 920;
  spec.min_width = 900;
  spec.min_height = 620;
  spec.centered = true;
  const std::uint16_t port = registration.port;
  spec.start_script = chrome_script(port);
  spec.allow_navigation = [port](std::string_view url) { return runtime_navigation_allowed(url, port); };
  return spec;
}

namespace {

// A fresh signed session link to the instance's desktop-session endpoint, made for every window
// and every new session of one; it is handed to the window and never kept.
Result<std::string> fresh_session_link(const DesktopState& state, const RuntimeInstanceRegistration& registration) {
  const std::string& token = *state.instances->access_token();
  auto now = QB_TRY(unix_seconds_now());
  return build_session_link(registration.port, token, now);
}

// Whether the window's session was granted by the process that runs now. A window whose
// process is not known, or an instance that holds no process, counts as a different one.
bool window_on_launch(DesktopState& state, const std::string& label, std::optional<std::uint64_t> launch) {
  std::lock_guard guard(state.runtime_window_launches_lock);
  auto it = state.runtime_window_launches.find(label);
  return launch && it != state.runtime_window_launches.end() && it->second == *launch;
}

void remember_window_launch(DesktopState& state, const std::string& label, std::optional<std::uint64_t> launch) {
  std::lock_guard guard(state.runtime_window_launches_lock);
  if (launch) state.runtime_window_launches[label] = *launch;
  else state.runtime_window_launches.erase(label);
}

}  // namespace

Task<CommandResult> open_runtime_instance(AppHandle& app, DesktopState& state, std::string instance_id) {
  auto started = co_await start_instance(*state.instances, *state.network, instance_id);
  if (!started) co_return fail(std::move(started).error());
  auto registration = find_instance(*state.instances, instance_id);
  if (!registration) co_return fail(message_error("agent.instance.notFound", "name", instance_id));
  // Read after the start: the process the start found running, or the one it launched.
  const auto launch = co_await runtime_launch_number(*state.instances, instance_id);

  const std::string label = runtime_window_label(instance_id);
  const bool exists = app.window_exists(label);
  if (exists && window_on_launch(state, label, launch)) {
    // The same process still holds the window's session: a reload keeps the user where they are.
    app.reload_window(label);
    app.bring_to_front(label);
    co_return JsonValue(nullptr);
  }

  // A new window, or a window whose session belongs to a process that has gone since: either
  // way the process running now has to grant a session of its own.
  auto opened = [&]() -> Status {
    auto link = QB_TRY(fresh_session_link(state, *registration));
    if (exists) {
      app.load_window_url(label, link);
      return {};
    }
    return app.create_window(runtime_window_spec(*registration, std::move(link)));
  }();
  if (!opened) {
    log_raw_line("Unable to open runtime window: " + opened.error());
    co_return fail(message_error("agent.operation.failed"));
  }
  remember_window_launch(state, label, launch);
  app.bring_to_front(label);
  co_return JsonValue(nullptr);
}

void close_runtime_window(AppHandle& app, std::string_view instance_id) {
  const std::string label = runtime_window_label(instance_id);
  if (app.window_exists(label)) app.close_window(label);
}

void retitle_runtime_window(AppHandle& app, std::string_view instance_id, std::string_view display_name) {
  const std::string label = runtime_window_label(instance_id);
  if (app.window_exists(label)) app.set_window_title(label, runtime_window_title(display_name));
}

namespace {

std::string text_arg(const CommandCall& call, const char* key) { return call.args[key].get<std::string>(); }

CommandResult null_or_error(Result<void> r) {
  if (!r) return fail(std::move(r).error());
  return JsonValue(nullptr);
}

}  // namespace

void register_runtime_window_commands(CommandTable& t) {
  const ArgSpec id{"instanceId", ArgType::Text};
  t.add({"open_runtime_instance", {id}, {}, [](CommandCall call) -> Task<CommandResult> {
           return open_runtime_instance(call.app, call.state, text_arg(call, "instanceId"));
         }});
  t.add({"pick_runtime_path",
         {{"mode", ArgType::Text},
          {"extensions", ArgType::OptionalTextList},
          {"filterName", ArgType::OptionalText},
          {"multiple", ArgType::OptionalBool},
          {"defaultPath", ArgType::OptionalText}},
         {},
         [](CommandCall call) {
           Locale locale = call.state.preferences.current().locale;
           return pick_runtime_path(std::move(call.args), locale);
         }});
  t.add({"reveal_file_in_folder", {{"path", ArgType::Text}},
         [](CommandCall& call) { return null_or_error(reveal_file_in_folder(text_arg(call, "path"))); }, {}});
  t.add({"open_external_url", {{"url", ArgType::Text}},
         [](CommandCall& call) { return null_or_error(open_external_url(text_arg(call, "url"))); }, {}});
  t.add({"change_instance_files_dir", {id}, {}, [](CommandCall call) -> Task<CommandResult> {
           return change_instance_files_dir(call.state, text_arg(call, "instanceId"));
         }});
  t.add({"open_instance_files_dir", {id}, {}, [](CommandCall call) -> Task<CommandResult> {
           return open_instance_files_dir(call.state, text_arg(call, "instanceId"));
         }});
  t.add({"sync_runtime_files_dir", {}, {}, [](CommandCall call) -> Task<CommandResult> {
           return sync_runtime_files_dir(call.state, call.window_label);
         }});
}

}  // namespace qb::desktop
