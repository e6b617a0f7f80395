#include "network/proxy_detection.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <utility>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include "common/platform.hpp"
#include "common/text.hpp"
#include "network/own_strand.hpp"

extern char** environ;

namespace qb {

namespace {

// Completion token that hands errors back as values instead of throwing them.
constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

using Clock = std::chrono::steady_clock;

// Reads a pipe to its end. `ok` stays false when reading fails or is cancelled.
Task<void> read_to_end(asio::posix::stream_descriptor& pipe, std::string& sink, bool& ok) {
  char buf[4096];
  for (;;) {
    auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buf),
                                                 kAsTuple);
    sink.append(buf, n);
    if (ec == asio::error::eof) {
      ok = true;
      co_return;
    }
    if (ec) co_return;
  }
}

// Waits for the child's exit without blocking a thread: on its process descriptor when the
// system has them, else by looking every few milliseconds. Collects the exit status.
Task<void> wait_exit(std::optional<asio::posix::stream_descriptor>& pidfd, pid_t pid, int& status,
                     bool& exited) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid) {
      status = st;
      exited = true;
      co_return;
    }
    if (r < 0 && errno != EINTR) co_return;  // not our child any more: nothing to wait for
    std::error_code ec;
    if (pidfd) {
      std::tie(ec) = co_await pidfd->async_wait(asio::posix::descriptor_base::wait_read,
                                                kAsTuple);
    } else {
      asio::steady_timer tick(executor, std::chrono::milliseconds(20));
      std::tie(ec) = co_await tick.async_wait(kAsTuple);
    }
    if (ec == asio::error::operation_aborted) co_return;
  }
}

// A tool still running at the deadline is not killed, but its exit is collected later so that
// it does not stay behind as a zombie for the rest of the agent's life.
Task<void> reap_later(std::optional<asio::posix::stream_descriptor> pidfd, pid_t pid) {
  int status = 0;
  bool exited = false;
  co_await wait_exit(pidfd, pid, status, exited);
}

Task<void> wait_all(asio::posix::stream_descriptor& out, std::string& out_text, bool& out_ok,
                    asio::posix::stream_descriptor& err, std::string& err_text, bool& err_ok,
                    std::optional<asio::posix::stream_descriptor>& pidfd, pid_t pid, int& status,
                    bool& exited) {
  using namespace asio::experimental::awaitable_operators;
  auto out_done = read_to_end(out, out_text, out_ok);
  auto err_done = read_to_end(err, err_text, err_ok);
  auto exit_done = wait_exit(pidfd, pid, status, exited);
  co_await (std::move(out_done) && std::move(err_done) && std::move(exit_done));
}

struct Pipe {
  int read = -1, write = -1;
  ~Pipe() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
  bool open() {
    int fds[2];
    if (platform::open_pipe_cloexec(fds) != 0) return false;
    read = fds[0];
    write = fds[1];
    return true;
  }
};

}  // namespace

namespace {
Task<std::optional<std::string>> run_tool_on_strand(std::string tool, std::vector<std::string> args,
                                                    Clock::duration deadline);
}  // namespace

Task<std::optional<std::string>> run_captured_tool(std::string tool, std::vector<std::string> args,
                                                   Clock::duration deadline) {
  auto task = run_tool_on_strand(std::move(tool), std::move(args), deadline);
  co_return co_await on_own_strand(std::move(task));
}

namespace {
Task<std::optional<std::string>> run_tool_on_strand(std::string tool, std::vector<std::string> args,
                                                    Clock::duration deadline) {
  Pipe out, err;
  if (!out.open() || !err.open()) co_return std::nullopt;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.write, 1);
  posix_spawn_file_actions_adddup2(&actions, err.write, 2);
  std::vector<char*> argv;
  argv.push_back(tool.data());
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int spawn_error = ::posix_spawn(&pid, tool.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawn_error != 0) co_return std::nullopt;
  const auto until = Clock::now() + deadline;

  ::close(std::exchange(out.write, -1));
  ::close(std::exchange(err.write, -1));

  auto executor = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor out_pipe(executor, std::exchange(out.read, -1));
  asio::posix::stream_descriptor err_pipe(executor, std::exchange(err.read, -1));
  std::optional<asio::posix::stream_descriptor> pidfd;
  int fd = platform::open_process_exit_descriptor(pid);
  if (fd >= 0) pidfd.emplace(executor, fd);

