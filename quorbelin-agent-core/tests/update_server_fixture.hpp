// The fake update server (tools/fake-update-server) as a real process on loopback for the update
// tests: started with this build's values and a configuration of the test's own, controlled over
// its control path, its request log read back. The server picks its own free ports (it binds
// before it reports them, so two test programs can never share one) and ends when the test
// closes its standard input; the destructor also waits for it and, if need be, kills it by pid.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "network/runtime_action_client.hpp"
#include "support/test_files.hpp"

namespace qb::test_support {

class FakeUpdateServer {
 public:
  FakeUpdateServer() : dir_("qb-update-server") {}
  ~FakeUpdateServer() { stop(); }
  FakeUpdateServer(const FakeUpdateServer&) = delete;
  FakeUpdateServer& operator=(const FakeUpdateServer&) = delete;

  static std::filesystem::path values_file() {
    return std::filesystem::path(QB_TOOLS_BIN).parent_path() / "tools/fake-update-server/build-values.json";
  }

  // Starts the server with the configuration object; false (with the reason in error()) when it
  // does not report ready within 20 seconds.
  bool start(const nlohmann::json& config, const std::string& hosts = "both") {
    const auto cfg = dir_.path() / "config.json";
    write_file(cfg, config.dump());
    const std::string script = std::string(QB_SOURCE_DIR) + "/tools/fake-update-server/fake_update_server.py";
    const std::string values = values_file().string();
    const std::string work = (dir_.path() / "work").string();
    const std::string err = (dir_.path() / "stderr.txt").string();
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return set_error("pipe");
    std::vector<std::string> args{"/usr/bin/python3", script, "serve", "--config", values, "--config",
                                  cfg.string(), "--dir", work, "--hosts", hosts, "--exit-with-stdin"};
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (e >= 0) ::dup2(e, 2);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    if (pid_ < 0) return set_error("fork");
    std::string line;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (line.find('\n') == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return set_error("no ready line; stderr: " + read_file_or_empty(err));
      pollfd p{stdout_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(stdout_, buf, sizeof buf);
      if (n <= 0) return set_error("server ended; stderr: " + read_file_or_empty(err));
      line.append(buf, static_cast<std::size_t>(n));
    }
    ready_ = nlohmann::json::parse(line.substr(0, line.find('\n')), nullptr, false);
    if (!ready_.is_object()) return set_error("unreadable ready line: " + line);
    return true;
  }

  void stop() {
    if (pid_ <= 0) return;
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (stdout_ >= 0) ::close(stdout_);
    stdout_ = -1;
  }

  const nlohmann::json& ready() const { return ready_; }
  const std::string& error() const { return error_; }
  std::string http_base() const { return ready_.value("http_base", ""); }
  std::string https_base() const { return ready_.value("https_base", ""); }
  int port(const char* listener) const { return ready_.value(listener, 0); }
  bool has_ipv6() const { return ready_.value("ipv6", false); }
  std::filesystem::path ca_file() const { return ready_.value("ca", ""); }

  // POST /__control; true on 200.
  bool control(const nlohmann::json& body) {
    auto client = RuntimeHttpClient::create(std::chrono::milliseconds(3000), std::chrono::milliseconds(10000));
    if (!client) return false;
    HttpRequest r;
    r.method = "POST";
    r.url = http_base() + "/__control";
    r.headers = {{"Content-Type", "application/json"}};
    r.body = body.dump();
    auto reply = client->send_blocking(r);
    return reply && reply->status == 200;
  }

  // The request log, one object per answered request, in the order the server began them. The
  // server numbers a request ("seq") when it begins it but appends its line when the answer
  // ends, so the file itself may hold a quick answer before a slow one that began earlier.
  std::vector<nlohmann::json> requests() const {
    std::vector<nlohmann::json> out;
    std::ifstream f(ready_.value("log", ""));
    std::string line;
    while (std::getline(f, line)) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_object() && !j.contains("event")) out.push_back(std::move(j));
    }
    std::stable_sort(out.begin(), out.end(), [](const nlohmann::json& a, const nlohmann::json& b) {
      return a.value("seq", 0) < b.value("seq", 0);
    });
    return out;
  }

  // The log entries whose path after the prefix is rel.
  std::vector<nlohmann::json> requests_for(const std::string& rel) const {
    std::vector<nlohmann::json> out;
    for (auto& r : requests()) {
      if (r.value("rel", "") == rel) out.push_back(r);
    }
    return out;
  }

  // The log is appended when an answer ends, which may come a moment after the client has its
  // answer or gave up, and not in the order the requests began. Once a client's call has
  // returned, the server has begun every request the call made, so the log read when no request
  // is still being answered holds all of them, each in its place: the settled reads wait for that
  // (for at most a minute, then return the log as it stands). A request held by a fault keeps the
  // log from settling until the hold is released.
  std::vector<nlohmann::json> settled_requests() const {
    wait_settled();
    return requests();
  }
  std::vector<nlohmann::json> settled_requests_for(const std::string& rel) const {
    wait_settled();
    return requests_for(rel);
  }

  // The log entries for rel once there are at least n and the log has settled (each wait for at
  // most a minute). Settling matters even when n are there: an earlier request's line may still
  // be on its way, and it belongs before them.
  std::vector<nlohmann::json> wait_requests_for(const std::string& rel, std::size_t n) const {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (requests_for(rel).size() < n && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return settled_requests_for(rel);
  }

 private:
  bool set_error(std::string e) {
    error_ = std::move(e);
    return false;
  }
  // Waits until the server says no request is being answered (GET /__control, "answering").
  void wait_settled() const {
    auto client = RuntimeHttpClient::create(std::chrono::milliseconds(3000), std::chrono::milliseconds(10000));
    if (!client) return;
    HttpRequest r;
    r.url = http_base() + "/__control";
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
      auto reply = client->send_blocking(r);
      if (reply && reply->status == 200) {
        auto state = nlohmann::json::parse(reply->body, nullptr, false);
        if (state.is_object() && state.value("answering", -1) == 0) return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  static std::string read_file_or_empty(const std::string& p) {
    std::ifstream f(p);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

  TempDir dir_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  nlohmann::json ready_;
  std::string error_;
};

// The value of a header in a logged request ("" when absent).
inline std::string logged_header(const nlohmann::json& request, const std::string& name) {
  for (const auto& h : request.value("headers", nlohmann::json::array())) {
    std::string k = h[0].get<std::string>();
    std::string lower;
    for (char c : k) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    if (lower == name) return h[1].get<std::string>();
  }
  return "";
}

}  // namespace qb::test_support
