#include "manager/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/platform.hpp"

namespace qb {

extern "C" char** environ;

namespace {

const char* signal_name(int sig) {
  switch (sig) {
    case SIGHUP: return "SIGHUP";
    case SIGINT: return "SIGINT";
    case SIGQUIT: return "SIGQUIT";
    case SIGILL: return "SIGILL";
    case SIGTRAP: return "SIGTRAP";
    case SIGABRT: return "SIGABRT";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGKILL: return "SIGKILL";
    case SIGUSR1: return "SIGUSR1";
    case SIGSEGV: return "SIGSEGV";
    case SIGUSR2: return "SIGUSR2";
    case SIGPIPE: return "SIGPIPE";
    case SIGALRM: return "SIGALRM";
    case SIGTERM: return "SIGTERM";
    case SIGCHLD: return "SIGCHLD";
    case SIGCONT: return "SIGCONT";
    case SIGSTOP: return "SIGSTOP";
    case SIGTSTP: return "SIGTSTP";
    case SIGTTIN: return "SIGTTIN";
    case SIGTTOU: return "SIGTTOU";
    case SIGURG: return "SIGURG";
    case SIGXCPU: return "SIGXCPU";
    case SIGXFSZ: return "SIGXFSZ";
    case SIGVTALRM: return "SIGVTALRM";
    case SIGPROF: return "SIGPROF";
    case SIGWINCH: return "SIGWINCH";
    case SIGIO: return "SIGIO";
    case SIGSYS: return "SIGSYS";
    default: return nullptr;
  }
}

// What the child reports through its report pipe when it cannot run the program.
constexpr int kStageWorkingDir = 1;
constexpr int kStageExec = 2;

void close_fd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// A write to a pipe whose reader has gone must come back as EPIPE, not end the agent.
void ignore_sigpipe_once() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

}  // namespace

Result<std::filesystem::path, SysError> find_program(const std::filesystem::path& program) {
  const std::string& name = program.native();
  if (name.empty()) return fail(SysError{ENOENT});
  if (name.find('/') != std::string::npos) return program;
  // The search list a shell uses: PATH, or the system's default list when PATH is unset.
  std::string search;
  if (const char* path = std::getenv("PATH")) {
    search = path;
  } else {
    std::size_t n = ::confstr(_CS_PATH, nullptr, 0);
    if (n > 0) {
      search.resize(n);
      ::confstr(_CS_PATH, search.data(), n);
      search.resize(n - 1);
    }
    if (search.empty()) search = "/usr/bin:/bin";
  }
  // Like execvp: the first entry holding an executable regular file wins; when some entry held
  // the name but it could not be run, that is the error, otherwise the name was not found. An
  // empty entry stands for the current folder.
  bool denied = false;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = search.find(':', start);
    std::string dir = search.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::filesystem::path candidate = (dir.empty() ? std::filesystem::path(".") : std::filesystem::path(dir)) / name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0) {
      if (S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
        // The child changes its working folder before exec, so a relative entry is fixed
        // against the agent's folder here, where the shell would have looked.
        if (candidate.is_relative()) {
          std::error_code ec;
          std::filesystem::path cwd = std::filesystem::current_path(ec);
          if (ec) return fail(SysError::from(ec));
          candidate = cwd / candidate;
        }
        return candidate;
      }
      denied = true;
    } else if (errno == EACCES) {
      denied = true;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return fail(SysError{denied ? EACCES : ENOENT});
}

bool ExitStatus::exited_with_code() const { return WIFEXITED(raw); }

std::string ExitStatus::text() const {
  if (WIFEXITED(raw)) return "exit status: " + std::to_string(WEXITSTATUS(raw));
  if (WIFSIGNALED(raw)) {
    int sig = WTERMSIG(raw);
    std::string out = "signal: " + std::to_string(sig);
    if (const char* name = signal_name(sig)) out += std::string(" (") + name + ")";
    if (WCOREDUMP(raw)) out += " (core dumped)";
    return out;
  }
  return "unknown wait status " + std::to_string(raw);
}

Result<ChildProcess, SysError> ChildProcess::spawn(const ChildCommand& cmd) {
  ignore_sigpipe_once();
  // Everything the child needs is prepared before fork: after fork only async-signal-safe calls.
  std::vector<std::string> env_store;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    std::string_view name = kv.substr(0, kv.find('='));
    bool replaced = false;
    for (auto& [k, v] : cmd.env) {
      if (k == name) {
        replaced = true;
        break;
      }
    }
    if (!replaced) env_store.emplace_back(kv);
  }
  for (auto& [k, v] : cmd.env) env_store.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_store) envp.push_back(s.data());
  envp.push_back(nullptr);

  auto found = find_program(cmd.program);
  if (!found) return fail(found.error());
  std::string program = found->string();
  std::vector<std::string> arg_store;
  arg_store.push_back(program);
  for (auto& a : cmd.args) arg_store.push_back(a);
  std::vector<char*> argv;
  for (auto& s : arg_store) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::string cwd = cmd.working_dir.string();

  int in_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1}, exec_pipe[2] = {-1, -1};
  auto cleanup = [&] {
    for (int* p : {in_pipe, err_pipe, exec_pipe}) {
      close_fd(p[0]);
      close_fd(p[1]);
    }
  };
  // Close-on-exec everywhere: a pipe end leaking into another Runtime would keep this one's
  // standard input open after the agent closed it.
  if (platform::open_pipe_cloexec(in_pipe) != 0 || platform::open_pipe_cloexec(err_pipe) != 0 ||
      platform::open_pipe_cloexec(exec_pipe) != 0) {
    SysError e = SysError::last();
    cleanup();
    return fail(e);
  }
  int devnull = -1;
  if (!cmd.inherit_stdout) {
    devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (devnull < 0) {
      SysError e = SysError::last();
      cleanup();
      return fail(e);
    }
  }

  const int fd_limit = platform::descriptor_limit();

  pid_t pid = ::fork();
  if (pid < 0) {
    SysError e = SysError::last();
    cleanup();
    close_fd(devnull);
    return fail(e);
  }
  if (pid == 0) {
    // Child. It leads a process group of its own, so a terminal's Ctrl-C or hang-up reaches only
    // the agent, which then stops its Runtimes the orderly way; and so that a kill reaches
    // whatever the Runtime started in turn.
    ::setpgid(0, 0);
    ::dup2(in_pipe[0], 0);
    if (devnull >= 0) ::dup2(devnull, 1);
    ::dup2(err_pipe[1], 2);
    int report = exec_pipe[1];
    // Leave only the three standard streams and the exec report pipe (close-on-exec) open.
    if (report != 3) {
      platform::dup_cloexec_in_child(report, 3);
      report = 3;
    }
    platform::close_descriptors_from_in_child(4, fd_limit);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) {
      int report_words[2] = {kStageWorkingDir, errno};
      (void)!::write(report, report_words, sizeof report_words);
      ::_exit(127);
    }
    ::execve(program.c_str(), argv.data(), envp.data());
    int report_words[2] = {kStageExec, errno};
    (void)!::write(report, report_words, sizeof report_words);
    ::_exit(127);
  }
  // Parent. Setting the group here as well closes the race with a kill sent before the child
  // got to its own call; once the child has run exec the call fails harmlessly.
  ::setpgid(pid, pid);
  close_fd(in_pipe[0]);
  close_fd(err_pipe[1]);
  close_fd(exec_pipe[1]);
  close_fd(devnull);
  // The report pipe closes without data when exec succeeded; otherwise it says which step
  // failed and why.
  int report_words[2] = {0, 0};
  ssize_t n;
  do {
    n = ::read(exec_pipe[0], report_words, sizeof report_words);
  } while (n < 0 && errno == EINTR);
  close_fd(exec_pipe[0]);
  if (n == sizeof report_words) {
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {}
    close_fd(in_pipe[1]);
    close_fd(err_pipe[0]);
    SysError err{report_words[1]};
    if (report_words[0] == kStageWorkingDir)
      return fail(SysError::with_text(err.code, "Runtime working folder " + cwd + " cannot be entered: " + err.text()));
    return fail(err);
  }
  ChildProcess c;
  c.pid_ = pid;
  c.stdin_fd_ = in_pipe[1];
  c.stderr_fd_ = err_pipe[0];
  return c;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
  if (this != &o) {
    this->~ChildProcess();
    pid_ = std::exchange(o.pid_, -1);
    stdin_fd_ = std::exchange(o.stdin_fd_, -1);
    stderr_fd_ = std::exchange(o.stderr_fd_, -1);
    status_ = std::exchange(o.status_, std::nullopt);
  }
  return *this;
}

