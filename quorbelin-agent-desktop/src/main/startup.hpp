// run_desktop_app: the desktop program's start-up, from the stored state to the event loop.
#pragma once

#include <string>
#include <vector>

namespace qb::desktop {

struct StartupOptions {
  std::vector<std::string> args;  // handed to a running copy by a second launch
  bool automation = false;        // honoured only by the automation-enabled test variant
};

// Does not return while the agent runs; returns the process exit status.
int run_desktop_app(const StartupOptions& options);

}  // namespace qb::desktop
