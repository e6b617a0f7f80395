/*
 * Starts, stops and waits on the Runtime child processes of registered instances. Commands take
 * the supervision operation lock and look up the registration and its live record. They then take
 * the record's lifecycle lock before start_runtime_process or stop_runtime_process touch the child
 * slot under its own lock. Each launch or stop bumps the slot's generation. After a launch,
 * wait_runtime_ready polls /health alongside the process phase, then applies network settings and
 * the files folder, and stops the instance again on any failure.
 */
#include "manager/supervision.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <system_error>

#include "common/log.hpp"
#include "common/platform.hpp"
#include "common/text.hpp"
#include "instances/binding.hpp"
#include "instances/embedded_values.hpp"
#include "instances/launch_command.hpp"
#include "instances/runtime_version.hpp"
#include "network/network_commands.hpp"
#include "paths/paths.hpp"

namespace qb {

namespace fs = std::filesystem;
using OpResult = Result<void, RuntimeOperationError>;

namespace {

// Opens and closes a listening socket on 127.0.0.1:port to learn whether the port is free now.
std::optional<RuntimeOperationError> check_port_free(std::uint16_t port) {
  // EADDRINUSE means another listener already holds the port; any other error is logged and
  // reported as a generic start-up failure.
  auto refuse = [&](int err) -> std::optional<RuntimeOperationError> {
    if (err == EADDRINUSE) return RuntimeOperationError::message(message_error("agent.startup.alreadyRunning"));
    log_line("unable to reserve Runtime loopback port " + std::to_string(port) + ": " + SysError(err).text());
    return RuntimeOperationError::message(message_error("agent.startup.failed"));
  };
  int fd = platform::open_socket_cloexec(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return refuse(errno);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int err = 0;
  // Both bind and listen must succeed; errno is saved before close so that close cannot overwrite
  // it.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0) err = errno;
  ::close(fd);
  if (err) return refuse(err);
  return std::nullopt;
}

// Creates the folder with its parents and refuses it when it is itself a symbolic link.
std::optional<SysError> prepare_runtime_dir(const fs::path& dir) {
  std::error_code ec;
  // create_directories also succeeds when the folder already exists, so repeated launches pass
  // this step.
  fs::create_directories(dir, ec);
  if (ec) return SysError::from(ec);
  struct stat st {};
  // lstat, unlike stat, reports the link itself rather than its target, which is what lets a
  // symlinked folder be refused.
  if (::lstat(dir.c_str(), &st) != 0) return SysError::last();
  if (S_ISLNK(st.st_mode))
    return SysError::with_text(EINVAL, "Runtime directory cannot be a symbolic link: " + dir.string());
  return std::nullopt;
}

// The data, cache and files folders, in this order; the first failure.
std::optional<SysError> prepare_runtime_dirs(const RuntimeLaunchSettings& s) {
  for (const fs::path* dir : {&s.data_dir, &s.cache_dir, &s.files_dir}) {
    if (auto e = prepare_runtime_dir(*dir)) return e;
  }
  return std::nullopt;
}

std::string env_path(const fs::path& p) { return simplify_verbatim_path(p).string(); }

// Numbers every launch of a Runtime process in this agent, across instances and live records,
// so a number seen once never names another process (0 is never given out).
std::uint64_t next_launch_number() {
  // The atomic increment keeps numbers distinct even when launches run on different threads.
  static std::atomic<std::uint64_t> last{0};
  return ++last;
}

// The variables added to the Runtime's environment, in their order.
std::vector<std::pair<std::string, std::string>> runtime_environment(const LiveRuntimeRecord& record,
                                                                     const fs::path& binding) {
  const RuntimeLaunchSettings& s = record.settings;
  std::vector<std::pair<std::string, std::string>> env = {
      {"KAVO_INSTANCE_ID", s.instance_id},
      {"KAVO_AGENT_BINDING_FILE", normalize_path(binding).string()},
      {"KAVO_AGENT_LIFETIME_MODE", "stdin-v1"},
      {"KA_VO_RUNTIME_ACCESS_TOKEN", s.access_token},
      {"KA_VO_HTTP_HOST", "127.0.0.1"},
      {"KA_VO_HTTP_PORT", std::to_string(s.port)},
      {"KA_VO_DATA_DIR", env_path(s.data_dir)},
      {"KA_VO_CACHE_DIR", env_path(s.cache_dir)},
      {"KA_VO_FILES_DIR", env_path(s.files_dir)},
      {"KA_VO_HOST_FILES_DIR", env_path(s.host_files_dir)},
      {"KA_VO_RUNTIME_ASSETS_DIR", env_path(s.assets_dir)},
      {"KA_VO_RUNTIME_BASE_VERSION", "1.0.0"},
      {"KA_VO_RUNTIME_DISPLAY_VERSION", installed_runtime_version(record.runtime_root).display_version},
  };
  // The patch variable is appended only when a bundle is active, so when present it is the last
  // entry.
  if (auto bundle = active_patch_bundle_name(record.runtime_root)) {
    env.emplace_back("KA_VO_RUNTIME_PATCH_BUNDLE", normalize_path(*bundle).string());
  }
  return env;
}

// The bundle the environment hands the Runtime: the one read of the patch record that built
// the environment says it, not a second read that an install could have changed meanwhile.
std::optional<fs::path> handed_patch_bundle(const std::vector<std::pair<std::string, std::string>>& env) {
  // Scans the list by name; with no active bundle the variable is absent and the result is
  // nullopt.
  for (const auto& [name, value] : env) {
    if (name == "KA_VO_RUNTIME_PATCH_BUNDLE") return fs::path(value);
  }
  return std::nullopt;
}

}  // namespace

Task<OpResult> start_runtime_process(LiveRuntimeRecord record, SupervisionTimings timings) {
  const RuntimeLaunchSettings& s = record.settings;
  // The child slot's lock serializes this with stop_runtime_process and runtime_launch_number.
  auto slot = co_await record.child->lock.lock();
  if (record.child->child) {
    // A process that is still alive makes start a no-op success: the phase is set back to running
    // and no second process is spawned. One that has ended is dropped, together with its output
    // flag, before the relaunch.
    auto ended = record.child->child->try_wait();
    if (!ended) co_return fail(RuntimeOperationError::system(ended.error()));
    if (!ended.value()) {
      record.phase->set(RuntimePhase::running);
      co_return OpResult{};
    }
    record.child->child.reset();
    record.child->output_done.reset();
  }
  // From here on this launch owns the slot: an exit of an earlier process that is still being
  // recorded no longer changes the phase or the last error.
  ++record.child->generation;
  record.child->ready = false;
  record.phase->set(RuntimePhase::starting);
  record.tail->with([](ErrorOutputTail& t) { t.clear(); });

  // Every failure below goes through this lambda. It logs, leaves the phase at error and stores
  // the classified key as the last error, which wait_until_healthy later reports.
  auto failed = [&](RuntimeOperationError e) {
    log_line("unable to start Runtime instance " + s.instance_id + ": " + e.display());
    record.phase->set(RuntimePhase::error);
    record.last_error->set(startup_error_key(e));
    return fail(std::move(e));
  };

  // The port is checked before any folder is created or the binding file is written, so a busy
  // port leaves nothing new on disk.
  if (auto e = check_port_free(s.port)) co_return failed(std::move(*e));
  if (auto e = prepare_runtime_dirs(s)) co_return failed(RuntimeOperationError::system(*e));
  auto binding = write_agent_binding(s.data_dir, s.instance_id, s.access_token);
  if (!binding) co_return failed(RuntimeOperationError::system(binding.error()));
  auto command = build_runtime_command(record.runtime_root);
  if (!command) co_return failed(std::move(command).error());

  // With a development project folder, the child inherits the agent's standard output and no
  // bundle key is written to its stdin.
  const bool development = dev_project_dir().has_value();
  ChildCommand cmd;
  cmd.program = command->program;
  cmd.args = command->args;
  cmd.working_dir = normalize_path(runtime_working_dir(record.runtime_root));
  cmd.inherit_stdout = development;
  cmd.env = runtime_environment(record, *binding);

  auto spawned = ChildProcess::spawn(cmd);
  if (!spawned) {
    const SysError& e = spawned.error();
    // The launcher is there but may not be run (no execute bit, or a folder on its way that
    // may not be searched): say which file, rather than blaming a folder the user never chose.
    if (e.permission_denied() && e.custom.empty()) {
      log_line("unable to run the Runtime launcher " + cmd.program.string() + ": " + e.text());
      co_return failed(RuntimeOperationError::message(
          message_error("agent.startup.launcherNotExecutable", "name", cmd.program.string())));
    }
    co_return failed(RuntimeOperationError::system(e));
  }
  ChildProcess child = std::move(spawned).value();

  auto ex = co_await asio::this_coro::executor;
  // Standard error is drained by its own detached task; output_done is handed to that task and
  // also kept in the slot.
  auto output_done = std::make_shared<std::atomic<bool>>(false);
  asio::co_spawn(ex, pump_runtime_output(child.take_stderr(), record.tail, development, output_done),
                 asio::detached);

  if (!development && child.has_stdin()) {
    // A failed key hand-off is only logged; the launch still counts as started.
    if (auto w = child.write_stdin(runtime_key_line()); !w) {
      log_line("unable to hand off Runtime bundle key for " + s.instance_id + ": " + w.error().text());
    }
  }
  // The pid is read before the child is moved into the slot, because the exit watcher started
  // below needs it.
  pid_t pid = *child.id();
  record.child->child = std::move(child);
  record.child->launch = next_launch_number();
  // The bundle is taken from cmd.env, the exact environment passed to this child.
  record.child->patch_bundle = handed_patch_bundle(cmd.env);
  record.child->output_done = std::move(output_done);
  record.phase->set(RuntimePhase::running);
  record.last_error->set(std::nullopt);
  // The slot's critical section ends here, before the watcher, which is given the same slot, is
  // spawned.
  slot.unlock();

  asio::co_spawn(ex,
                 watch_startup_exit(s.instance_id, s.port, pid, record.child, record.phase,
                                    record.last_error, record.tail, timings.watch_period),
                 asio::detached);
  co_return OpResult{};
}

Task<Result<void, SysError>> stop_runtime_process(LiveRuntimeRecord record, SupervisionTimings timings) {
  std::optional<ChildProcess> child;
  {
    auto slot = co_await record.child->lock.lock();
    // Taking the child out of the slot means a concurrent start finds the slot empty.
    child = std::exchange(record.child->child, std::nullopt);
    record.child->output_done.reset();
    ++record.child->generation;  // the stop has the last word over an exit still being recorded
  }
  // With no process there is nothing to stop: the phase becomes stopped and success is returned.
  if (!child) {
    record.phase->set(RuntimePhase::stopped);
    co_return Result<void, SysError>{};
  }
  record.phase->set(RuntimePhase::stopping);
  // Closing stdin is the graceful request to end; kill is used only after stop_grace has passed.
  child->close_stdin();

  auto failed = [&](const SysError& e) {
    log_line("unable to stop Runtime instance " + record.settings.instance_id + ": " + e.text());
    record.phase->set(RuntimePhase::error);
    record.last_error->set(message_error("agent.operation.failed"));
    return fail(e);
  };

  // Example: with stop_grace at 5 s and stop_poll at 200 ms, try_wait runs about every 200 ms and
  // the kill comes on the first poll at or after 5 s. The last sleep is shortened to the time that
  // is left.
  const auto deadline = std::chrono::steady_clock::now() + timings.stop_grace;
  for (;;) {
    auto ended = child->try_wait();
    if (!ended) co_return failed(ended.error());
    if (ended.value()) break;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      if (auto k = child->kill(); !k) co_return failed(k.error());
      ChildProcess* c = &*child;
      // The blocking wait runs off the executor; c stays valid because child lives in this
      // coroutine frame until the co_await resumes.
      auto waited = co_await run_blocking([c] { return c->wait_blocking(); });
      if (!waited) co_return failed(waited.error());
      break;
    }
    co_await sleep_for(std::min<std::chrono::steady_clock::duration>(timings.stop_poll, deadline - now));
  }
  record.phase->set(RuntimePhase::stopped);
  co_return Result<void, SysError>{};
}

Task<Result<RuntimeProcessStatus, RuntimeOperationError>> stop_live_instance(LiveRuntimeRecord record,
                                                                             SupervisionTimings timings) {
  // The lifecycle lock is held across both the stop and the status read, so a launch on the same
  // record cannot interleave with them.
  auto lifecycle = co_await record.lifecycle->lock();
  auto stopped = co_await stop_runtime_process(record, timings);
  if (!stopped) co_return fail(RuntimeOperationError::system(stopped.error()));
  co_return co_await read_runtime_process_status(record);
}

namespace {

// The locked part of start and restart: the launch (after an optional stop) under the record's
// lifecycle lock, one status read, and the wish to run recorded. The readiness wait follows
// outside the operation lock.
Task<Result<void>> launch_locked(RuntimeInstanceManager& m, const std::string& instance_id, bool stop_first) {
  SupervisionState& state = m.supervision();
  // The operation lock is taken before the lifecycle lock, the same order stop_instance uses
  // through stop_live_instance.
  auto op = co_await state.operation_lock.lock();
  auto registration = find_instance(m, instance_id);
  if (!registration) co_return fail(std::move(registration).error());
  auto record = co_await instance_runtime_config(m, *registration);
  if (!record) co_return fail(std::move(record).error());
  {
    auto lifecycle = co_await record->lifecycle->lock();
    if (stop_first) {
      auto stopped = co_await stop_runtime_process(*record, state.timings);
      if (!stopped) co_return fail(log_runtime_error(RuntimeOperationError::system(stopped.error())));
    }
    auto launched = co_await start_runtime_process(*record, state.timings);
    if (!launched) co_return fail(log_runtime_error(std::move(launched).error()));
    (void)co_await read_runtime_process_status(*record);
  }
  // desired_running is saved only after a successful launch, with the lifecycle lock released but
  // the operation lock still held. A save failure is returned even though the process is running.
  auto saved = set_desired_running(m, instance_id, true);
  if (!saved) co_return fail(std::move(saved).error());
  co_return Result<void>{};
}

}  // namespace

Task<Result<InstanceView>> start_instance(RuntimeInstanceManager& m, const NetworkManager& network,
                                          std::string instance_id) {
  // launch_locked returns, and so releases the operation lock, before the possibly long readiness
  // wait.
  auto launched = co_await launch_locked(m, instance_id, false);
  if (!launched) co_return fail(std::move(launched).error());
  co_return co_await wait_runtime_ready(m, network, instance_id);
}

Task<Result<InstanceView>> restart_instance(RuntimeInstanceManager& m, const NetworkManager& network,
                                            std::string instance_id) {
  // Same as start, except that a running process is first stopped under the same lifecycle lock.
  auto launched = co_await launch_locked(m, instance_id, true);
  if (!launched) co_return fail(std::move(launched).error());
  co_return co_await wait_runtime_ready(m, network, instance_id);
}

Task<Result<InstanceView>> stop_instance(RuntimeInstanceManager& m, std::string instance_id) {
  SupervisionState& state = m.supervision();
  auto op = co_await state.operation_lock.lock();
  auto registration = find_instance(m, instance_id);
  if (!registration) co_return fail(std::move(registration).error());
  auto record = co_await instance_runtime_config(m, *registration);
  if (!record) co_return fail(std::move(record).error());
  auto stopped = co_await stop_live_instance(*record, state.timings);
  if (!stopped) co_return fail(log_runtime_error(std::move(stopped).error()));
  auto saved = set_desired_running(m, instance_id, false);
  if (!saved) co_return fail(std::move(saved).error());
  // The registration is read again so that the view shows the desired_running value just saved.
  auto fresh = find_instance(m, instance_id);
  if (!fresh) co_return fail(std::move(fresh).error());
  co_return co_await live_instance_view(m, *fresh, *record);
}

Task<std::optional<std::uint64_t>> runtime_launch_number(const RuntimeInstanceManager& m,
                                                         std::string instance_id) {
  // No live record, or no current child, means nothing is running, so there is no number.
  auto record = co_await find_live_record(m, instance_id);
  if (!record) co_return std::nullopt;
  auto slot = co_await record->child->lock.lock();
  if (!record->child->child) co_return std::nullopt;
  co_return record->child->launch;
}

Task<void> stop_all_instances(RuntimeInstanceManager& m) {
  SupervisionState& state = m.supervision();
  std::vector<LiveRuntimeRecord> records;
  {
    // Records are cloned under the map lock, and the lock is released before any stop begins, so
    // the stops never hold it while they wait.
    auto guard = co_await state.live_records_lock.lock();
    for (auto& [id, r] : state.live_records) records.push_back(clone_live_record(r));
  }
  std::vector<Task<Result<RuntimeProcessStatus, RuntimeOperationError>>> tasks;
  // All stops run together through when_all; each takes its own record's lifecycle lock, but the
  // operation lock is not taken.
  for (auto& r : records) tasks.push_back(stop_live_instance(r, state.timings));
  auto results = co_await when_all(std::move(tasks));
  for (auto& r : results) {
    // Only stops that returned an error are logged; the function itself always completes.
    if (r && !r->has_value()) log_line("unable to stop Runtime instance: " + r->error().display());
  }
}

// ---- readiness ----

namespace {

struct HealthWatch {
  std::atomic<int> outcome{0};  // 0 pending, 1 ready, 2 deadline passed
  std::atomic<bool> abandoned{false};
};

// Polls /health until a 2xx answer or the deadline. Runs detached; the waiting side reads the
// outcome and marks the watch abandoned when it no longer cares.
Task<void> health_watch(std::shared_ptr<HealthWatch> watch, RuntimeHttpClient client, std::string token,
                        std::uint16_t port, SupervisionTimings timings) {
  const auto deadline = std::chrono::steady_clock::now() + timings.ready_deadline;
  for (;;) {
    // abandoned is checked before each request, so the watch ends at most one request after the
    // waiting side has left.
    if (watch->abandoned) co_return;
    HttpRequest req;
    req.method = "GET";
    req.url = "http://127.0.0.1:" + std::to_string(port) + "/health";
    with_agent_token_header(req, token);
    auto reply = co_await client.send(std::move(req));
    // Transport failures and non-2xx statuses both lead to another try.
    if (reply && reply->status >= 200 && reply->status <= 299) {
      watch->outcome = 1;
      co_return;
    }
    // The deadline is checked only after a failed attempt, so at least one request is always sent,
    // even with a zero ready_deadline.
    if (std::chrono::steady_clock::now() >= deadline) {
      watch->outcome = 2;
      co_return;
    }
    co_await sleep_for(timings.health_poll);
  }
}

// Waits for a launched Runtime to become ready. A detached watch polls /health; meanwhile the
// process itself is checked at every process poll, so a Runtime that dies is noticed within one
// poll, not only when the deadline passes. Returns nothing on the first 2xx answer. Otherwise: a
// process that stopped or failed gives its own classified error (logged), a deadline passed
// gives "agent.startup.slow" (after logging that the Runtime was not ready), and an instance
// with no live record gives "agent.startup.failed".
Task<Result<void>> wait_until_healthy(RuntimeInstanceManager& m, const NetworkManager& network,
                                      const std::string& instance_id) {
  auto registration = find_instance(m, instance_id);
  if (!registration) co_return fail(std::move(registration).error());
  const SupervisionTimings timings = m.supervision().timings;
  auto watch = std::make_shared<HealthWatch>();
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, health_watch(watch, network.client(), *network.access_token(), registration->port, timings),
                 asio::detached);
  // Abandon's destructor runs on every return from this coroutine, so the detached watch stops
  // polling whether the wait succeeded or failed.
  struct Abandon {
    std::shared_ptr<HealthWatch> w;
    ~Abandon() { w->abandoned = true; }
  } abandon{watch};

