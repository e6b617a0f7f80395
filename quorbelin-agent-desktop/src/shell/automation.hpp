// WebDriver automation of the windows. Only the test variant of the program links the real
// implementation; the normal program links one that refuses, so it never opens the loopback
// inspector port that automation needs.
#pragma once

#include <functional>

#include <webkit2/webkit2.h>

namespace qb::desktop::shell {

// True when this build carries automation at all.
bool automation_available();

// Allows automation on the context; the driver's browsing context is the view that
// main_view() returns (built with is-controlled-by-automation).
void enable_automation(WebKitWebContext* context, std::function<WebKitWebView*()> main_view);

}  // namespace qb::desktop::shell
