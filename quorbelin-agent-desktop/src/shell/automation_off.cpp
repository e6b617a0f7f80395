#include "shell/automation.hpp"

namespace qb::desktop::shell {

bool automation_available() { return false; }
void enable_automation(WebKitWebContext*, std::function<WebKitWebView*()>) {}

}  // namespace qb::desktop::shell
