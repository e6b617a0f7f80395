// Ten minutes of ordinary use of the desktop program at a person's pace (the same rounds as the
// soak test, about twice as many: main page calls, Runtime windows opened, called from and
// closed, instances created, renamed and deleted, one window closed with calls pending), and how
// the agent's resident memory and open file descriptors move over that time. A steady climb in
// either is a leak the soak test, which only checks that the agent lives, would not show.
//
// Usage: desktop-soak-bench [minutes]     (default 10)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/driven_app.hpp"
#include "support/recording_app.hpp"
#include "support/soak.hpp"

using namespace std::chrono_literals;
using qb::desktop::testing::DrivenApp;
using qb::desktop::testing::SoakPlan;
using qb::desktop::testing::SoakRun;
using qb::desktop::testing::SoakTally;
using qb::desktop::testing::TempDir;
using qb::desktop::testing::read_file;

namespace {

struct Sample {
  double seconds;
  long rss_kib;
  long fds;
};

long rss_kib(pid_t pid) {
  std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

long open_fds(pid_t pid) {
  std::error_code ec;
  long n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return ec ? -1 : n;
}

// The least-squares slope of y over the samples' time, per minute.
double slope_per_minute(const std::vector<Sample>& s, long Sample::*y) {
  if (s.size() < 2) return 0;
  double n = static_cast<double>(s.size()), sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (auto& p : s) {
    double x = p.seconds / 60.0, v = static_cast<double>(p.*y);
    sx += x;
    sy += v;
    sxx += x * x;
    sxy += x * v;
  }
  double d = n * sxx - sx * sx;
  return d == 0 ? 0 : (n * sxy - sx * sy) / d;
}

}  // namespace

int main(int argc, char** argv) {
  double minutes = argc > 1 ? std::strtod(argv[1], nullptr) : 10.0;
  if (!(minutes > 0)) {
    std::fprintf(stderr, "usage: desktop-soak-bench [minutes]\n");
    return 2;
  }
  SoakPlan plan;
  plan.rounds = static_cast<int>(minutes * 60.0 * 1000.0 / static_cast<double>(plan.pace.count()));
  if (plan.rounds < 2) plan.rounds = 2;
  plan.pending_close_round = plan.rounds / 2;
  TempDir tmp;
  DrivenApp app(tmp.path(), true, qb::desktop::testing::soak_env(tmp.path()));
  // QB-1 sits on the first port of the block the program was given.
  std::uint16_t port = app.ports().first;
  qb::desktop::testing::prepare_soak(tmp.path(), port, plan);
  if (!app.start()) {
    std::fprintf(stderr, "the program did not start: %s\n", app.why().c_str());
    return 1;
  }
  SoakRun run(app, tmp.path(), port, plan);
  std::vector<Sample> samples;
  std::printf("%-8s %-6s %-12s %-10s %-8s\n", "seconds", "round", "main calls", "RSS MiB", "fds");
  std::string why = run.run([&](const SoakTally& t) {
    pid_t pid = run.agent_pid();
    Sample s{t.seconds, rss_kib(pid), open_fds(pid)};
    samples.push_back(s);
    if (t.rounds % 5 == 0 || t.rounds == 1)
      std::printf("%-8.0f %-6d %-12d %-10.1f %-8ld\n", s.seconds, t.rounds, t.main_round_trips, s.rss_kib / 1024.0,
                  s.fds);
    std::fflush(stdout);
  });
  auto& t = run.tally();
  std::printf("\n%.0f s, %d rounds: %d main page round trips, %d Runtime windows, %d page calls, %d cancelled "
              "pickers, %d create/rename/delete cycles, %d window closed with calls pending\n",
              t.seconds, t.rounds, t.main_round_trips, t.runtime_windows, t.page_calls, t.cancelled_pickers,
              t.create_rename_delete, t.pending_closes);
  if (!samples.empty()) {
    // The first minute holds the start-up's one-time growth; the trend is read after it.
    std::vector<Sample> settled;
    for (auto& s : samples)
      if (s.seconds >= 60) settled.push_back(s);
    if (settled.size() < 2) settled = samples;
    auto& first = settled.front();
    auto& last = settled.back();
    std::printf("RSS: %.1f MiB after the first minute, %.1f MiB at the end, trend %+.2f MiB per minute\n",
                first.rss_kib / 1024.0, last.rss_kib / 1024.0, slope_per_minute(settled, &Sample::rss_kib) / 1024.0);
    std::printf("open fds: %ld after the first minute, %ld at the end, trend %+.2f per minute\n", first.fds, last.fds,
                slope_per_minute(settled, &Sample::fds));
  }
  if (!why.empty()) {
    std::fprintf(stderr, "the soak failed: %s\n", why.c_str());
    return 1;
  }
  return 0;
}
