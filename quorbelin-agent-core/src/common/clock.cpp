/*
 * Reads the system clock as whole milliseconds since the Unix epoch, giving 0 when the clock reads
 * before the epoch.
 */
#include "common/clock.hpp"

#include <chrono>
#include <limits>

namespace qb {

std::uint64_t now_millis() {
  using namespace std::chrono;
  auto since = system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  auto ms = duration_cast<milliseconds>(since).count();
  if (ms < 0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(ms);
}

}  // namespace qb
