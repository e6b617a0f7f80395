// The machine-wide network setting: a direct connection, a SOCKS5 proxy or an MTProto proxy,
// with the proxy's address, credentials and secret, where the value came from, and a revision
// with the time it was stored.
//
// One JSON shape serves everywhere the setting travels: the stored file network/config.json
// (pretty form), the `config` argument of the network commands, the commands' replies (compact
// form) and the `data` of the Runtime actions (a generic object, members sorted by name). The
// reader accepts members in any order, ignores unknown ones, refuses duplicates and also takes
// the array form; it never trims or checks values, which is validation's job
// (network_validation.hpp).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/json_record.hpp"
#include "common/result.hpp"
#include "network/network_source.hpp"

namespace qb {

enum class NetworkMode { direct, socks5, mtproto };

inline constexpr std::array<std::string_view, 3> kNetworkModeNames = {"direct", "socks5",
                                                                      "mtproto"};

inline json::EnumInfo json_enum(NetworkMode) { return {"NetworkMode", kNetworkModeNames}; }
inline json::EnumInfo json_enum(NetworkSource) { return {"NetworkSource", kNetworkSourceNames}; }

inline constexpr std::string_view network_mode_name(NetworkMode m) {
  return kNetworkModeNames[static_cast<size_t>(m)];
}

// Members in declared order, which is also the order of every JSON text the agent writes and
// of the positions in the array form. The default is the setting in force when nothing is
// stored.
struct NetworkConfig {
  NetworkMode mode = NetworkMode::direct;
  std::string host;
  std::uint16_t port = 0;
  std::string username;
  std::string password;  // never trimmed or changed
  std::string secret;    // the MTProto proxy secret
  NetworkSource source = NetworkSource::manual;  // carried through, never interpreted
  std::uint64_t revision = 0;       // raised by one each time a setting is stored
  std::uint64_t updated_at_ms = 0;  // when it was stored, milliseconds since the epoch

  bool operator==(const NetworkConfig&) const = default;
};

const json::Record<NetworkConfig>& json_record(const NetworkConfig*);

// The error of building the network manager: one message string.
struct NetworkError {
  std::string message;
  // NetworkError { message: "<message with \" and \\ escaped>" }
  std::string debug() const;
};

// Reads the whole text as one setting (white space around it allowed). Errors carry the
// reader's text with its line and column.
[[nodiscard]] Result<NetworkConfig> read_network_config(std::string_view text);
// Reads an already parsed value (the `config` argument of a command).
[[nodiscard]] Result<NetworkConfig> deserialize_network_config(const nlohmann::json& value);

// One object, no white space, members in declared order.
std::string serialize_network_config(const NetworkConfig& config);
// Two-space indentation, one member per line, no line break after the closing brace.
std::string network_config_pretty(const NetworkConfig& config);
// The generic JSON object with the same nine members; it writes them sorted by name.
nlohmann::json network_config_to_json(const NetworkConfig& config);

}  // namespace qb