  // The live record is looked up only once. A watch outcome already set takes precedence over a
  // missing record.
  auto record = co_await find_live_record(m, instance_id);
  for (;;) {
    int outcome = watch->outcome.load();
    if (outcome == 1) co_return Result<void>{};
    if (outcome == 2) {
      log_line("Runtime readiness check failed for instance " + instance_id + ": " +
               message_error("agent.network.runtimeNotReady"));
      co_return fail(message_error("agent.startup.slow"));
    }
    if (!record) co_return fail(message_error("agent.startup.failed"));
    // Example: if the process phase reads stopped or error during start-up, the stored last error
    // is returned on this poll instead of waiting for ready_deadline.
    auto status = co_await read_runtime_process_status(*record);
    if (status.phase == RuntimePhase::stopped || status.phase == RuntimePhase::error) {
      std::string failure = status.last_error.value_or(message_error("agent.startup.failed"));
      co_return fail(log_runtime_error(RuntimeOperationError::message(std::move(failure))));
    }
    co_await sleep_for(timings.process_poll);
  }
}

}  // namespace

Task<Result<InstanceView>> wait_runtime_ready(RuntimeInstanceManager& m, const NetworkManager& network,
                                              std::string instance_id) {
  auto healthy = co_await wait_until_healthy(m, network, instance_id);
  std::optional<std::string> failure;
  if (!healthy) {
    failure = std::move(healthy).error();
  } else {
    // Marking the instance ready needs its live record; with none, this step is skipped and the
    // network settings are still applied.
    if (auto record = co_await find_live_record(m, instance_id)) co_await mark_runtime_ready(*record);
    auto registration = find_instance(m, instance_id);
    if (!registration) {
      failure = std::move(registration).error();
    } else {
      NetworkConfig config = co_await current_network_config(network);
      auto applied = co_await apply_network_config_action(network, std::move(config), registration->port);
      if (!applied) {
        log_line("Unable to apply network settings to instance " + instance_id + ": " + applied.error());
        failure = message_error("agent.startup.networkNotReady");
      }
    }
  }
  // Any failure above stops the instance, which also saves desired_running as false. The stop's
  // own result is ignored, so the original failure is the one reported.
  if (failure) {
    (void)co_await stop_instance(m, instance_id);
    co_return fail(std::move(*failure));
  }

  if (auto registration = find_instance(m, instance_id)) {
    std::optional<std::string> error;
    // A synced selection is pushed to the Runtime. An unsynced one is instead learned from the
    // Runtime and stored, which marks it synced.
    if (registration->selected_files_dir_synced) {
      auto applied = co_await apply_default_download_directory(network, *registration);
      if (applied) {
        m.set_files_dir_unavailable(instance_id, false);
      } else {
        error = std::move(applied).error();
      }
    } else {
      auto queried = co_await query_runtime_directory_info(m, network, instance_id);
      if (!queried) error = std::move(queried).error();
    }
    if (error) {
      log_line("Unable to apply the files folder to instance " + instance_id + ": " + *error);
      // A failure marks the folder unavailable only when a folder was selected; with the default
      // folder it clears the mark.
      m.set_files_dir_unavailable(instance_id, registration->selected_files_dir.has_value());
    }
  }
  co_return co_await instance_view_by_id(m, instance_id);
}

