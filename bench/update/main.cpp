// bench_update: what a full-package download costs the agent, against the plain tools.
//
// The fake update server serves deterministic full packages on loopback. For each size the
// bench fetches the same signed URL twice, in the same run:
//   - the tools: `curl -o FILE URL`, then the file's SHA-256 by coreutils' `sha256sum FILE` and
//     by `openssl dgst -sha256 FILE` (OpenSSL's hash, the one the agent uses, runs a good deal
//     faster than coreutils' here, so each pair is printed);
//   - the agent: a worker process (this program again) that runs the agent's full-update
//     download command on a fresh agent data folder: the summary query, the offer, the
//     resumable download into the update folder through the file sink, its flush and sync, the
//     SHA-256 and Ed25519 check, and the rename that keeps it.
// Each side runs as child processes, so the wall time includes their start and the peak
// resident memory (from wait4) belongs to that run alone. The server is a Python program that
// sends a few hundred MB/s on loopback; it bounds both sides alike.
//
// Usage: bench_update [--sizes 50,200,800] [--runs N] [--https]
//   sizes in MiB (at most 1024, the full-package limit); each size is measured N times
//   (default 1) and the best time of each tool and of each side is printed.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/async.hpp"
#include "full_update/full_update.hpp"
#include "manager/runtime_instance_manager.hpp"
#include "network/network_manager.hpp"
#include "patch/update_context.hpp"
#include "updates/download.hpp"
#include "updates/update_client.hpp"
#include "updates/update_endpoints.hpp"


namespace fs = std::filesystem;

namespace {

double now_s() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

std::string read_text(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A hex-encoded build value read as the agent reads its stored values: each byte the character
// of that code point, as UTF-8.
std::string text_of_hex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    unsigned b = unsigned(std::stoul(hex.substr(i, 2), nullptr, 16));
    if (b < 0x80) {
      out.push_back(char(b));
    } else {
      out.push_back(char(0xC0 | (b >> 6)));
      out.push_back(char(0x80 | (b & 0x3F)));
    }
  }
  return out;
}

struct Run {
  int status = -1;
  double seconds = 0;
  long max_rss_kib = 0;
};

// Runs argv to its end; stdout to out_path when given, else to /dev/null.
Run run(const std::vector<std::string>& argv, const std::string& out_path = "") {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  double t0 = now_s();
  pid_t pid = ::fork();
  if (pid == 0) {
    int fd = ::open(out_path.empty() ? "/dev/null" : out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) ::dup2(fd, 1);
    ::execvp(args[0], args.data());
    std::_Exit(127);
  }
  Run r;
  int st = 0;
  rusage ru{};
  ::wait4(pid, &st, 0, &ru);
  r.seconds = now_s() - t0;
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  r.max_rss_kib = ru.ru_maxrss;
  return r;
}

struct Server {
  pid_t pid = -1;
  int stdin_fd = -1;
  nlohmann::json ready;
};