  std::string out_text, err_text;
  bool out_ok = false, err_ok = false, exited = false;
  int status = 0;
  asio::steady_timer timer(executor, until);
  using namespace asio::experimental::awaitable_operators;
  bool finished = false;
  try {
    // Named awaitables rather than temporaries inside the co_await: GCC 12 destroys temporary
    // arguments of calls in a co_await expression twice.
    auto work = wait_all(out_pipe, out_text, out_ok, err_pipe, err_text, err_ok, pidfd, pid,
                         status, exited);
    auto expiry = timer.async_wait(asio::use_awaitable);
    auto first = co_await (std::move(work) || std::move(expiry));
    finished = first.index() == 0;
  } catch (const std::exception&) {
    finished = false;
  }
  if (!exited) asio::co_spawn(executor, reap_later(std::move(pidfd), pid), asio::detached);
  if (!finished || !out_ok || !err_ok || !exited) co_return std::nullopt;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) co_return std::nullopt;
  co_return out_text;
}
}  // namespace

Task<std::vector<ProxyCandidate>> collect_system_proxy_candidates(
    const ProxyDetectionOptions& options) {
  auto output =
      co_await run_captured_tool(options.system_tool, options.system_tool_args, options.system_deadline);
  if (!output) co_return std::vector<ProxyCandidate>{};
  // Invalid UTF-8 becomes U+FFFD; no key or number the parser looks for can contain it.
  co_return system_candidates_from_output(utf8_lossy(*output));
}

Task<std::vector<ProxyCandidate>> probe_proxy_candidates(std::vector<ProxyCandidate> candidates,
                                                         Clock::duration budget) {
  std::vector<ProxyCandidate> results;
  if (candidates.empty()) co_return results;

  auto executor = co_await asio::this_coro::executor;
  // The probes share one strand: it lets this detection cancel them safely if it is abandoned,
  // and their work between waits is tiny.
  auto strand = asio::make_strand(executor);
  using Channel =
      asio::experimental::concurrent_channel<void(std::error_code, std::optional<ProxyCandidate>)>;
  auto channel = std::make_shared<Channel>(executor, candidates.size());
  using Signals = std::vector<std::unique_ptr<asio::cancellation_signal>>;
  auto signals = std::make_shared<Signals>();
  for (size_t i = 0; i < candidates.size(); ++i)
    signals->push_back(std::make_unique<asio::cancellation_signal>());

  struct CancelUnlessDone {
    std::shared_ptr<Signals> signals;
    asio::strand<asio::any_io_executor> strand;
    bool done = false;
    ~CancelUnlessDone() {
      if (done) return;
      asio::dispatch(strand, [s = signals] {
        for (auto& sig : *s) sig->emit(asio::cancellation_type::all);
      });
    }
  } guard{signals, strand};

  const size_t count = candidates.size();
  for (size_t i = 0; i < count; ++i) {
    asio::co_spawn(strand, probe_socks5_candidate(std::move(candidates[i]), budget),
                   asio::bind_cancellation_slot(
                       (*signals)[i]->slot(),
                       [channel, signals, strand](std::exception_ptr e,
                                                  std::optional<ProxyCandidate> r) {
                         channel->try_send(std::error_code{}, e ? std::nullopt : std::move(r));
                         // The probe's own bookkeeping lives in its signal's slot until the
                         // probe has fully unwound, which is after this handler returns; the
                         // signals are therefore released only from a later handler.
                         asio::post(strand, [signals] {});
                       }));
  }
  for (size_t received = 0; received < count; ++received) {
    auto [ec, result] = co_await channel->async_receive(kAsTuple);
    if (ec) co_return results;  // abandoned: the guard cancels the probes still running
    if (result) results.push_back(std::move(*result));
  }
  guard.done = true;
  sort_probe_results(results);
  co_return results;
}

Task<std::vector<ProxyCandidate>> detect_proxy_candidates(ProxyDetectionOptions options) {
  auto environment = options.env ? collect_env_proxy_candidates(options.env)
                                 : collect_env_proxy_candidates();
  auto system = co_await collect_system_proxy_candidates(options);
  auto common = common_port_candidates(options.common_ports);
  auto candidates =
      merge_proxy_candidates(std::move(environment), std::move(system), std::move(common));
  co_return co_await probe_proxy_candidates(std::move(candidates), options.probe_budget);
}

Task<std::string> detect_network_proxy(ProxyDetectionOptions options) {
  auto found = co_await detect_proxy_candidates(std::move(options));
  co_return serialize_proxy_detection(found);
}

Task<std::string> detect_network_proxy() { return detect_network_proxy(ProxyDetectionOptions{}); }

}  // namespace qb
