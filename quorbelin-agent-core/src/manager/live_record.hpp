// The live record of one instance: its launch settings and five shared slots (the child
// process, the lifecycle lock, the phase, the last error and the tail of its error output).
// Copies of a record share the slots, so the map entry, a running start operation, the exit
// watcher and the error-output reader all see one state.
//
// Lock order, from outside in: the manager's operation lock, the live-record map, a record's
// lifecycle lock, its child slot, then its tail, last-error and phase slots. The last three
// are only ever held around a single read or write and never across a wait, so they are plain
// mutexes; the child slot and the lifecycle lock are held across waits and are AsyncMutexes.
//
// This header also holds what is done with the error output of a Runtime: the bounded tail,
// the reader that fills it, the wording of an exit, and the table that turns well-known error
// texts into message keys.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/async.hpp"
#include "manager/child_process.hpp"
#include "manager/runtime_instance_manager.hpp"

namespace qb {

enum class RuntimePhase : std::uint8_t { stopped = 0, starting = 1, running = 2, stopping = 3, updating = 4, error = 5 };

// "stopped", "starting", "running", "stopping", "updating", "error".
std::string_view phase_name(RuntimePhase p);

// The latest lines of a Runtime's error output, oldest first, bounded in lines and bytes.
struct ErrorOutputTail {
  static constexpr std::size_t kMaxLines = 160;
  static constexpr std::uint64_t kMaxBytes = 65536;
  std::deque<std::string> lines;
  std::uint64_t bytes = 0;

  // Trims the line; stores it when something remains, then drops the oldest lines until both
  // bounds hold again (a line longer than the byte bound therefore empties the tail).
  void push(std::string_view line);
  void clear() {
    lines.clear();
    bytes = 0;
  }
};

// A value shared between copies of a record and guarded by its own short-held lock.
template <class T>
class SharedSlot {
 public:
  explicit SharedSlot(T v = T()) : value_(std::move(v)) {}
  T get() const {
    std::lock_guard g(mu_);
    return value_;
  }
  void set(T v) {
    std::lock_guard g(mu_);
    value_ = std::move(v);
  }
  template <class F>
  auto with(F&& f) {
    std::lock_guard g(mu_);
    return f(value_);
  }

 private:
  mutable std::mutex mu_;
  T value_;
};

// Set by the error-output reader of one process when its pipe has ended.
using OutputDone = std::shared_ptr<std::atomic<bool>>;

// The child slot: the process started last, until its end is observed or it is stopped.
struct ChildSlot {
  AsyncMutex lock;
  // The fields below are touched only while `lock` is held.
  std::optional<ChildProcess> child;
  OutputDone output_done;  // the reader of that child's error output
  // The patch bundle that child was handed at its launch (none without a patch): the prunes keep
  // it while the child is held here, whatever the patch record names by then.
  std::optional<std::filesystem::path> patch_bundle;
  // Counts launches and stops. An unclean exit is recorded only after the error-output reader
  // is through, which may take a moment, and without holding this slot meanwhile; a launch or a
  // stop that came in between has the last word, so the recording checks this count first.
  std::uint64_t generation = 0;
  // The child passed its readiness check: its end is no longer a failed start.
  bool ready = false;
  // Which launch made `child`: a number no other launch of any instance gets during the agent's
  // run. Whoever keeps something that belongs to one process (a Runtime window's session)
  // compares it to learn whether the process it held on to is still the one running.
  std::uint64_t launch = 0;
};

using PhaseSlot = std::shared_ptr<SharedSlot<RuntimePhase>>;
using LastErrorSlot = std::shared_ptr<SharedSlot<std::optional<std::string>>>;
using TailSlot = std::shared_ptr<SharedSlot<ErrorOutputTail>>;

struct LiveRuntimeRecord {
  std::filesystem::path agent_data_dir;
  std::filesystem::path runtime_root;
  RuntimeLaunchSettings settings;
  std::shared_ptr<ChildSlot> child;
  std::shared_ptr<AsyncMutex> lifecycle;
  PhaseSlot phase;
  LastErrorSlot last_error;
  TailSlot tail;
};

// A record with an empty child slot, a free lifecycle lock, phase stopped, no last error and an
// empty tail.
LiveRuntimeRecord new_live_record(std::filesystem::path agent_data_dir,
                                  std::filesystem::path runtime_root, RuntimeLaunchSettings settings);
// A copy sharing the five slots.
inline LiveRuntimeRecord clone_live_record(const LiveRuntimeRecord& r) { return r; }

struct RuntimeProcessStatus {
  RuntimePhase phase = RuntimePhase::stopped;
  std::optional<std::string> last_error;
};

// The lines joined by single line feeds (no final one); "" for an empty tail.
std::string collect_stderr_tail(const ErrorOutputTail& tail);
// "[Quorbelin] Runtime instance <id> on port <port> exited during startup: <status>", then, when
// the tail is not blank, "[Quorbelin] captured Runtime stderr:\n<tail>".
void log_startup_exit(std::string_view instance_id, std::uint16_t port, const ExitStatus& status,
                      std::string_view tail);
// The message string of the first matching group of well-known error texts, else
// agent.startup.failed.
std::string classify_startup_failure(std::string_view tail);
// The last error for an unclean end of a Runtime: classify_startup_failure, except where that
// would say nothing true. A Runtime that ended by itself (an exit code) after printing a Java
// stack trace gives agent.runtime.crashed with the error line as `name`; one that ended after
// it had become ready, without such a cause, gives agent.runtime.exited rather than a failed
// start.
std::string classify_runtime_exit(std::string_view tail, const ExitStatus& status, bool was_ready);
// The error line of the last Java stack trace in the text (the deepest "Caused by:" when there
// is one), without its "Exception in thread ..." lead-in and cut to 300 bytes; none when the
// text holds no stack frame.
std::optional<std::string> stack_trace_cause(std::string_view tail);

// Reads the Runtime's error output line by line into the tail until the pipe ends; echoes each
// line to the agent's standard error in development mode. Takes ownership of fd. Sets `done`
// (when given) once the pipe has ended, so that an exit is classified on all of the output.
Task<void> pump_runtime_output(int fd, TailSlot tail, bool development, OutputDone done = nullptr);

// Checks every `period` whether the watched process has ended and records an unclean end as the
// last error (classified from the tail) with phase error; a clean end gives phase stopped. Ends
// when the slot no longer holds the watched process.
Task<void> watch_startup_exit(std::string instance_id, std::uint16_t port, pid_t pid,
                              std::shared_ptr<ChildSlot> child, PhaseSlot phase,
                              LastErrorSlot last_error, TailSlot tail,
                              std::chrono::steady_clock::duration period);

// The record's phase after a non-blocking check whether its process has ended (recording the
// end as the watcher would), with a copy of its last error. Never fails. The read that observes
// an unclean end waits for the error-output reader before it classifies, but without holding
// the child slot, so other reads, launches and stops go on meanwhile.
Task<RuntimeProcessStatus> read_runtime_process_status(const LiveRuntimeRecord& record);

// Notes that the record's current process passed its readiness check.
Task<void> mark_runtime_ready(const LiveRuntimeRecord& record);

}  // namespace qb
