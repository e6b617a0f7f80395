#include "manager/live_record.hpp"

#include <unistd.h>

#include <limits>

#include "common/log.hpp"
#include "common/message.hpp"
#include "common/text.hpp"

namespace qb {

std::string_view phase_name(RuntimePhase p) {
  switch (p) {
    case RuntimePhase::stopped: return "stopped";
    case RuntimePhase::starting: return "starting";
    case RuntimePhase::running: return "running";
    case RuntimePhase::stopping: return "stopping";
    case RuntimePhase::updating: return "updating";
    case RuntimePhase::error: return "error";
  }
  return "error";
}

void ErrorOutputTail::push(std::string_view line) {
  std::string_view t = trim_white_space(line);
  if (t.empty()) return;
  lines.emplace_back(t);
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  bytes = (max - bytes < t.size()) ? max : bytes + t.size();
  while (!lines.empty() && (lines.size() > kMaxLines || bytes > kMaxBytes)) {
    std::uint64_t n = lines.front().size();
    bytes = n > bytes ? 0 : bytes - n;
    lines.pop_front();
  }
}

LiveRuntimeRecord new_live_record(std::filesystem::path agent_data_dir,
                                  std::filesystem::path runtime_root, RuntimeLaunchSettings settings) {
  LiveRuntimeRecord r;
  r.agent_data_dir = std::move(agent_data_dir);
  r.runtime_root = std::move(runtime_root);
  r.settings = std::move(settings);
  r.child = std::make_shared<ChildSlot>();
  r.lifecycle = std::make_shared<AsyncMutex>();
  r.phase = std::make_shared<SharedSlot<RuntimePhase>>(RuntimePhase::stopped);
  r.last_error = std::make_shared<SharedSlot<std::optional<std::string>>>();
  r.tail = std::make_shared<SharedSlot<ErrorOutputTail>>();
  return r;
}

std::string collect_stderr_tail(const ErrorOutputTail& tail) {
  std::string out;
  for (std::size_t i = 0; i < tail.lines.size(); ++i) {
    if (i) out.push_back('\n');
    out += tail.lines[i];
  }
  return out;
}

void log_startup_exit(std::string_view instance_id, std::uint16_t port, const ExitStatus& status,
                      std::string_view tail) {
  log_line("Runtime instance " + std::string(instance_id) + " on port " + std::to_string(port) +
           " exited during startup: " + status.text());
  if (!trim_white_space(tail).empty()) {
    log_line("captured Runtime stderr:\n" + std::string(tail));
  }
}

namespace {

// Lower-cases for matching against the table below. Its entries are ASCII or CJK, so the only
// non-ASCII letter whose lower case can complete an entry is the Kelvin sign (U+212A -> "k");
// every other non-ASCII character is kept as it is.
std::string lower_for_matching(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x84 &&
        static_cast<unsigned char>(s[i + 2]) == 0xAA) {
      out.push_back('k');
      i += 2;
      continue;
    }
    out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : static_cast<char>(c));
  }
  return out;
}

struct FailureGroup {
  std::string_view key;
  std::initializer_list<std::string_view> any_of;
  bool native_pair;  // also matches "unable to load" together with "native"
};

const FailureGroup kFailureGroups[] = {
    {"agent.startup.alreadyRunning", {"address already in use", "bindexception", "地址已在使用"}, false},
    {"agent.startup.filesBroken",
     {"unsatisfiedlinkerror", "noclassdeffounderror", "classnotfoundexception", "wrong architecture",
      "bad cpu type"},
     true},
    {"agent.startup.lowMemory", {"outofmemoryerror", "cannot allocate memory", "native memory allocation"}, false},
    {"agent.startup.dataUnreadable",
     {"sqlite", "sqlcipher", "database", "file is not a database", "database is locked"}, false},
    {"agent.startup.folderInaccessible",
     {"accessdeniedexception", "permission denied", "access is denied", "read-only file system"}, false},
};

}  // namespace

std::string classify_startup_failure(std::string_view tail) {
  std::string text = lower_for_matching(tail);
  auto has = [&](std::string_view needle) { return text.find(needle) != std::string::npos; };
  for (const auto& g : kFailureGroups) {
    bool hit = false;
    for (auto e : g.any_of) hit = hit || has(e);
    if (g.native_pair && has("unable to load") && has("native")) hit = true;
    if (hit) return message_error(g.key);
  }
  return message_error("agent.startup.failed");
}

