// A private agent data folder with the fake Runtime installed as runtime/current/bin/
// quorbelin-core, a registry written with ports that are free right now, the instance manager
// and network manager built from it as at start-up, and an asynchronous runtime to drive them.
// Supervision timings are shortened so that grace periods and deadlines pass quickly.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/async.hpp"
#include "common/message.hpp"
#include "manager/instance_listing.hpp"
#include "manager/instance_ops.hpp"
#include "manager/supervision.hpp"
#include "network/network_manager.hpp"
#include "support/loopback.hpp"

namespace qb::testing {

namespace fs = std::filesystem;

using test_support::claim_port;
using test_support::port_is_free;

// Distinct ports in the instance range that this process has claimed and no listener holds.
inline std::vector<std::uint16_t> free_instance_ports(std::size_t n) {
  static std::mt19937 rng(static_cast<unsigned>(::getpid()) * 7919u + static_cast<unsigned>(time(nullptr)));
  static std::vector<std::uint16_t> claimed;  // reused by later tests of this process
  std::vector<std::uint16_t> out;
  for (auto p : claimed) {
    if (out.size() < n && port_is_free(p)) out.push_back(p);
  }
  unsigned start = rng() % 819;
  for (unsigned k = 0; k < 819 && out.size() < n; ++k) {
    auto p = static_cast<std::uint16_t>(63181 + (start + k * 37) % 819);
    if (std::find(claimed.begin(), claimed.end(), p) != claimed.end()) continue;
    if (port_is_free(p) && claim_port(p)) {
      claimed.push_back(p);
      out.push_back(p);
    }
  }
  return out;
}

inline std::string read_text(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

class SupervisionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qb-supervision-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    data_ = root_ / "agent";
    files_base_ = root_ / "files";
    fs::create_directories(data_);
    ::setenv("KA_VO_RUNTIME_DEFAULT_FILES_DIR", files_base_.c_str(), 1);
    ::unsetenv("KA_VO_RUNTIME_ASSETS_DIR");
    ::unsetenv("KA_VO_RUNTIME_DEV_PROJECT");
    install_fake_runtime();
  }

  void TearDown() override {
    if (manager_) rt_.block_on(stop_all_instances(*manager_));
    rt_.stop();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  void install_fake_runtime() {
    fs::path bin = data_ / "runtime" / "current" / "bin";
    fs::create_directories(bin);
    fs::create_symlink(fs::path(QB_TOOLS_BIN) / "fake-runtime", bin / "quorbelin-core");
  }

  // Writes a registry of `ids` with the given ports (default: free ones), active = first.
  std::vector<std::uint16_t> write_registry(const std::vector<std::string>& ids,
                                            std::vector<std::uint16_t> ports = {}) {
    if (ports.empty()) ports = free_instance_ports(ids.size());
    EXPECT_EQ(ports.size(), ids.size());
    nlohmann::ordered_json reg;
    reg["active_instance_id"] = ids.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(ids[0]);
    reg["instances"] = nlohmann::ordered_json::array();
    for (std::size_t i = 0; i < ids.size(); ++i) {
      reg["instances"].push_back({{"instance_id", ids[i]},
                                  {"display_name", "Account " + ids[i]},
                                  {"port", ports[i]},
                                  {"data_dir", (data_ / ids[i]).string()},
                                  {"cache_dir", (data_ / ids[i] / "cache").string()},
                                  {"files_dir", (files_base_ / ids[i]).string()},
                                  {"desired_running", false},
                                  {"selected_files_dir", nullptr},
                                  {"selected_files_dir_synced", true}});
    }
    std::ofstream(data_ / "runtime-instances.json") << reg.dump(2);
    return ports;
  }

  // Switches for the fake Runtime of one instance (written into its data folder).
  void fake_switches(const std::string& id, const std::vector<std::string>& lines) {
    fs::create_directories(data_ / id);
    std::ofstream f(data_ / id / "fake-runtime.switches");
    for (auto& l : lines) f << l << "\n";
  }

  // Builds the managers as start-up does; supervision timings shortened for tests.
  void start_agent(SupervisionTimings timings = short_timings()) {
    auto m = build_runtime_instance_manager(data_);
    ASSERT_TRUE(m.has_value()) << m.error().debug();
    manager_ = std::move(m).value();
    manager_->supervision().timings = timings;
    auto n = create_network_manager(data_, manager_->runtime_root(), *manager_->access_token());
    ASSERT_TRUE(n.has_value()) << n.error().debug();
    network_.emplace(std::move(n).value());
  }

  static SupervisionTimings short_timings() {
    SupervisionTimings t;
    t.stop_grace = std::chrono::seconds(20);
    t.stop_poll = std::chrono::milliseconds(10);
    t.watch_period = std::chrono::milliseconds(50);
    t.ready_deadline = std::chrono::seconds(30);
    t.health_poll = std::chrono::milliseconds(20);
    t.process_poll = std::chrono::milliseconds(20);
    return t;
  }

  // What the fake Runtime of an instance recorded.
  nlohmann::json fake_record(const std::string& id) {
    auto text = read_text(data_ / id / "fake-runtime-record.json");
    return text.empty() ? nlohmann::json::object() : nlohmann::json::parse(text);
  }

  std::vector<std::string> actions_seen(const std::string& id) {
    std::vector<std::string> out;
    for (auto& a : fake_record(id).value("actions", nlohmann::json::array())) out.push_back(a["action"]);
    return out;
  }

  Result<InstanceView> start(const std::string& id) { return rt_.block_on(start_instance(*manager_, *network_, id)); }
  Result<InstanceView> stop(const std::string& id) { return rt_.block_on(stop_instance(*manager_, id)); }
  InstanceView view(const std::string& id) {
    auto v = rt_.block_on(instance_view_by_id(*manager_, id));
    EXPECT_TRUE(v.has_value());
    return v.has_value() ? *v : InstanceView{};
  }

  static std::string msg(const char* key) { return message_error(key); }

  AsyncRuntime rt_{4};
  fs::path root_, data_, files_base_;
  std::shared_ptr<RuntimeInstanceManager> manager_;
  std::optional<NetworkManager> network_;
};

}  // namespace qb::testing
