// Where a network setting or a proxy candidate came from. Written and read in JSON as its
// name, exactly as spelled here.
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace qb {

enum class NetworkSource { manual, system, environment, common_port };

inline constexpr std::array<std::string_view, 4> kNetworkSourceNames = {
    "manual", "system", "environment", "common_port"};

inline constexpr std::string_view network_source_name(NetworkSource s) {
  return kNetworkSourceNames[static_cast<size_t>(s)];
}

inline std::optional<NetworkSource> network_source_from_name(std::string_view name) {
  for (size_t i = 0; i < kNetworkSourceNames.size(); ++i)
    if (kNetworkSourceNames[i] == name) return static_cast<NetworkSource>(i);
  return std::nullopt;
}

}  // namespace qb