Task<Result<InstanceView>> query_runtime_directory_info(RuntimeInstanceManager& m,
                                                        const NetworkManager& network,
                                                        std::string instance_id) {
  auto registration = find_instance(m, instance_id);
  if (!registration) co_return fail(std::move(registration).error());
  // A Runtime that is not running is not asked; the stored registration is returned unchanged.
  if (co_await instance_phase(m, instance_id) != RuntimePhase::running) {
    co_return co_await instance_view(m, *registration);
  }
  auto reply = co_await execute_runtime_action(network, registration->port, "getRuntimeDirectoryInfo",
                                               nlohmann::json::object(), "agent.runtime.unreachable",
                                               "agent.operation.failed");
  if (!reply) co_return fail(std::move(reply).error());
  const nlohmann::json& data = *reply;
  std::optional<std::string> candidate;
  bool unavailable = false;
  auto member = [&](const char* name) -> const nlohmann::json* {
    if (!data.is_object()) return nullptr;
    auto it = data.find(name);
    return it == data.end() ? nullptr : &*it;
  };
  // A non-empty configuredDirectory wins and alone can carry the unavailable flag. A
  // configuredDirectory string that trims to empty leaves no candidate, because the else branch is
  // then skipped.
  if (auto* configured = member("configuredDirectory"); configured && configured->is_string()) {
    std::string trimmed(trim_white_space(configured->get<std::string>()));
    if (!trimmed.empty()) {
      candidate = trimmed;
      auto* flag = member("configuredDirectoryUnavailable");
      unavailable = flag && flag->is_boolean() && flag->get<bool>();
    }
  } else if (auto* files = member("runtimeFilesDirectory"); files && files->is_string()) {
    // runtimeFilesDirectory may trim to empty; that yields an empty path, which is refused below.
    candidate = std::string(trim_white_space(files->get<std::string>()));
  }
  std::optional<fs::path> selection;
  if (candidate) {
    fs::path p = normalize_path(fs::path(*candidate));
    if (p.empty() || p.native().front() != '/') {
      log_line("Runtime returned no usable files folder for " + instance_id);
      co_return fail(message_error("agent.operation.failed"));
    }
    // A folder equal to the instance's own files_dir, ignoring case, is stored as no selection,
    // meaning the default. For example, /Data/Files against a files_dir of /data/files clears the
    // selection.
    if (!same_folder_ignoring_case(p, registration->files_dir)) selection = p;
  }
  // Without a selection, the unavailable mark is always cleared.
  if (!selection) unavailable = false;
  auto updated = update_instance_files_dir(m, instance_id, selection);
  if (!updated) co_return fail(std::move(updated).error());
  m.set_files_dir_unavailable(instance_id, unavailable);
  co_return co_await instance_view(m, *updated);
}

Task<Result<void>> apply_default_download_directory(const NetworkManager& network,
                                                    RuntimeInstanceRegistration registration) {
  nlohmann::json data = nlohmann::json::object();
  // No selection is sent as an empty string.
  data["directory"] = registration.selected_files_dir ? path_text(*registration.selected_files_dir) : std::string();
  auto reply = co_await execute_runtime_action(network, registration.port, "setDefaultDownloadDirectory",
                                               std::move(data),
                                               "agent.runtime.unreachable", "agent.operation.failed");
  if (!reply) co_return fail(std::move(reply).error());
  co_return Result<void>{};
}

}  // namespace qb
