// WebDriver automation of the windows. Only the test variant of the program links the real
// implementation; the normal program links one that refuses, so it never opens the loopback
// inspector port that automation needs.
#pragma once

#include <functional>

#include <webkit2/webkit2.h>

#include "common/async.hpp"
#include "instances/registry.hpp"

namespace qb::desktop {
struct DesktopState;
}

namespace qb::desktop::shell {

// True when this build carries automation at all.
bool automation_available();

// Allows automation on the context; the driver's browsing context is the view that
// main_view() returns (built with is-controlled-by-automation). A driver reaches the program
// only through the inspector server WebKit opens on the address WEBKIT_INSPECTOR_SERVER names;
// when WebKit could not listen there (the port was taken), the program could never be driven,
// so the test variant refuses to start, with the address in the error, before it does anything
// a test could see. Nothing in the normal program.
Status enable_automation(WebKitWebContext* context, std::function<WebKitWebView*()> main_view);

// The ports the program's instances may use. Always kInstancePorts in the normal program. The
// test variant started for automation takes the range QUORBELIN_TEST_INSTANCE_PORTS names
// ("<first>-<last>", within 1024..65535), so that its tests run beside a person's own agent and
// beside each other; a value it cannot use is reported on standard error and the agent's own
// range stays.
InstancePortRange instance_port_range(bool automation);

// Nothing in the normal program. The test variant started for automation, when
// QUORBELIN_TEST_HOLD_STARTUP names a file, takes the update lock before the event loop runs and
// keeps it while that file exists. The start-up task begins by waiting for that lock (an update
// command started early goes first), so the initialization stays at its first status until the
// test removes the file: a test sees the start-up panel for certain, for as long as it needs.
void hold_startup_for_tests(desktop::DesktopState& state, AsyncRuntime& runtime, bool automation);

}  // namespace qb::desktop::shell
