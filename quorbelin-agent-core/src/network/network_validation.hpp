// The one normalising check that every network setting passes before the agent keeps or sends
// it: the setting read at start-up, a setting a Runtime page asks to test or apply, and the
// stored setting pushed to an instance when it becomes ready.
//
// It trims the texts that must not carry white space, clears what the chosen mode does not use
// and refuses a proxy without a usable host, port or secret. It is a pure function: the input is
// left unchanged and a new record or a message string comes back. Nothing is logged; callers
// decide what a failure means.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "network/network_config.hpp"

namespace qb {

// The normalised copy, or the message string of agent.network.hostRequired, portInvalid,
// hostInvalid or secretRequired.
[[nodiscard]] Result<NetworkConfig> validate_network_config(const NetworkConfig& config);

// The host and port check of the two proxy modes, first failure decides: blank host, port 0,
// a slash or backslash in the host, white space anywhere in the host. The host is not resolved
// and its syntax is not examined further.
[[nodiscard]] Result<void, std::string> validate_proxy_endpoint(std::string_view host,
                                                                std::uint16_t port);

}  // namespace qb