Task<void> pump_runtime_output(int fd, TailSlot tail, bool development, OutputDone done) {
  asio::posix::stream_descriptor pipe(co_await asio::this_coro::executor, fd);
  std::string pending;  // bytes read but not yet split into lines
  std::array<char, 8192> buf;
  bool at_end = false;
  while (!at_end) {
    std::error_code ec;
    std::size_t n = co_await pipe.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      at_end = true;  // end of stream or a failed read: the rest is handled as the last line
      if (ec != asio::error::eof) pending.clear();
    } else {
      pending.append(buf.data(), n);
    }
    std::size_t start = 0;
    for (;;) {
      std::size_t nl = pending.find('\n', start);
      if (nl == std::string::npos) {
        if (at_end && start < pending.size()) nl = pending.size();
        else break;
      }
      std::string line = utf8_lossy(std::string_view(pending).substr(start, nl - start));
      while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
      if (development) log_raw_line(line);
      tail->with([&](ErrorOutputTail& t) { t.push(line); });
      start = nl + 1;
      if (start > pending.size()) start = pending.size();
    }
    pending.erase(0, start);
  }
  if (done) done->store(true);
}

namespace {

// A process that has just ended may still have error output in its pipe that the reader has
// not taken yet; classifying before the reader is through would miss the very lines that name
// the failure. Wait for the reader to reach the end of the pipe, but not for ever: a process
// the Runtime left behind may keep the pipe open.
Task<void> drain_output(const OutputDone& done) {
  if (!done) co_return;
  constexpr auto kStep = std::chrono::milliseconds(5);
  constexpr int kMaxSteps = 400;  // two seconds
  for (int i = 0; i < kMaxSteps && !done->load(); ++i) co_await sleep_for(kStep);
}

// Records the observed end of a process: clean ends give phase stopped; others log the exit,
// classify the tail into the last error and give phase error.
Task<void> record_exit(std::string instance_id, std::uint16_t port, ExitStatus status, PhaseSlot phase,
                       LastErrorSlot last_error, TailSlot tail, OutputDone done) {
  if (status.success()) {
    phase->set(RuntimePhase::stopped);
    co_return;
  }
  co_await drain_output(done);
  std::string joined = tail->with([](ErrorOutputTail& t) { return collect_stderr_tail(t); });
  log_startup_exit(instance_id, port, status, joined);
  last_error->set(classify_startup_failure(joined));
  phase->set(RuntimePhase::error);
}

}  // namespace

Task<void> watch_startup_exit(std::string instance_id, std::uint16_t port, pid_t pid,
                              std::shared_ptr<ChildSlot> child, PhaseSlot phase,
                              LastErrorSlot last_error, TailSlot tail,
                              std::chrono::steady_clock::duration period) {
  for (;;) {
    co_await sleep_for(period);
    auto guard = co_await child->lock.lock();
    if (!child->child || child->child->id() != std::optional<pid_t>(pid)) co_return;
    auto r = child->child->try_wait();
    if (!r) {
      log_line("unable to read Runtime process status for " + instance_id + ": " + r.error().text());
      last_error->set(message_error("agent.operation.failed"));
      continue;
    }
    if (!r.value()) continue;
    ExitStatus status = *r.value();
    child->child.reset();
    OutputDone done = std::exchange(child->output_done, nullptr);
    guard.unlock();
    co_await record_exit(instance_id, port, status, phase, last_error, tail, done);
    co_return;
  }
}

Task<RuntimeProcessStatus> read_runtime_process_status(const LiveRuntimeRecord& record) {
  {
    auto guard = co_await record.child->lock.lock();
    if (record.child->child) {
      auto r = record.child->child->try_wait();
      if (!r) {
        log_line("unable to read Runtime process status for " + record.settings.instance_id + ": " +
                 r.error().text());
        record.last_error->set(message_error("agent.operation.failed"));
        record.phase->set(RuntimePhase::error);
      } else if (r.value()) {
        ExitStatus status = *r.value();
        record.child->child.reset();
        OutputDone done = std::exchange(record.child->output_done, nullptr);
        co_await record_exit(record.settings.instance_id, record.settings.port, status, record.phase,
                             record.last_error, record.tail, done);
      }
    }
  }
  co_return RuntimeProcessStatus{record.phase->get(), record.last_error->get()};
}

}  // namespace qb
