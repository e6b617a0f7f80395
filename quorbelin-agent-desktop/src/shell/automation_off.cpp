/*
 * Automation for the normal program: none is available, enabling it succeeds without acting,
 * instance ports stay kInstancePorts, and start-up is never held.
 */
#include "shell/automation.hpp"

namespace qb::desktop::shell {

bool automation_available() { return false; }
Status enable_automation(WebKitWebContext*, std::function<WebKitWebView*()>) { return {}; }
InstancePortRange instance_port_range(bool) { return kInstancePorts; }
void hold_startup_for_tests(desktop::DesktopState&, AsyncRuntime&, bool) {}

}  // namespace qb::desktop::shell
