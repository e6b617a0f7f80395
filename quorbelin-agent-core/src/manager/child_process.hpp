// One Runtime child process as the agent holds it: the process id, the agent's end of the
// child's standard-input pipe, the read end of its standard-error pipe until someone takes it,
// and the exit status once collected.
//
// The object owns the process: destroying it while the process still runs kills the process
// with SIGKILL and reaps it ("kill on drop"), so a child can never outlive the record that
// supervises it. Closing standard input (close_stdin) is how the agent asks a Runtime to end.
//
// Each child leads a process group of its own. A terminal's Ctrl-C or hang-up is sent to the
// terminal's foreground group, which is the agent's: the Runtimes do not get it, and the agent
// stops them the orderly way (closing their standard input) before it exits. A kill goes to the
// child's whole group, so processes the Runtime started do not stay behind.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "common/sys_error.hpp"

namespace qb {

// A raw wait status as waitpid reports it.
struct ExitStatus {
  int raw = 0;
  bool success() const { return raw == 0; }
  // Ended by exit() with a code of its own, as opposed to a signal.
  bool exited_with_code() const;
  // "exit status: 3", "signal: 9 (SIGKILL)", "signal: 6 (SIGABRT) (core dumped)".
  std::string text() const;
};

struct ChildCommand {
  std::filesystem::path program;
  std::vector<std::string> args;
  std::filesystem::path working_dir;  // empty: the agent's own
  // Added on top of the agent's environment, replacing variables of the same name, in order.
  std::vector<std::pair<std::string, std::string>> env;
  bool inherit_stdout = false;  // else the null device
};

// The program to run for `program`: a name without a slash is looked up in PATH as a shell
// would (the first executable regular file; "permission denied" when the name was found only
// where it cannot be run, "not found" otherwise); a path is returned unchanged.
[[nodiscard]] Result<std::filesystem::path, SysError> find_program(const std::filesystem::path& program);

class ChildProcess {
 public:
  // Starts the program (found with find_program) with a piped standard input and standard
  // error, in a process group of its own. Errors of exec (a missing or non-executable program)
  // are reported here, not as an exit of the child. A working folder that cannot be entered
  // gives an error whose text names the folder; an error of the program itself has no text of
  // its own (SysError::custom is empty).
  [[nodiscard]] static Result<ChildProcess, SysError> spawn(const ChildCommand& cmd);

  ChildProcess() = default;
  ChildProcess(ChildProcess&& o) noexcept { *this = std::move(o); }
  ChildProcess& operator=(ChildProcess&& o) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();  // kill on drop

  // The process id while the process has not been reaped; none afterwards.
  std::optional<pid_t> id() const;
  // Asks without waiting whether the process has ended; collects the status when it has.
  [[nodiscard]] Result<std::optional<ExitStatus>, SysError> try_wait();
  // Sends SIGKILL to the process's group unless the process has already been reaped.
  [[nodiscard]] Result<void, SysError> kill();
  // Blocks until the process ends; use from the blocking pool only.
  [[nodiscard]] Result<ExitStatus, SysError> wait_blocking();

  // Writes all bytes to the child's standard input (blocking; a pipe takes a short line at once).
  [[nodiscard]] Result<void, SysError> write_stdin(std::string_view bytes);
  bool has_stdin() const { return stdin_fd_ >= 0; }
  void close_stdin();
  // Hands over the read end of the standard-error pipe; -1 when already taken.
  int take_stderr() { return std::exchange(stderr_fd_, -1); }

 private:
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stderr_fd_ = -1;
  std::optional<ExitStatus> status_;
};

}  // namespace qb
