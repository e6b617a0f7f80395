// bench_supervision: figures of the instance supervision, against the fake Runtime on loopback.
//
// 1. Start overhead: from the start command to the `running` view, minus the fake Runtime's
//    own start-up (from its entry to its listening port, as it stamps them on the shared
//    monotonic clock). Shown with the product's poll intervals and with fast ones.
// 2. Stop-all: 20 instances that each linger a little after their standard input closes,
//    stopped together, against stopping the slowest of them alone.
// 3. Soak (--soak): many start/stop cycles over four instances, every seventh Runtime killed
//    with SIGKILL while it runs (its end recorded by the exit watcher, then a stop); the
//    agent's open descriptors, threads, resident memory and live child processes before, after
//    a warm-up and at the end. Nothing of a Runtime may stay behind.
//
// Usage: bench_supervision [runs]            (default 10 starts per setting)
//        bench_supervision --soak [cycles]   (default 1000 cycles)
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <thread>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/async.hpp"
#include "manager/supervision.hpp"
#include "network/network_manager.hpp"
#include "support/loopback.hpp"

namespace fs = std::filesystem;
using namespace qb;
using qb::test_support::port_is_free;

namespace {

long long monotonic_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

std::string read_text(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

struct Agent {
  fs::path root, data;
  std::shared_ptr<RuntimeInstanceManager> manager;
  std::optional<NetworkManager> network;
};

// A private agent data folder with the fake Runtime installed and `n` instances on free ports;
// `switches` go to every instance.
Agent make_agent(std::size_t n, const std::vector<std::string>& switches, SupervisionTimings timings) {
  Agent a;
  char tmpl[] = "/tmp/qb-bench-supervision-XXXXXX";
  if (!::mkdtemp(tmpl)) std::exit(1);
  a.root = tmpl;
  a.data = a.root / "agent";
  fs::create_directories(a.data / "runtime" / "current" / "bin");
  fs::create_symlink(fs::path(QB_TOOLS_BIN) / "fake-runtime", a.data / "runtime" / "current" / "bin" / "quorbelin-core");
  std::mt19937 rng(static_cast<unsigned>(::getpid()));
  nlohmann::ordered_json reg;
  reg["active_instance_id"] = "QB-1";
  reg["instances"] = nlohmann::ordered_json::array();
  std::vector<std::uint16_t> used;
  for (std::size_t i = 1; i <= n; ++i) {
    std::uint16_t port = 0;
    while (!port) {
      auto p = static_cast<std::uint16_t>(63181 + rng() % 819);
      if (std::find(used.begin(), used.end(), p) == used.end() && port_is_free(p)) port = p;
    }
    used.push_back(port);
    std::string id = "QB-" + std::to_string(i);
    fs::create_directories(a.data / id);
    std::ofstream sw(a.data / id / "fake-runtime.switches");
    for (auto& s : switches) sw << s << "\n";
    reg["instances"].push_back({{"instance_id", id}, {"display_name", id}, {"port", port},
                                {"data_dir", (a.data / id).string()}, {"cache_dir", (a.data / id / "cache").string()},
                                {"files_dir", (a.root / "files" / id).string()}, {"desired_running", false},
                                {"selected_files_dir", nullptr}, {"selected_files_dir_synced", true}});
  }
  std::ofstream(a.data / "runtime-instances.json") << reg.dump(2);
  auto m = build_runtime_instance_manager(a.data);
  if (!m) {
    std::fprintf(stderr, "cannot build the manager: %s\n", m.error().debug().c_str());
    std::exit(1);
  }
  a.manager = std::move(m).value();
  a.manager->supervision().timings = timings;
  auto net = create_network_manager(a.data, a.manager->runtime_root(), *a.manager->access_token());
  if (!net) std::exit(1);
  a.network.emplace(std::move(net).value());
  return a;
}

double ms(long long ns) { return static_cast<double>(ns) / 1e6; }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void start_overhead(AsyncRuntime& rt, const char* label, SupervisionTimings timings, int runs) {
  Agent a = make_agent(1, {}, timings);
  std::vector<double> total, fake_own, overhead;
  for (int i = 0; i < runs; ++i) {
    long long t0 = monotonic_ns();
    auto v = rt.block_on(start_instance(*a.manager, *a.network, "QB-1"));
    long long t1 = monotonic_ns();
    if (!v) {
      std::fprintf(stderr, "start failed: %s\n", v.error().c_str());
      std::exit(1);
    }
    auto rec = nlohmann::json::parse(read_text(a.data / "QB-1" / "fake-runtime-record.json"));
    long long own = rec["t_listen_ns"].get<long long>() - rec["t_main_ns"].get<long long>();
    total.push_back(ms(t1 - t0));
    fake_own.push_back(ms(own));
    overhead.push_back(ms((t1 - t0) - own));
    (void)rt.block_on(stop_instance(*a.manager, "QB-1"));
  }
  std::printf("start -> running (%s), %d runs, median: total %.1f ms, fake Runtime's own start-up %.1f ms, "
              "agent overhead %.1f ms\n",
              label, runs, median(total), median(fake_own), median(overhead));
  fs::remove_all(a.root);
}

void stop_all(AsyncRuntime& rt) {
  const std::size_t n = 20;
  SupervisionTimings timings;
  timings.health_poll = std::chrono::milliseconds(20);
  timings.process_poll = std::chrono::milliseconds(20);
  Agent a = make_agent(n, {"STOP_DELAY_MS=200"}, timings);
  // The slowest one lingers longer than the others.
  std::ofstream(a.data / "QB-20" / "fake-runtime.switches") << "STOP_DELAY_MS=400\n";
  auto start_all = [&] {
    for (std::size_t i = 1; i <= n; ++i) {
      auto v = rt.block_on(start_instance(*a.manager, *a.network, "QB-" + std::to_string(i)));
      if (!v) {
        std::fprintf(stderr, "start failed: %s\n", v.error().c_str());
        std::exit(1);
      }
    }
  };
  start_all();
  long long t0 = monotonic_ns();
  (void)rt.block_on(stop_instance(*a.manager, "QB-20"));
  long long single = monotonic_ns() - t0;
  start_all();
  t0 = monotonic_ns();
  rt.block_on(stop_all_instances(*a.manager));
  long long all = monotonic_ns() - t0;
  std::printf("stop-all of %zu instances: %.1f ms; slowest single stop: %.1f ms; ratio %.2f\n", n, ms(all),
              ms(single), static_cast<double>(all) / static_cast<double>(single));
  fs::remove_all(a.root);
}

// ---- soak ----

// Entries of a folder listing (open descriptors in /dev/fd, threads in /proc/self/task), not
// counting "." and ".."; -1 when the folder cannot be read.
long count_entries(const char* dir) {
  DIR* d = ::opendir(dir);
  if (!d) return -1;
  long n = 0;
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) ++n;
  }
  ::closedir(d);
  return n;
}

