// What the agent knows about one registered instance at one moment: the live status of its
// process, its phase, and the InstanceView that the main window shows and every instance
// command returns. Views are computed on every request from the stored registration and, when
// the instance has one, its live record; nothing is cached.
#pragma once

#include <optional>
#include <string>

#include "common/async.hpp"
#include "common/result.hpp"
#include "manager/live_record.hpp"
#include "manager/runtime_instance_manager.hpp"
#include "manager/supervision_state.hpp"

namespace qb {

struct InstanceView {
  std::string instance_id;
  std::string display_name;
  RuntimePhase phase = RuntimePhase::stopped;
  bool desired_running = false;
  std::string files_dir;          // the selected folder when set, else the default
  std::string default_files_dir;  // the registration's files_dir
  bool files_dir_unavailable = false;
  std::optional<std::string> last_error;

  bool operator==(const InstanceView&) const = default;
};

// Appends the view as one compact JSON object, members in field order, phase by name.
void serialize_instance_view(const InstanceView& view, std::string& out);
std::string instance_view_json(const InstanceView& view);

// A path as text; bytes that are not valid UTF-8 become U+FFFD.
std::string path_text(const std::filesystem::path& p);

// The view of a registration that has a live record.
Task<InstanceView> live_instance_view(const RuntimeInstanceManager& m,
                                      const RuntimeInstanceRegistration& registration,
                                      const LiveRuntimeRecord& record);
// The live view when the instance has a live record, else the stopped view.
Task<InstanceView> instance_view(const RuntimeInstanceManager& m,
                                 const RuntimeInstanceRegistration& registration);
// The view of the registration with that id, or the not-found message string.
Task<Result<InstanceView>> instance_view_by_id(const RuntimeInstanceManager& m, std::string instance_id);

// A copy of the instance's live record, created (stopped) on first use. Fails only when the
// launch settings cannot be built (a relative assets folder override).
Task<Result<LiveRuntimeRecord>> instance_runtime_config(const RuntimeInstanceManager& m,
                                                        const RuntimeInstanceRegistration& registration);
// A copy of the live record when the instance has one; never creates one.
Task<std::optional<LiveRuntimeRecord>> find_live_record(const RuntimeInstanceManager& m,
                                                        const std::string& instance_id);
// stopped without a live record, else the phase after a status read.
Task<RuntimePhase> instance_phase(const RuntimeInstanceManager& m, std::string instance_id);

}  // namespace qb
