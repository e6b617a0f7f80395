/*
 * Builds the instance listing and its JSON reply, two filtered lists drawn from it, and the
 * start-up initialization status. Each listing starts from a fresh snapshot of the registrations
 * and awaits one view per registration, in that order. Initialization runs under run_lock and
 * reports its steps through set_initialization_status, which the reply reads back under the read
 * side of the status lock.
 */
#include "manager/instance_listing.hpp"

#include <algorithm>

#include "common/message.hpp"
#include "instances/launch_command.hpp"
#include "instances/runtime_version.hpp"
#include "manager/instance_ops.hpp"

namespace qb {

Task<InstanceListing> list_instances(const RuntimeInstanceManager& m) {
  InstanceListing listing;
  for (const auto& r : m.snapshot()) listing.instances.push_back(co_await instance_view(m, r));
  listing.runtime_installed = is_runtime_installed(m.runtime_root());
  listing.runtime_version = read_installed_manifest(m.runtime_root());
  co_return listing;
}

Task<std::vector<RuntimeInstanceRegistration>> running_instance_targets(const RuntimeInstanceManager& m) {
  std::vector<RuntimeInstanceRegistration> out;
  for (auto& r : m.snapshot()) {
    // A registration without a live record is left out, and no process status is read for it.
    auto record = co_await find_live_record(m, r.instance_id);
    if (!record) continue;
    if ((co_await read_runtime_process_status(*record)).phase == RuntimePhase::running) out.push_back(std::move(r));
  }
  co_return out;
}

Task<std::vector<std::string>> active_instance_ids(const RuntimeInstanceManager& m) {
  std::vector<std::string> out;
  for (auto& v : (co_await list_instances(m)).instances) {
    auto code = static_cast<int>(v.phase);
    // Keeps views whose phase, as a number, lies from 1 to 4 inclusive. The order of
    // RuntimePhase's enumerators decides which phases these are, so reordering that enum changes
    // this list.
    if (code >= 1 && code <= 4) out.push_back(v.instance_id);
  }
  co_return out;
}

// A fresh state reads as initializing at progress 8 with the preparing message until the first run
// replaces it.
InitializationState::InitializationState() { status.message = message_error("agent.init.preparing"); }

Task<void> set_initialization_status(InitializationState& state, std::string_view key, bool initializing,
                                     unsigned progress, std::optional<std::string> error) {
  InitializationStatus next;
  next.initializing = initializing;
  // The value is clamped before narrowing, so 150 is stored as 100 rather than wrapping in the
  // eight-bit field.
  next.progress = static_cast<std::uint8_t>(std::min(progress, 100u));
  next.message = message_error(key);
  next.error = std::move(error);
  // The new status is built before the write lock is taken, so the lock is held only for the move.
  auto guard = co_await state.lock.write();
  state.status = std::move(next);
}

Task<InitializationStatus> initialization_status(InitializationState& state) {
  auto guard = co_await state.lock.read();
  co_return state.status;
}

Task<Result<void>> run_initialization(InitializationState& state, RuntimeInstanceManager& m) {
  // Held for the whole run, so two overlapping runs cannot both see no instances and each create a
  // first one.
  auto running = co_await state.run_lock.lock();
  co_await set_initialization_status(state, "agent.init.checking", true, 12, std::nullopt);
  Result<void> outcome;
  if ((co_await list_instances(m)).instances.empty()) {
    co_await set_initialization_status(state, "agent.init.creatingFirst", true, 30, std::nullopt);
    auto created = co_await create_instance(m, std::nullopt);
    if (!created) outcome = fail(std::move(created).error());
  }
  if (outcome) {
    co_await set_initialization_status(state, "agent.init.ready", false, 100, std::nullopt);
  } else {
    // The error goes both into the status the window shows and back to the caller.
    co_await set_initialization_status(state, "agent.init.failed", false, 100, outcome.error());
  }
  co_return outcome;
}

Task<std::string> runtime_instances_json(const RuntimeInstanceManager& m, InitializationState& state) {
  InstanceListing listing = co_await list_instances(m);
  // The listing and the status are read one after the other, not under a common lock, so they may
  // describe slightly different moments.
  InitializationStatus status = co_await initialization_status(state);
  std::string out = "{\"runtime_installed\":";
  out += listing.runtime_installed ? "true" : "false";
  out += ",\"runtime_version\":";
  if (listing.runtime_version) {
    append_json_string(out, *listing.runtime_version);
  } else {
    out += "null";
  }
  out += ",\"instances\":[";
  for (std::size_t i = 0; i < listing.instances.size(); ++i) {
    if (i) out += ',';
    serialize_instance_view(listing.instances[i], out);
  }
  out += "],\"initializing\":";
  out += status.initializing ? "true" : "false";
  out += ",\"initialization_progress\":" + std::to_string(status.progress);
  out += ",\"initialization_message\":";
  append_json_string(out, status.message);
  out += ",\"initialization_error\":";
  if (status.error) {
    append_json_string(out, *status.error);
  } else {
    out += "null";
  }
  out += '}';
  co_return out;
}

}  // namespace qb
