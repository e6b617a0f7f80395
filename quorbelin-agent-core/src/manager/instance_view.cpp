/*
 * Builds the view of one instance from its stored registration and, when the instance has one, its
 * live record, and writes that view out as JSON. Live records sit in the supervision state's map
 * behind its lock. A lookup takes a copy that shares the record's slots, so status is read after
 * the map lock is released. instance_runtime_config is the only function here that adds a record,
 * stopped, on first use; the others fall back to the registration alone, phase stopped.
 */
#include "manager/instance_view.hpp"

#include "common/message.hpp"
#include "common/text.hpp"

namespace qb {

std::shared_ptr<SupervisionState> make_supervision_state() { return std::make_shared<SupervisionState>(); }

std::string path_text(const std::filesystem::path& p) { return utf8_lossy(p.native()); }

// Members go out in a fixed order with commas written between them, so the object never ends in a
// trailing comma.
void serialize_instance_view(const InstanceView& v, std::string& out) {
  auto str = [&](std::string_view name, std::string_view value) {
    out += '"';
    out += name;
    out += "\":";
    append_json_string(out, value);
  };
  auto boolean = [&](std::string_view name, bool value) {
    out += '"';
    out += name;
    out += "\":";
    out += value ? "true" : "false";
  };
  out += '{';
  str("instance_id", v.instance_id);
  out += ',';
  str("display_name", v.display_name);
  out += ',';
  str("phase", phase_name(v.phase));
  out += ',';
  boolean("desired_running", v.desired_running);
  out += ',';
  str("files_dir", v.files_dir);
  out += ',';
  str("default_files_dir", v.default_files_dir);
  out += ',';
  boolean("files_dir_unavailable", v.files_dir_unavailable);
  // A missing last error is written as null rather than left out, so every object carries the same
  // eight members.
  out += ",\"last_error\":";
  if (v.last_error) {
    append_json_string(out, *v.last_error);
  } else {
    out += "null";
  }
  out += '}';
}

std::string instance_view_json(const InstanceView& view) {
  std::string out;
  serialize_instance_view(view, out);
  return out;
}

namespace {
InstanceView registration_view(const RuntimeInstanceRegistration& r) {
  InstanceView v;
  v.instance_id = r.instance_id;
  v.display_name = r.display_name;
  v.desired_running = r.desired_running;
  // Without a selected folder, files_dir and default_files_dir come out as the same text.
  v.files_dir = path_text(r.selected_files_dir ? *r.selected_files_dir : r.files_dir);
  v.default_files_dir = path_text(r.files_dir);
  return v;
}
}  // namespace

Task<InstanceView> live_instance_view(const RuntimeInstanceManager& m,
                                      const RuntimeInstanceRegistration& registration,
                                      const LiveRuntimeRecord& record) {
  // The status read comes first because it may observe an exit and record phase error with its
  // classified message, which the view must then show.
  RuntimeProcessStatus status = co_await read_runtime_process_status(record);
  InstanceView v = registration_view(registration);
  v.phase = status.phase;
  v.last_error = status.last_error;
  // Only a running instance with a selected folder asks the manager; a stopped instance, or one
  // using its default folder, reports false.
  v.files_dir_unavailable = status.phase == RuntimePhase::running &&
                            registration.selected_files_dir.has_value() &&
                            m.files_dir_unavailable(registration.instance_id);
  co_return v;
}

Task<std::optional<LiveRuntimeRecord>> find_live_record(const RuntimeInstanceManager& m,
                                                        const std::string& instance_id) {
  SupervisionState& s = m.supervision();
  // The map lock is held only for the lookup and the copy, never across the status read that
  // follows.
  auto guard = co_await s.live_records_lock.lock();
  auto it = s.live_records.find(instance_id);
  if (it == s.live_records.end()) co_return std::nullopt;
  co_return clone_live_record(it->second);
}

Task<InstanceView> instance_view(const RuntimeInstanceManager& m,
                                 const RuntimeInstanceRegistration& registration) {
  auto record = co_await find_live_record(m, registration.instance_id);
  if (record) co_return co_await live_instance_view(m, registration, *record);
  co_return registration_view(registration);
}

Task<Result<InstanceView>> instance_view_by_id(const RuntimeInstanceManager& m, std::string instance_id) {
  auto registration = find_instance(m, instance_id);
  // The not-found error from find_instance is passed on unchanged.
  if (!registration) co_return fail(std::move(registration).error());
  co_return co_await instance_view(m, *registration);
}

Task<Result<LiveRuntimeRecord>> instance_runtime_config(const RuntimeInstanceManager& m,
                                                        const RuntimeInstanceRegistration& registration) {
  SupervisionState& s = m.supervision();
  auto guard = co_await s.live_records_lock.lock();
  auto it = s.live_records.find(registration.instance_id);
  // The record is made while the map lock is held, so two callers cannot both add one. A settings
  // failure leaves the map unchanged.
  if (it == s.live_records.end()) {
    auto settings = instance_runtime_settings(m, registration);
    if (!settings) co_return fail(std::move(settings).error());
    it = s.live_records
             .emplace(registration.instance_id,
                      new_live_record(m.data_dir(), m.runtime_root(), std::move(settings).value()))
             .first;
  }
  co_return clone_live_record(it->second);
}

Task<RuntimePhase> instance_phase(const RuntimeInstanceManager& m, std::string instance_id) {
  auto record = co_await find_live_record(m, instance_id);
  // Without a record, no process was ever launched, so the phase is stopped without a status read.
  if (!record) co_return RuntimePhase::stopped;
  co_return (co_await read_runtime_process_status(*record)).phase;
}

}  // namespace qb
