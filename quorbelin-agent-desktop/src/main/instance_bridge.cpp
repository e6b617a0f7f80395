#include "main/instance_bridge.hpp"

#include "main/app_handle.hpp"
#include "main/desktop_state.hpp"
#include "network/network_commands.hpp"

namespace qb::desktop {
namespace {

Task<CommandResult> network_config_body(CommandCall call) {
  std::string text = co_await network_config(*call.state.network);
  co_return JsonValue::parse(text);
}

}  // namespace

Task<void> stop_every_instance(DesktopState&) { co_return; }

Task<void> startup_task(AppHandle*) { co_return; }

void register_core_commands(CommandTable& t) {
  t.add({"network_config", {}, {}, network_config_body});
}

}  // namespace qb::desktop
