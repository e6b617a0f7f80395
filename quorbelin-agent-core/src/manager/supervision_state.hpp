// What the instance core keeps about running Runtimes beside the registry: the operation lock
// that serialises create, rename, delete, start, stop and restart; the map of live records; and
// the timing parameters of supervision. The timings default to the product's values; tests and
// benchmarks shorten them before the first operation.
#pragma once

#include <chrono>
#include <map>
#include <string>

#include "common/async.hpp"
#include "manager/live_record.hpp"

namespace qb {

struct SupervisionTimings {
  using duration = std::chrono::steady_clock::duration;
  // Between closing a Runtime's standard input and killing it.
  duration stop_grace = std::chrono::seconds(60);
  // How often a stop looks whether the process has ended meanwhile.
  duration stop_poll = std::chrono::milliseconds(20);
  // How often the exit watcher of a launched process looks.
  duration watch_period = std::chrono::seconds(1);
  // Readiness: give up this long after the wait starts; poll health and the process this often.
  duration ready_deadline = std::chrono::seconds(90);
  duration health_poll = std::chrono::milliseconds(250);
  duration process_poll = std::chrono::milliseconds(100);
};

struct SupervisionState {
  AsyncMutex operation_lock;
  AsyncMutex live_records_lock;
  std::map<std::string, LiveRuntimeRecord> live_records;  // only under live_records_lock
  SupervisionTimings timings;  // set before the first operation; read-only afterwards
};

}  // namespace qb
