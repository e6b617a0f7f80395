// The instance listing that the main window polls, the two filtered listings other parts use
// (running instances for the network setting, busy instances for updates), and the start-up
// initialization with its status, which creates the first instance when there is none.
// Listings are rebuilt on every request; nothing is cached.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/async.hpp"
#include "common/result.hpp"
#include "manager/instance_view.hpp"
#include "manager/runtime_instance_manager.hpp"

namespace qb {

struct InstanceListing {
  std::vector<InstanceView> instances;  // registry order
  bool runtime_installed = false;
  std::optional<std::string> runtime_version;
};

Task<InstanceListing> list_instances(const RuntimeInstanceManager& m);
// Copies of the registrations whose live status reads running now, in registry order.
Task<std::vector<RuntimeInstanceRegistration>> running_instance_targets(const RuntimeInstanceManager& m);
// Ids of instances that are starting, running, stopping or updating, in registry order.
Task<std::vector<std::string>> active_instance_ids(const RuntimeInstanceManager& m);

struct InitializationStatus {
  bool initializing = true;
  std::uint8_t progress = 8;
  std::string message;  // a message string without parameters
  std::optional<std::string> error;
};

// The status with its lock, and the lock that keeps initialization runs one after another.
struct InitializationState {
  InitializationState();
  AsyncRwLock lock;
  InitializationStatus status;
  AsyncMutex run_lock;
};

// Replaces the status; progress above 100 is stored as 100.
Task<void> set_initialization_status(InitializationState& state, std::string_view key, bool initializing,
                                     unsigned progress, std::optional<std::string> error);
Task<InitializationStatus> initialization_status(InitializationState& state);

// checking (12) -> creating the first instance when none exists (30) -> ready or failed (100).
Task<Result<void>> run_initialization(InitializationState& state, RuntimeInstanceManager& m);

// The reply of the listing command: runtime_installed, runtime_version, instances,
// initializing, initialization_progress, initialization_message, initialization_error.
Task<std::string> runtime_instances_json(const RuntimeInstanceManager& m, InitializationState& state);

}  // namespace qb
