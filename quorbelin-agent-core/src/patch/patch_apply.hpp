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

// Stops every active instance (closing its window first) and starts again those that stopped,
// one at a time in registry order, then prunes the bundles the record no longer names. An
// instance that could not be stopped may still run on the previous bundle: `previous_bundle`
// then survives the prune. Returns the record unchanged, or agent.update.restartManually when a
// stop or a start failed (the patch stays installed).
Task<Result<RuntimeVersionRecord>> apply_patch_and_restart(const UpdateContext& ctx, RuntimeVersionRecord record,
                                                           std::optional<std::filesystem::path> previous_bundle);

// The downloaded patch: offer, candidates in order (64 MiB each, hash checked; a candidate
// whose expected hash is empty is refused), extract, install, restart.
Task<Result<RuntimeVersionRecord>> apply_runtime_update(const UpdateContext& ctx);

// The picker's answer: a path, nothing (cancelled), or a failure of the dialog's task.
using PatchFilePicker = std::function<Result<std::optional<std::filesystem::path>>()>;

// A local patch file: the picker runs on the blocking pool; null (nothing) when cancelled.
Task<Result<std::optional<RuntimeVersionRecord>>> install_runtime_patch_from_file(const UpdateContext& ctx,
                                                                                  PatchFilePicker pick);

}  // namespace qb