// Resident memory now in KiB (from /proc where it exists), else the peak from getrusage.
long rss_kib() {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// Processes whose parent is this one (live or not yet reaped), from /proc; -1 without it.
long child_processes() {
  DIR* d = ::opendir("/proc");
  if (!d) return -1;
  long n = 0;
  const std::string me = std::to_string(::getpid());
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::string stat = read_text(fs::path("/proc") / e->d_name / "stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid == me) ++n;
  }
  ::closedir(d);
  return n;
}

void print_usage(const char* when) {
  // The listing itself holds one descriptor open while /dev/fd is read.
  long fds = count_entries("/dev/fd");
  std::printf("  %-22s open fds %ld, threads %ld, RSS %ld KiB, child processes %ld\n", when,
              fds < 0 ? fds : fds - 1, count_entries("/proc/self/task"), rss_kib(), child_processes());
}

void soak(AsyncRuntime& rt, int cycles) {
  const std::size_t n = 4;
  SupervisionTimings timings;
  timings.health_poll = std::chrono::milliseconds(5);
  timings.process_poll = std::chrono::milliseconds(5);
  timings.watch_period = std::chrono::milliseconds(20);
  Agent a = make_agent(n, {}, timings);
  std::printf("soak: %d start/stop cycles over %zu instances, every 7th Runtime killed with SIGKILL while running\n",
              cycles, n);
  print_usage("before:");
  int killed = 0, failures = 0;
  long long t0 = monotonic_ns();
  for (int i = 0; i < cycles; ++i) {
    std::string id = "QB-" + std::to_string(i % n + 1);
    auto v = rt.block_on(start_instance(*a.manager, *a.network, id));
    if (!v) {
      ++failures;
      std::fprintf(stderr, "cycle %d: start of %s failed: %s\n", i, id.c_str(), v.error().c_str());
      continue;
    }
    if (i % 7 == 6) {
      auto rec = nlohmann::json::parse(read_text(a.data / id / "fake-runtime-record.json"), nullptr, false);
      if (rec.is_object() && rec.contains("pid") && ::kill(rec["pid"].get<pid_t>(), SIGKILL) == 0) {
        ++killed;
        // The exit watcher records the end by itself; wait for it before the stop.
        for (int k = 0; k < 500; ++k) {
          if (rt.block_on(instance_phase(*a.manager, id)) != RuntimePhase::running) break;
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
      }
    }
    auto stopped = rt.block_on(stop_instance(*a.manager, id));
    if (!stopped) {
      ++failures;
      std::fprintf(stderr, "cycle %d: stop of %s failed: %s\n", i, id.c_str(), stopped.error().c_str());
    }
    if (i == 49) print_usage("after 50 (warm):");
  }
  long long t1 = monotonic_ns();
  print_usage("after all cycles:");
  std::printf("  %d cycles in %.1f s (%.1f ms per cycle), %d killed mid-run, %d failed operations\n", cycles,
              ms(t1 - t0) / 1000.0, ms(t1 - t0) / cycles, killed, failures);
  rt.block_on(stop_all_instances(*a.manager));
  fs::remove_all(a.root);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--soak") {
    int cycles = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1000;
    AsyncRuntime rt(4);
    soak(rt, cycles);
    return 0;
  }
  int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  AsyncRuntime rt(4);
  start_overhead(rt, "product poll intervals: health 250 ms, process 100 ms", SupervisionTimings{}, runs);
  SupervisionTimings fast;
  fast.health_poll = std::chrono::milliseconds(5);
  fast.process_poll = std::chrono::milliseconds(5);
  start_overhead(rt, "fast poll intervals: 5 ms", fast, runs);
  stop_all(rt);
  return 0;
}
