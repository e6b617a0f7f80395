// Changing the set of registered instances: create, rename and delete, and the rule for display
// names. Each holds the manager's operation lock for its whole run, so none of them overlaps
// another or the locked part of start, stop and restart. Creating never starts anything;
// deleting stops a running instance first and removes its data folder, never its files folder.
// A failed registry save changes nothing: create and rename take their change back out of
// memory (create also removes the empty folders it made), and delete saves the registry before
// it removes the data folder.
#pragma once

#include <optional>
#include <string>

#include "common/async.hpp"
#include "common/result.hpp"
#include "manager/instance_view.hpp"
#include "manager/runtime_instance_manager.hpp"

namespace qb {

inline constexpr std::size_t kMaxInstanceNameChars = 48;

// The name to store: the trimmed name, or the id when none or blank is given; refuses more than
// 48 characters or a control character with agent.instance.nameInvalid.
[[nodiscard]] Result<std::string> validate_instance_name(const std::optional<std::string>& name,
                                                         const std::string& instance_id);

// A new stopped instance with the first free id ("QB-<n>") and port, its folders created.
Task<Result<InstanceView>> create_instance(RuntimeInstanceManager& m, std::optional<std::string> display_name);
Task<Result<InstanceView>> rename_instance(RuntimeInstanceManager& m, std::string instance_id,
                                           std::string display_name);
Task<Result<void>> delete_instance(RuntimeInstanceManager& m, std::string instance_id);

}  // namespace qb
