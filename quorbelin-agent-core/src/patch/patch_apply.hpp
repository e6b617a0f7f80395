// Applying a Runtime patch while the instances keep running, then restarting the ones that were
// active so that they load it: the downloaded patch (apply_runtime_update) and a patch file the
// user picked (install_runtime_patch_from_file). The caller holds the update lock for the whole
// call, the restart included. Every failure is a message string.
//
//   auto guard = state.update_lock.try_lock();
//   if (!guard) co_return fail(message_error("agent.update.busy"));
//   auto record = co_await apply_runtime_update(ctx);
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/async.hpp"
#include "common/result.hpp"
#include "instances/runtime_version.hpp"
#include "patch/update_context.hpp"

namespace qb {

// The bundle files that the Runtime processes of this agent were handed when they were launched,
// for as long as each process is held (until its end is collected or it is stopped). Every
// prune keeps them: a Runtime reads its bundle while it runs, whatever the record names by then.
Task<std::vector<std::filesystem::path>> patch_bundles_in_use(const RuntimeInstanceManager& manager);

// Stops every active instance (closing its window first) and starts again those that stopped,
// one at a time in registry order, then prunes the bundles the record no longer names, keeping
// those still in use. An instance whose stop failed may still run on the previous bundle:
// `previous_bundle` then survives the prune as well. Returns the record unchanged, or
// agent.update.restartManually when a stop or a start failed (the patch stays installed).
Task<Result<RuntimeVersionRecord>> apply_patch_and_restart(const UpdateContext& ctx, RuntimeVersionRecord record,
                                                           std::optional<std::filesystem::path> previous_bundle);

// The downloaded patch: offer, candidates in order (64 MiB each, hash checked; a candidate
// whose expected hash is empty is refused unfetched, as a candidate not accepted), extract,
// install, restart.
Task<Result<RuntimeVersionRecord>> apply_runtime_update(const UpdateContext& ctx);

// The picker's answer: a path, nothing (cancelled), or a failure of the dialog's task.
using PatchFilePicker = std::function<Result<std::optional<std::filesystem::path>>()>;

// A local patch file: the picker runs on the blocking pool; null (nothing) when cancelled.
Task<Result<std::optional<RuntimeVersionRecord>>> install_runtime_patch_from_file(const UpdateContext& ctx,
                                                                                  PatchFilePicker pick);

}  // namespace qb
