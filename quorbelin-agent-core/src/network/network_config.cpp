/*
 * Maps the network setting to and from JSON. One static record lists the nine members in declared
 * order, and the text reader, the value reader and the compact and pretty writers all go through
 * it. network_config_to_json instead builds a generic nlohmann object by hand for the Runtime
 * actions, turning both enums into their names.
 */
#include "network/network_config.hpp"

#include "common/message.hpp"

namespace qb {

const json::Record<NetworkConfig>& json_record(const NetworkConfig*) {
  // Built once on the first call and returned by reference afterwards; the order of the fields
  // here fixes the member order of every written text and the positions of the array form.
  static const json::Record<NetworkConfig> record{
      "NetworkConfig",
      {json::field("mode", &NetworkConfig::mode), json::field("host", &NetworkConfig::host),
       json::field("port", &NetworkConfig::port), json::field("username", &NetworkConfig::username),
       json::field("password", &NetworkConfig::password),
       json::field("secret", &NetworkConfig::secret), json::field("source", &NetworkConfig::source),
       json::field("revision", &NetworkConfig::revision),
       json::field("updated_at_ms", &NetworkConfig::updated_at_ms)}};
  return record;
}

std::string NetworkError::debug() const {
  // The message goes through debug_quoted, so quotes and backslashes in it stay escaped inside the
  // debug line.
  return "NetworkError { message: " + debug_quoted(message) + " }";
}

Result<NetworkConfig> read_network_config(std::string_view text) {
  return json::read<NetworkConfig>(text);
}

Result<NetworkConfig> deserialize_network_config(const nlohmann::json& value) {
  return json::read_value<NetworkConfig>(value);
}

std::string serialize_network_config(const NetworkConfig& config) {
  return json::write_compact(config);
}

std::string network_config_pretty(const NetworkConfig& config) {
  return json::write_pretty(config);
}

nlohmann::json network_config_to_json(const NetworkConfig& config) {
  // nlohmann's object keeps its members in a sorted map, so it writes them by name.
  nlohmann::json j = nlohmann::json::object();
  // The enums are written as their names taken from the name tables, so a socks5 mode becomes the
  // string "socks5" and not its index 1.
  j["mode"] = std::string(network_mode_name(config.mode));
  j["host"] = config.host;
  j["port"] = config.port;
  j["username"] = config.username;
  j["password"] = config.password;
  j["secret"] = config.secret;
  j["source"] = std::string(network_source_name(config.source));
  j["revision"] = config.revision;
  j["updated_at_ms"] = config.updated_at_ms;
  return j;
}

}  // namespace qb