namespace {

// Until the leader is reaped its process id names its group, which nobody else can take over,
// so signalling the group is safe; a group that is gone (ESRCH) leaves the leader to signal.
int kill_group(pid_t pid) {
  if (::kill(-pid, SIGKILL) == 0) return 0;
  return ::kill(pid, SIGKILL);
}

}  // namespace

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !status_) {
    kill_group(pid_);
    int st;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {}
  }
  pid_ = -1;
  status_.reset();
  close_fd(stdin_fd_);
  close_fd(stderr_fd_);
}

std::optional<pid_t> ChildProcess::id() const {
  if (pid_ > 0 && !status_) return pid_;
  return std::nullopt;
}

Result<std::optional<ExitStatus>, SysError> ChildProcess::try_wait() {
  if (status_) return std::optional<ExitStatus>(status_);
  if (pid_ <= 0) return fail(SysError{ECHILD});
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &st, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return fail(SysError::last());
  if (r == 0) return std::optional<ExitStatus>();
  status_ = ExitStatus{st};
  return std::optional<ExitStatus>(status_);
}

Result<void, SysError> ChildProcess::kill() {
  if (status_ || pid_ <= 0) return {};
  if (kill_group(pid_) != 0 && errno != ESRCH) return fail(SysError::last());
  return {};
}

Result<ExitStatus, SysError> ChildProcess::wait_blocking() {
  if (status_) return *status_;
  if (pid_ <= 0) return fail(SysError{ECHILD});
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &st, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return fail(SysError::last());
  status_ = ExitStatus{st};
  return *status_;
}

Result<void, SysError> ChildProcess::write_stdin(std::string_view bytes) {
  if (stdin_fd_ < 0) return fail(SysError{EBADF});
  while (!bytes.empty()) {
    ssize_t n = ::write(stdin_fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(SysError::last());
    }
    bytes.remove_prefix(size_t(n));
  }
  return {};
}

void ChildProcess::close_stdin() { close_fd(stdin_fd_); }

}  // namespace qb
