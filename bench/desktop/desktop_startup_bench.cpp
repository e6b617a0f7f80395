// Prints how long the desktop program takes from its process start to the first contentful
// paint of the main window, and how much memory the whole process tree (the program and its
// web processes) holds once it sits idle, kIdleAfterFirstPaint after that paint. Each run uses
// a fresh data folder, its own virtual X server and session bus, and Debian's WebKitWebDriver
// to read the page's paint timing.
//
// Usage: desktop-startup-bench [runs]     (default 3)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/recording_app.hpp"
#include "support/session.hpp"

using namespace std::chrono_literals;
using qb::desktop::testing::Desktop;
using qb::desktop::testing::DrivenProgram;
using qb::desktop::testing::TempDir;
using qb::desktop::testing::WebDriver;
using qb::desktop::testing::process_tree;
using qb::desktop::testing::read_file;
using qb::desktop::testing::wait_until;

namespace {

const std::string kTestProgram = std::string(QB_BUILD_DIR) + "/bin/quorbelin-agent-desktop-automation";

// How long after its first contentful paint the program counts as idle: the start-up task has
// ended, the page has settled, and the web processes have let go of what loading cost them.
constexpr std::chrono::seconds kIdleAfterFirstPaint{30};

// Milliseconds since the epoch, the clock of the page's performance.timeOrigin.
double epoch_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Proportional set size of the program and every descendant, in KiB.
long tree_pss_kib(pid_t root) {
  long total = 0;
  for (pid_t pid : process_tree(root)) {
    std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/smaps_rollup"));
    std::string line;
    while (std::getline(in, line))
      if (line.rfind("Pss:", 0) == 0) total += std::stol(line.substr(4));
  }
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  std::vector<double> paint_ms;
  std::vector<long> pss_kib;
  for (int run = 0; run < runs; ++run) {
    TempDir tmp;
    Desktop desktop(tmp.path() / "session");
    if (!desktop.ok()) {
      std::fprintf(stderr, "no virtual X server or session bus\n");
      return 1;
    }
    auto data = tmp.path() / "data";
    auto wrapper = tmp.path() / "app.sh";
    // The wrapper notes the wall clock (microseconds) right before it becomes the program, so
    // the start is measured by the bench itself and not rounded to the whole seconds of the
    // kernel's boot time.
    auto started = tmp.path() / "started";
    std::ofstream(wrapper) << "#!/bin/bash\necho \"$EPOCHREALTIME\" > '" << started.string() << "'\n"
                           << "export KA_VO_AGENT_DATA_DIR='" << data.string() << "'\n"
                           << "export KA_VO_RUNTIME_DEFAULT_FILES_DIR='" << (tmp.path() / "files").string()
                           << "'\nexec '"
                           << kTestProgram << "' \"$@\"\n";
    std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
    DrivenProgram program;
    if (!program.start(tmp.path(), {wrapper.string(), "--automation"}, desktop.env())) {
      std::fprintf(stderr, "WebKitWebDriver session failed: %s\n", program.why().c_str());
      return 1;
    }
    WebDriver& driver = program.driver();
    nlohmann::json paint;
    wait_until(
        [&] {
          paint = driver.execute(
              "var p = performance.getEntriesByType('paint').filter(function (e) {"
              "  return e.name === 'first-contentful-paint'; });"
              "return p.length ? performance.timeOrigin + p[0].startTime : null;");
          return paint.is_number();
        },
        120s);
    pid_t pid = 0;
    wait_until(
        [&] {
          std::string text = read_file(data / ".quorbelin-agent.lock");
          pid = text.empty() ? 0 : static_cast<pid_t>(std::stol(text));
          return pid > 0;
        },
        30s);
    if (!paint.is_number() || pid <= 0) {
      std::fprintf(stderr, "run %d: no paint timing or no process id\n", run + 1);
      return 1;
    }
    std::string start_text = read_file(started);
    if (start_text.empty()) {
      std::fprintf(stderr, "run %d: the wrapper did not note its start\n", run + 1);
      return 1;
    }
    double start = std::stod(start_text) * 1000.0;
    double first_paint = paint.get<double>() - start;
    // The idle wait counts from the page's own paint time, not from when this bench saw it.
    const double idle_at = paint.get<double>() + std::chrono::duration<double, std::milli>(kIdleAfterFirstPaint).count();
    const double wait_ms = idle_at - epoch_ms();
    if (wait_ms > 0) std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(wait_ms));
    const double measured_after_s = (epoch_ms() - paint.get<double>()) / 1000.0;
    long pss = tree_pss_kib(pid);
    std::printf("run %d: cold start to first contentful paint %.0f ms, idle memory (PSS of the process tree, "
                "%.1f s after first paint) %.1f MiB\n",
                run + 1, first_paint, measured_after_s, pss / 1024.0);
    paint_ms.push_back(first_paint);
    pss_kib.push_back(pss);
  }
  std::sort(paint_ms.begin(), paint_ms.end());
  std::sort(pss_kib.begin(), pss_kib.end());
  std::printf("median of %d runs: first paint %.0f ms, idle memory %lld s after first paint %.1f MiB\n", runs,
              paint_ms[paint_ms.size() / 2], static_cast<long long>(kIdleAfterFirstPaint.count()),
              pss_kib[pss_kib.size() / 2] / 1024.0);
  return 0;
}
