#include "network/network_commands.hpp"

#include "common/message.hpp"
#include "manager/instance_listing.hpp"
#include "network/network_validation.hpp"

namespace qb {

// kNamedAwaitArguments: the compiler this project builds with (GCC 12) destroys a temporary
// object twice when it is created as an argument of a call inside a co_await expression. Every
// argument of class type in such a call is therefore a named local moved in, never a temporary.

Task<Result<NetworkActionReply>> send_network_config_action(const NetworkManager& manager,
                                                            std::string action,
                                                            NetworkConfig config,
                                                            std::uint16_t port) {
  // Arguments of an awaited call are named first: see kNamedAwaitArguments.
  nlohmann::json body = network_config_to_json(config);
  std::string unreachable = "agent.network.runtimeUnreachable";
  std::string failed = "agent.network.runtimeFailed";
  auto data = co_await execute_runtime_action(manager, port, action, std::move(body),
                                              std::move(unreachable), std::move(failed));
  if (!data) co_return fail(std::move(data).error());
  co_return NetworkActionReply{std::move(action), std::move(*data)};
}

Task<Result<NetworkActionReply>> apply_network_config_action(const NetworkManager& manager,
                                                             NetworkConfig config,
                                                             std::uint16_t port) {
  auto valid = validate_network_config(config);
  if (!valid) co_return fail(std::move(valid).error());
  std::string action(kApplyNetworkConfigAction);
  co_return co_await send_network_config_action(manager, std::move(action), std::move(*valid),
                                                port);
}

Task<std::string> network_config(const NetworkManager& manager) {
  co_return serialize_network_config(co_await current_network_config(manager));
}

Task<Result<std::string>> test_network_config(const NetworkManager& manager,
                                              std::vector<std::uint16_t> running_ports,
                                              NetworkConfig config) {
  if (running_ports.empty()) co_return fail(message_error("agent.network.startAccountFirst"));
  auto valid = validate_network_config(config);
  if (!valid) co_return fail(std::move(valid).error());
  std::string action(kTestNetworkConfigAction);
  auto reply = co_await send_network_config_action(manager, std::move(action), std::move(*valid),
                                                   running_ports.front());
  if (!reply) co_return fail(std::move(reply).error());
  std::string out = "{\"action\":";
  append_json_string(out, reply->action);
  out += ",\"data\":";
  out += reply->data.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  out += "}";
  co_return out;
}

Task<Result<std::string>> apply_network_config(const NetworkManager& manager,
                                               std::vector<std::uint16_t> running_ports,
                                               NetworkConfig config) {
  // The setting is stored first and only then pushed. Pushing first would let running
  // Runtimes take up a setting that a failed save then reports as not applied, and that the
  // agent forgets at its next start. Stored first, a failed save changes nothing anywhere, and
  // a Runtime that refuses the stored setting gets it again when it next becomes ready.
  auto stored = co_await store_network_config(manager, std::move(config));
  if (!stored) co_return fail(std::move(stored).error());
  for (std::uint16_t port : running_ports) {
    NetworkConfig sent = *stored;  // named: see kNamedAwaitArguments
    auto pushed = co_await apply_network_config_action(manager, std::move(sent), port);
    if (!pushed) co_return fail(std::move(pushed).error());
  }
  co_return serialize_network_config(*stored);
}

namespace {
Task<std::vector<std::uint16_t>> running_ports(const RuntimeInstanceManager& instances) {
  auto targets = co_await running_instance_targets(instances);
  std::vector<std::uint16_t> ports;
  for (const auto& target : targets) ports.push_back(target.port);
  co_return ports;
}
}  // namespace

Task<Result<std::string>> test_network_config(const RuntimeInstanceManager& instances,
                                              const NetworkManager& manager, NetworkConfig config) {
  auto ports = co_await running_ports(instances);
  co_return co_await test_network_config(manager, std::move(ports), std::move(config));
}

Task<Result<std::string>> apply_network_config(const RuntimeInstanceManager& instances,
                                               const NetworkManager& manager, NetworkConfig config) {
  auto ports = co_await running_ports(instances);
  co_return co_await apply_network_config(manager, std::move(ports), std::move(config));
}

}  // namespace qb
