/*
 * Adapts the instance, network and version operations of the core to the dispatcher's command
 * bodies and registers them in the command table. Each coroutine body copies its CommandCall into
 * the coroutine frame, so the call stays valid across every co_await. A body reads typed arguments
 * from call.args, awaits a core operation on call.state.instances or call.state.network, and turns
 * the Result into a CommandResult. Errors become fail with their message, text results are parsed
 * as JSON, instance views are serialised and then parsed, and a success with no value becomes JSON
 * null.
 */
#include "main/instance_bridge.hpp"

#include "common/log.hpp"
#include "instances/runtime_version.hpp"
#include "main/app_handle.hpp"
#include "main/desktop_state.hpp"
#include "main/runtime_windows.hpp"
#include "main/update_commands.hpp"
#include "manager/instance_listing.hpp"
#include "manager/instance_ops.hpp"
#include "manager/instance_view.hpp"
#include "manager/supervision.hpp"
#include "network/network_commands.hpp"
#include "network/network_config.hpp"
#include "network/proxy_detection.hpp"

namespace qb::desktop {
namespace {

// An error passes its message on through fail; a success is text the core has already formatted as
// JSON, which is parsed into the reply value.
CommandResult from_text(Result<std::string> r) {
  if (!r) return fail(std::move(r).error());
  return JsonValue::parse(*r);
}

// The view is serialised to text by instance_view_json and then parsed back into a JsonValue for
// the reply.
CommandResult from_view(Result<InstanceView> r) {
  if (!r) return fail(std::move(r).error());
  return JsonValue::parse(instance_view_json(*r));
}

// Reads a required argument as text; the rows in register_core_commands declare every key read
// this way as Text.
std::string text_arg(const CommandCall& call, const char* key) { return call.args[key].get<std::string>(); }

// A JSON null yields nothing, which is how "displayName", declared OptionalText, reaches
// create_instance when it is absent.
std::optional<std::string> optional_text_arg(const CommandCall& call, const char* key) {
  auto& v = call.args[key];
  if (v.is_null()) return std::nullopt;
  return v.get<std::string>();
}

// The listening ports of the running instances, which the network test and apply operations
// receive alongside the new configuration.
Task<std::vector<std::uint16_t>> running_ports(const RuntimeInstanceManager& m) {
  std::vector<std::uint16_t> ports;
  for (auto& reg : co_await running_instance_targets(m)) ports.push_back(reg.port);
  co_return ports;
}

// --- instances -----------------------------------------------------------------------------

Task<CommandResult> runtime_instances_body(CommandCall call) {
  // The listing also reports the initialization state, so the page can show a failed or pending
  // initialization next to the instances.
  co_return JsonValue::parse(co_await runtime_instances_json(*call.state.instances, call.state.initialization));
}

// Runs the same initialization as startup_task, but here its failure reaches the caller as a
// message instead of being discarded.
Task<CommandResult> retry_initialization_body(CommandCall call) {
  auto r = co_await run_initialization(call.state.initialization, *call.state.instances);
  if (!r) co_return fail(std::move(r).error());
  co_return JsonValue(nullptr);
}

Task<CommandResult> create_body(CommandCall call) {
  // The display name may be absent and is passed on as nothing.
  co_return from_view(co_await create_instance(*call.state.instances, optional_text_arg(call, "displayName")));
}

Task<CommandResult> rename_body(CommandCall call) {
  auto r = co_await rename_instance(*call.state.instances, text_arg(call, "instanceId"), text_arg(call, "displayName"));
  // The window is retitled only when the rename succeeded, and with the id and name from the
  // returned view, not from the arguments.
  if (r) retitle_runtime_window(call.app, r->instance_id, r->display_name);
  co_return from_view(std::move(r));
}

Task<CommandResult> delete_body(CommandCall call) {
  // The window closes before the delete is awaited, so it is gone even when the delete then fails.
  close_runtime_window(call.app, text_arg(call, "instanceId"));
  auto r = co_await delete_instance(*call.state.instances, text_arg(call, "instanceId"));
  if (!r) co_return fail(std::move(r).error());
  co_return JsonValue(nullptr);
}

Task<CommandResult> start_body(CommandCall call) {
  // Starting needs the network state as well as the instance manager.
  co_return from_view(co_await start_instance(*call.state.instances, *call.state.network, text_arg(call, "instanceId")));
}

Task<CommandResult> stop_body(CommandCall call) {
  // As with delete and restart, the instance's window closes before the core call and stays closed
  // whatever its outcome.
  close_runtime_window(call.app, text_arg(call, "instanceId"));
  co_return from_view(co_await stop_instance(*call.state.instances, text_arg(call, "instanceId")));
}

Task<CommandResult> restart_body(CommandCall call) {
  close_runtime_window(call.app, text_arg(call, "instanceId"));
  co_return from_view(
      co_await restart_instance(*call.state.instances, *call.state.network, text_arg(call, "instanceId")));
}

// The one synchronous body (the third slot of its row): it reads the installed version under
// runtime_root and has no failure path.
CommandResult runtime_version_body(CommandCall& call) {
  RuntimeVersionRecord v = installed_runtime_version(call.state.runtime_root);
  JsonValue out = JsonValue::object();
  out["base_version"] = v.base_version;
  out["patch_version"] = v.patch_version;
  out["display_version"] = v.display_version;
  return out;
}

// --- network -------------------------------------------------------------------------------

Task<CommandResult> network_config_body(CommandCall call) {
  co_return JsonValue::parse(co_await network_config(*call.state.network));
}

Task<CommandResult> detect_network_proxy_body(CommandCall) {
  co_return JsonValue::parse(co_await detect_network_proxy());
}

Task<CommandResult> test_network_config_body(CommandCall call) {
  // An invalid configuration fails here, before any running instance is queried.
  auto config = deserialize_network_config(call.args["config"]);
  if (!config) co_return fail(std::move(config).error());
  auto ports = co_await running_ports(*call.state.instances);
  co_return from_text(co_await test_network_config(*call.state.network, std::move(ports), std::move(*config)));
}

Task<CommandResult> apply_network_config_body(CommandCall call) {
  // Same order as the test body; only the final core call differs.
  auto config = deserialize_network_config(call.args["config"]);
  if (!config) co_return fail(std::move(config).error());
  auto ports = co_await running_ports(*call.state.instances);
  co_return from_text(co_await apply_network_config(*call.state.network, std::move(ports), std::move(*config)));
}

}  // namespace

// Does nothing while the instance manager does not exist.
Task<void> stop_every_instance(DesktopState& state) {
  if (state.instances) co_await stop_all_instances(*state.instances);
}

Task<void> startup_task(AppHandle* app) {
  // Old update files go first, so the initialization never starts an instance on a bundle
  // that is about to be pruned.
  co_await startup_update_cleanup(*app);
  // The outcome of the first initialization is visible only through its status.
  auto& state = app->state();
  (void)co_await run_initialization(state.initialization, *state.instances);
}

// Each row holds the command name, its argument specs, a synchronous body or nothing, and a
// coroutine body or nothing.
void register_core_commands(CommandTable& t) {
  // Shared by every row that names an existing instance.
  const ArgSpec id{"instanceId", ArgType::Text};
  t.add({"runtime_version", {}, runtime_version_body, {}});
  t.add({"runtime_instances", {}, {}, runtime_instances_body});
  t.add({"retry_runtime_initialization", {}, {}, retry_initialization_body});
  t.add({"create_runtime_instance", {{"displayName", ArgType::OptionalText}}, {}, create_body});
  t.add({"rename_runtime_instance", {id, {"displayName", ArgType::Text}}, {}, rename_body});
  t.add({"delete_runtime_instance", {id}, {}, delete_body});
  t.add({"start_runtime_instance", {id}, {}, start_body});
  t.add({"stop_runtime_instance", {id}, {}, stop_body});
  t.add({"restart_runtime_instance", {id}, {}, restart_body});
  t.add({"network_config", {}, {}, network_config_body});
  t.add({"detect_network_proxy", {}, {}, detect_network_proxy_body});
  t.add({"test_network_config", {{"config", ArgType::NetworkConfig}}, {}, test_network_config_body});
  t.add({"apply_network_config", {{"config", ArgType::NetworkConfig}}, {}, apply_network_config_body});
}

}  // namespace qb::desktop
