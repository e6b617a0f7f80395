// Making registered instances run and stop: the launch of a Runtime process, the wait until it
// is ready (with the network setting and the files folder handed over), and start, stop,
// restart and stop-all.
//
// Start, stop and restart hold the manager's operation lock for their locked part and each
// record's lifecycle lock around a launch or a stop, so no two of them interleave; the readiness
// wait runs after the operation lock is released, so a stop can proceed while an instance is
// still coming up. stop_all_instances takes no operation lock and stops every live record at
// once.
//
//   auto view = co_await start_instance(manager, network, "QB-1");   // ready, or an error text
//   if (!view) show(view.error());
//   co_await stop_all_instances(manager);                              // at exit
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/async.hpp"
#include "common/message.hpp"
#include "common/result.hpp"
#include "common/sys_error.hpp"
#include "manager/instance_view.hpp"
#include "manager/live_record.hpp"
#include "manager/runtime_instance_manager.hpp"
#include "network/network_manager.hpp"

namespace qb {

// Launches the record's Runtime unless its process still runs: port check, folders, binding
// file, command, environment, start, error-output reader, key line, exit watcher. The caller
// holds the operation lock and the record's lifecycle lock.
Task<Result<void, RuntimeOperationError>> start_runtime_process(LiveRuntimeRecord record,
                                                                SupervisionTimings timings);

// Closes the process's standard input, waits up to the grace period, then kills it.
Task<Result<void, SysError>> stop_runtime_process(LiveRuntimeRecord record, SupervisionTimings timings);

// stop_runtime_process under the record's lifecycle lock; the fresh status afterwards.
Task<Result<RuntimeProcessStatus, RuntimeOperationError>> stop_live_instance(LiveRuntimeRecord record,
                                                                             SupervisionTimings timings);

// The instance's view once it is ready, or an error text (a message string, or the plain text
// a Runtime answered with).
Task<Result<InstanceView>> start_instance(RuntimeInstanceManager& m, const NetworkManager& network,
                                          std::string instance_id);
// The view after the process has ended; desired_running becomes false.
Task<Result<InstanceView>> stop_instance(RuntimeInstanceManager& m, std::string instance_id);
// Stop and launch under one lifecycle lock, then the readiness wait.
Task<Result<InstanceView>> restart_instance(RuntimeInstanceManager& m, const NetworkManager& network,
                                            std::string instance_id);
// Stops every live record concurrently; never fails and changes no desired_running.
Task<void> stop_all_instances(RuntimeInstanceManager& m);

// The launch number of the process the instance's live record holds now, or none when it holds
// none. Every launch gets a new number, so a caller that remembered the number after an earlier
// start learns whether a later start found that process running or launched another one.
Task<std::optional<std::uint64_t>> runtime_launch_number(const RuntimeInstanceManager& m,
                                                         std::string instance_id);

// Waits for health while watching the process; then applies the network setting and syncs the
// files folder. On failure the instance is stopped (desired_running false).
Task<Result<InstanceView>> wait_runtime_ready(RuntimeInstanceManager& m, const NetworkManager& network,
                                              std::string instance_id);

// Asks a running instance which files folder it uses and records it; a stopped instance's view
// is returned without a request.
Task<Result<InstanceView>> query_runtime_directory_info(RuntimeInstanceManager& m,
                                                        const NetworkManager& network,
                                                        std::string instance_id);
// Tells the instance which files folder to use (the selected one, or "" for its default).
Task<Result<void>> apply_default_download_directory(const NetworkManager& network,
                                                    RuntimeInstanceRegistration registration);

}  // namespace qb