Server start_server(const fs::path& dir, const fs::path& config) {
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) std::exit(1);
  Server s;
  s.pid = ::fork();
  if (s.pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::close(in[1]);
    ::close(out[0]);
    ::execl("/usr/bin/python3", "python3", QB_FAKE_UPDATE_SERVER, "--config", QB_FAKE_UPDATE_VALUES,
            "--config", config.c_str(), "--dir", (dir / "server").c_str(), "--hosts", "ipv4",
            "--exit-with-stdin", static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  s.stdin_fd = in[1];
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  ::close(out[0]);
  try {
    s.ready = nlohmann::json::parse(line);
  } catch (...) {
    std::fprintf(stderr, "bench_update: the fake update server did not start\n");
    std::exit(1);
  }
  return s;
}

void stop_server(Server& s) {
  ::close(s.stdin_fd);
  int st = 0;
  ::waitpid(s.pid, &st, 0);
}

std::string package_path(int mib) { return "/download/quorbelin/Quorbelin-2.0." + std::to_string(mib) + "-darwin-x64.dmg"; }
std::string package_version(int mib) { return "2.0." + std::to_string(mib); }

qb::UpdateEndpoints endpoints_for(const std::string& base, const nlohmann::json& values, const std::string& ca) {
  qb::UpdateEndpoints ep;
  ep.base_urls = {base};
  ep.url_signing_key = text_of_hex(values["signing_key_hex"]);
  ep.bundle_secret = text_of_hex(values["bundle_secret_hex"]);
  ep.message_tag = text_of_hex(values["message_tag_hex"]);
  ep.ed25519_public_key_hex = values.value("public_key", "");
  if (!ca.empty()) ep.ca_file = ca;
  return ep;
}

// ---- the agent's side, in a worker process ----

// The download command's work after its lock, as the agent runs it: the summary query, the
// offer, a fresh download of the package into the agent data folder's update folder through a
// 256 KiB file sink, its flush and sync, the hash and signature check, and the rename.
int agent_worker(const std::string& base, const std::string& ca, const fs::path& data) {
  nlohmann::json values = nlohmann::json::parse(read_text(QB_FAKE_UPDATE_VALUES));
  qb::UpdateEndpoints ep = endpoints_for(base, values, ca);
  std::error_code ec;
  fs::create_directories(data, ec);
  auto manager = qb::build_runtime_instance_manager(data);
  if (!manager) return 3;
  auto network = qb::create_network_manager(data, (*manager)->runtime_root(), *(*manager)->access_token());
  if (!network) return 4;
  qb::AsyncRuntime rt(2);
  // No page listens: progress and window callbacks stay empty, the waits keep their defaults.
  qb::UpdateContext ctx{**manager, *network, ep, {}, {}, {}, {}, {}};
  auto pending = rt.block_on(qb::download_full_update_package(ctx, data));
  if (!pending) return 5;
  return fs::is_regular_file(pending->path) ? 0 : 6;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--agent-worker") {
    return agent_worker(argv[2], argv[3], argv[4]);
  }
  std::vector<int> sizes = {50, 200, 800};
  int runs = 1;
  bool https = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--sizes" && i + 1 < argc) {
      sizes.clear();
      std::stringstream ss(argv[++i]);
      std::string item;
      while (std::getline(ss, item, ',')) sizes.push_back(std::max(1, std::min(1024, std::atoi(item.c_str()))));
    } else if (a == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--https") {
      https = true;
    } else {
      std::fprintf(stderr, "usage: bench_update [--sizes 50,200,800] [--runs N] [--https]\n");
      return 2;
    }
  }

  char tmpl[] = "/tmp/qb-bench-update-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  fs::path dir = tmpl;
  nlohmann::json config = {{"files", nlohmann::json::object()}};
  for (int mib : sizes) {
    config["files"][package_path(mib)] = {{"kind", "full"}, {"size", std::uint64_t(mib) << 20},
                                          {"seed", "bench-" + std::to_string(mib)},
                                          {"version", package_version(mib)}};
  }
  std::ofstream(dir / "config.json") << config.dump(2);
  Server server = start_server(dir, dir / "config.json");
  const std::string base = https ? server.ready["https_base"].get<std::string>()
                                 : server.ready["http_base"].get<std::string>();
  const std::string ca = https ? server.ready["ca"].get<std::string>() : "";
  nlohmann::json values = nlohmann::json::parse(read_text(QB_FAKE_UPDATE_VALUES));
  qb::UpdateEndpoints ep = endpoints_for(base, values, ca);
  std::error_code ec;

  std::printf("full-package download on loopback (%s), best of %d run(s) per side\n",
              https ? "https" : "http", runs);
  std::printf("the tools: curl -o, then sha256sum (coreutils) or openssl dgst -sha256 on the same file\n");
  std::vector<std::pair<int, long>> agent_rss;
  int failures = 0;
  for (int mib : sizes) {
    // The server hashes and signs the package once, before anything is timed.
    const std::string info_url = std::string(server.ready["http_base"]) + "/__info?path=" + package_path(mib);
    if (run({"curl", "-sS", "--noproxy", "*", "-o", (dir / "info.json").string(), info_url}).status != 0) return 1;
    nlohmann::json info = nlohmann::json::parse(read_text(dir / "info.json"));
    const std::string expected = info["sha256"].get<std::string>();
    double best_curl = 1e300, best_sum = 1e300, best_dgst = 1e300, best_with_sum = 1e300, best_with_dgst = 1e300,
           best_agent = 1e300;
    long curl_rss = 0, sum_rss = 0, dgst_rss = 0, agent_max = 0;
    for (int r = 0; r < runs; ++r) {
      fs::path file = dir / ("curl-" + std::to_string(mib) + ".dmg");
      auto url = qb::update_url(base, package_path(mib), ep.url_signing_key);
      if (!url) return 1;
      std::vector<std::string> curl_args = {"curl", "-sS", "--noproxy", "*", "-o", file.string()};
      if (!ca.empty()) curl_args.insert(curl_args.end(), {"--cacert", ca});
      curl_args.push_back(*url);
      Run curl_run = run(curl_args);
      // Both hashes read the file curl left; whichever runs second may find it warmer in the
      // page cache, so the order alternates from run to run.
      Run sum_run, dgst_run;
      auto hash_with_sum = [&] { sum_run = run({"sha256sum", file.string()}, (dir / "sum.txt").string()); };
      auto hash_with_dgst = [&] {
        dgst_run = run({"openssl", "dgst", "-sha256", "-r", file.string()}, (dir / "dgst.txt").string());
      };
      if (r % 2 == 0) {
        hash_with_sum();
        hash_with_dgst();
      } else {
        hash_with_dgst();
        hash_with_sum();
      }
      const std::string sum = read_text(dir / "sum.txt").substr(0, 64);
      const std::string dgst = read_text(dir / "dgst.txt").substr(0, 64);
      if (curl_run.status != 0 || sum_run.status != 0 || dgst_run.status != 0 || sum != expected ||
          dgst != expected) {
        std::fprintf(stderr, "bench_update: curl, sha256sum or openssl dgst failed for %d MiB\n", mib);
        ++failures;
      }
      fs::remove(file);
      best_curl = std::min(best_curl, curl_run.seconds);
      best_sum = std::min(best_sum, sum_run.seconds);
      best_dgst = std::min(best_dgst, dgst_run.seconds);
      best_with_sum = std::min(best_with_sum, curl_run.seconds + sum_run.seconds);
      best_with_dgst = std::min(best_with_dgst, curl_run.seconds + dgst_run.seconds);
      curl_rss = std::max(curl_rss, curl_run.max_rss_kib);
      sum_rss = std::max(sum_rss, sum_run.max_rss_kib);
      dgst_rss = std::max(dgst_rss, dgst_run.max_rss_kib);

      // The summary offers this size's package as the full update.
      nlohmann::json summary = {
          {"full", {{"version", package_version(mib)},
                    {"files", {{"darwin-x64", {{"key", {package_path(mib).substr(std::strlen("/download/"))}},
                                               {"from", package_path(mib)}}}}}}}};
      std::ofstream(dir / "control.json") << nlohmann::json{{"summary", summary}}.dump();
      if (run({"curl", "-sS", "--noproxy", "*", "-X", "POST", "--data-binary", "@" + (dir / "control.json").string(),
               std::string(server.ready["http_base"]) + "/__control"}).status != 0)
        return 1;
      fs::path data = dir / ("agent-" + std::to_string(mib));
      Run a = run({argv[0], "--agent-worker", base, ca, data.string()});
      fs::path kept = data / "update" / ("Quorbelin-" + package_version(mib) + "-darwin-x64.dmg");
      if (a.status != 0 || !fs::exists(kept)) {
        std::fprintf(stderr, "bench_update: the agent's download failed for %d MiB (status %d)\n", mib, a.status);
        ++failures;
      }
      fs::remove_all(data, ec);
      best_agent = std::min(best_agent, a.seconds);
      agent_max = std::max(agent_max, a.max_rss_kib);
    }
    agent_rss.emplace_back(mib, agent_max);
    std::printf("%5d MiB  curl %.3f s, sha256sum %.3f s, openssl dgst %.3f s; agent %.3f s\n", mib, best_curl,
                best_sum, best_dgst, best_agent);
    std::printf("           agent / (curl + sha256sum %.3f s) %.2fx, agent / (curl + openssl dgst %.3f s) %.2fx\n",
                best_with_sum, best_agent / best_with_sum, best_with_dgst, best_agent / best_with_dgst);
    std::printf("           peak RSS: curl %.1f MiB, sha256sum %.1f MiB, openssl dgst %.1f MiB, agent %.1f MiB\n",
                curl_rss / 1024.0, sum_rss / 1024.0, dgst_rss / 1024.0, agent_max / 1024.0);
    std::fflush(stdout);
  }
  if (agent_rss.size() >= 2) {
    auto [small_mib, small_rss] = agent_rss.front();
    auto [large_mib, large_rss] = agent_rss.back();
    std::printf("agent peak RSS growth from %d MiB to %d MiB: %.1f MiB\n", small_mib, large_mib,
                (large_rss - small_rss) / 1024.0);
  }
  stop_server(server);
  fs::remove_all(dir, ec);
  return failures == 0 ? 0 : 1;
}
