// The agent's wall clock in the one unit its stored records and requests use.
#pragma once

#include <cstdint>

namespace qb {

// Milliseconds since the Unix epoch; 0 before the epoch, the largest value if it overflows.
std::uint64_t now_millis();

}  // namespace qb
