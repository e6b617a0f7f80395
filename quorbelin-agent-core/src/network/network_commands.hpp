// The network commands of Runtime pages and the push of a setting to running instances.
//
// `network_config` shows the setting in force; `test_network_config` sends a setting to the
// first running instance to try it out and stores nothing; `apply_network_config` stores a
// setting with the next revision and then sends the stored setting to every running instance,
// one after another. A setting reaches an instance as the Runtime action "applyNetworkConfig" or
// "testNetworkConfig" whose `data` is the validated setting; the readiness wait of a starting
// instance uses apply_network_config_action to hand it the stored setting.
//
// The command bodies ask the instance core which instances run right now (a fresh look at each
// Runtime child) and use their ports in registry order; the inner forms take those ports
// directly.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/async.hpp"
#include "common/result.hpp"
#include "network/network_config.hpp"
#include "network/network_manager.hpp"

namespace qb {
class RuntimeInstanceManager;
}

namespace qb {

inline constexpr std::string_view kApplyNetworkConfigAction = "applyNetworkConfig";
inline constexpr std::string_view kTestNetworkConfigAction = "testNetworkConfig";

// What a Runtime answered to a network action, with the action's name.
struct NetworkActionReply {
  std::string action;
  nlohmann::json data;
};

// Sends the setting (as its generic JSON object) as `action` to the instance on `port`;
// agent.network.runtimeUnreachable when it cannot be delivered, agent.network.runtimeFailed
// for an unusable answer, or the Runtime's own error text.
Task<Result<NetworkActionReply>> send_network_config_action(const NetworkManager& manager,
                                                            std::string action,
                                                            NetworkConfig config,
                                                            std::uint16_t port);

// Validates a copy of the setting (nothing is sent when that fails) and sends it as
// "applyNetworkConfig". Every failure comes back as an error, never as a reply.
Task<Result<NetworkActionReply>> apply_network_config_action(const NetworkManager& manager,
                                                             NetworkConfig config,
                                                             std::uint16_t port);

// `network_config`: the setting in force, compact, password and secret included.
Task<std::string> network_config(const NetworkManager& manager);

// `test_network_config` given the running instances' ports in registry order:
// agent.network.startAccountFirst when there is none (before the setting is looked at), else
// the validated setting goes to the first one only; {"action":"testNetworkConfig","data":..}.
Task<Result<std::string>> test_network_config(const NetworkManager& manager,
                                              std::vector<std::uint16_t> running_ports,
                                              NetworkConfig config);

// `apply_network_config` given the running instances' ports in registry order: stores the
// setting (validated, next revision, time of the store); a failed store is returned before any
// instance is contacted. Then pushes the stored record to each instance in turn and stops at
// the first failure, returning it (the setting stays stored and in force). On success the
// stored record, compact.
Task<Result<std::string>> apply_network_config(const NetworkManager& manager,
                                               std::vector<std::uint16_t> running_ports,
                                               NetworkConfig config);

// The command bodies as the dispatcher calls them: the running instances come from
// running_instance_targets of the instance core.
Task<Result<std::string>> test_network_config(const RuntimeInstanceManager& instances,
                                              const NetworkManager& manager, NetworkConfig config);
Task<Result<std::string>> apply_network_config(const RuntimeInstanceManager& instances,
                                               const NetworkManager& manager, NetworkConfig config);

}  // namespace qb
