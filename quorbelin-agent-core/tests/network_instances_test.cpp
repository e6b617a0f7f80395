// The network commands and the readiness push against real Runtime processes: the fake Runtime
// started by the instance core, which refuses a request that breaks the contract (wrong token,
// a setting without its nine members) and records every action it receives.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "network/network_commands.hpp"
#include "supervision_fixture.hpp"

namespace qb::testing {
namespace {

template <class T>
T wait(AsyncRuntime& runtime, Task<T> task) {
  auto wrapped = [](Task<T> t) -> Task<std::optional<T>> { co_return co_await std::move(t); };
  return std::move(*runtime.block_on(wrapped(std::move(task))));
}

class NetworkInstances : public SupervisionTest {
 protected:
  // The actions an instance's Runtime received, with their data.
  std::vector<nlohmann::json> actions(const std::string& id) {
    return fake_record(id).value("actions", nlohmann::json::array()).get<std::vector<nlohmann::json>>();
  }
  std::optional<nlohmann::json> last_action(const std::string& id, const std::string& name) {
    std::optional<nlohmann::json> out;
    for (auto& a : actions(id))
      if (a["action"] == name) out = a;
    return out;
  }
};

TEST_F(NetworkInstances, CommandsReachTheRunningRuntimesAndStartsReceiveTheStoredSetting) {
  write_registry({"QB-1", "QB-2", "QB-3"});
  start_agent();

  NetworkConfig proxy;
  proxy.mode = NetworkMode::socks5;
  proxy.host = " 127.0.0.1 ";
  proxy.port = 1080;
  proxy.username = "user";
  proxy.password = " secret pass ";
  proxy.source = NetworkSource::environment;

  // Nothing runs: testing is refused, applying only stores.
  EXPECT_EQ(wait(rt_, test_network_config(*manager_, *network_, proxy)).error(),
            msg("agent.network.startAccountFirst"));

  ASSERT_TRUE(start("QB-1").has_value());
  ASSERT_TRUE(start("QB-3").has_value());

  auto tested = wait(rt_, test_network_config(*manager_, *network_, proxy));
  ASSERT_TRUE(tested) << tested.error();
  auto tested_json = nlohmann::json::parse(*tested);
  EXPECT_EQ(tested_json["action"], "testNetworkConfig");
  EXPECT_EQ(tested_json["data"]["mode"], "socks5");
  EXPECT_TRUE(last_action("QB-1", "testNetworkConfig"));
  EXPECT_FALSE(last_action("QB-3", "testNetworkConfig"));

  auto applied = wait(rt_, apply_network_config(*manager_, *network_, proxy));
  ASSERT_TRUE(applied) << applied.error();
  auto stored = read_network_config(*applied);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->revision, 1u);
  EXPECT_EQ(stored->host, "127.0.0.1");
  for (const char* id : {"QB-1", "QB-3"}) {
    SCOPED_TRACE(id);
    auto a = last_action(id, "applyNetworkConfig");
    ASSERT_TRUE(a);
    EXPECT_EQ((*a)["data"], network_config_to_json(*stored)) << "the stored record";
  }
  EXPECT_TRUE(actions("QB-2").empty());
  EXPECT_EQ(wait(rt_, network_config(*network_)), *applied);

  // An instance that starts now receives the stored setting at readiness.
  ASSERT_TRUE(start("QB-2").has_value());
  auto pushed = last_action("QB-2", "applyNetworkConfig");
  ASSERT_TRUE(pushed);
  EXPECT_EQ((*pushed)["data"], network_config_to_json(*stored));

  // Once the first running instance stops, testing goes to the next one in registry order.
  ASSERT_TRUE(stop("QB-1").has_value());
  ASSERT_TRUE(wait(rt_, test_network_config(*manager_, *network_, proxy)));
  EXPECT_TRUE(last_action("QB-2", "testNetworkConfig"));
  EXPECT_FALSE(last_action("QB-3", "testNetworkConfig"));
  EXPECT_EQ(fake_record("QB-2").value("unauthorized_requests", 0), 0);
}

}  // namespace
}  // namespace qb::testing
