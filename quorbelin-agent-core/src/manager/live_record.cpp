#include "manager/live_record.hpp"

#include <unistd.h>

#include <limits>
#include <vector>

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

// An end observed while the child slot was held, and the child taken out of it.
struct ObservedExit {
  ExitStatus status;
  OutputDone done;
  std::uint64_t generation = 0;
  bool ready = false;
};

// Takes the ended child out of the slot (the caller holds its lock). A clean end is recorded
// at once as phase stopped; an unclean one is returned for record_unclean_exit.
std::optional<ObservedExit> take_ended_child(ChildSlot& slot, ExitStatus status, const PhaseSlot& phase) {
  slot.child.reset();
  OutputDone done = std::exchange(slot.output_done, nullptr);
  if (status.success()) {
    phase->set(RuntimePhase::stopped);
    return std::nullopt;
  }
  return ObservedExit{status, std::move(done), slot.generation, slot.ready};
}

// Records an unclean end once the reader is through: logs it, classifies the tail into the last
// error and sets phase error, unless a launch or a stop took over the slot meanwhile (then the
// exit is only logged, without a tail that may already be the next process's).
Task<void> record_unclean_exit(std::string instance_id, std::uint16_t port, ObservedExit exit,
                               std::shared_ptr<ChildSlot> child, PhaseSlot phase, LastErrorSlot last_error,
                               TailSlot tail) {
  co_await drain_output(exit.done);
  auto guard = co_await child->lock.lock();
  if (child->generation != exit.generation) {
    log_startup_exit(instance_id, port, exit.status, "");
    co_return;
  }
  std::string joined = tail->with([](ErrorOutputTail& t) { return collect_stderr_tail(t); });
  log_startup_exit(instance_id, port, exit.status, joined);
  last_error->set(classify_runtime_exit(joined, exit.status, exit.ready));
  phase->set(RuntimePhase::error);
}

bool is_stack_frame(std::string_view line) {
  return line.substr(0, 3) == "at " && line.find('(') != std::string_view::npos;
}

// Cuts to at most `max` bytes without splitting a UTF-8 sequence.
std::string cut_utf8(std::string_view s, std::size_t max) {
  if (s.size() <= max) return std::string(s);
  std::size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return std::string(s.substr(0, n));
}

}  // namespace

std::optional<std::string> stack_trace_cause(std::string_view text) {
  std::vector<std::string_view> lines;
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    lines.push_back(trim_white_space(text.substr(start, nl - start)));
    start = nl + 1;
  }
  // The last trace in the text: its first frame, then the error line before the frames.
  std::optional<std::size_t> first_frame;
  for (std::size_t i = lines.size(); i-- > 0;) {
    if (is_stack_frame(lines[i])) first_frame = i;
    else if (first_frame && !lines[i].empty() && lines[i].substr(0, 10) != "Caused by:" &&
             lines[i].substr(0, 4) != "... ") break;
  }
  if (!first_frame) return std::nullopt;
  std::string_view cause;
  for (std::size_t i = *first_frame; i < lines.size(); ++i) {
    if (lines[i].substr(0, 10) == "Caused by:") cause = trim_white_space(lines[i].substr(10));
  }
  if (cause.empty()) {
    for (std::size_t i = *first_frame; i-- > 0;) {
      if (!lines[i].empty()) {
        cause = lines[i];
        break;
      }
    }
  }
  // "Exception in thread "main" java.lang.X: why" names the thread first; the error follows.
  constexpr std::string_view kLead = "Exception in thread ";
  if (cause.substr(0, kLead.size()) == kLead) {
    std::size_t close = cause.find('"', kLead.size() + 1);
    if (cause.size() > kLead.size() && cause[kLead.size()] == '"' && close != std::string_view::npos)
      cause = trim_white_space(cause.substr(close + 1));
  }
  if (cause.empty()) return std::nullopt;
  return cut_utf8(cause, 300);
}

std::string classify_runtime_exit(std::string_view tail, const ExitStatus& status, bool was_ready) {
  std::string classified = classify_startup_failure(tail);
  if (classified != message_error("agent.startup.failed")) return classified;
  // A Runtime that ended by itself after a stack trace says why there; "try again later" would
  // hide the cause. A Runtime killed from outside is not explained by what it logged before.
  if (status.exited_with_code()) {
    if (auto cause = stack_trace_cause(tail)) return message_error("agent.runtime.crashed", "name", *cause);
  }
  // It ran, so it did not fail to start.
  if (was_ready) return message_error("agent.runtime.exited");
  return classified;
}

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
    auto observed = take_ended_child(*child, *r.value(), phase);
    guard.unlock();
    if (observed) {
      co_await record_unclean_exit(instance_id, port, std::move(*observed), child, phase, last_error, tail);
    }
    co_return;
  }
}

Task<RuntimeProcessStatus> read_runtime_process_status(const LiveRuntimeRecord& record) {
  std::optional<ObservedExit> observed;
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
        observed = take_ended_child(*record.child, *r.value(), record.phase);
      }
    }
  }
  if (observed) {
    co_await record_unclean_exit(record.settings.instance_id, record.settings.port, std::move(*observed),
                                 record.child, record.phase, record.last_error, record.tail);
  }
  co_return RuntimeProcessStatus{record.phase->get(), record.last_error->get()};
}

Task<void> mark_runtime_ready(const LiveRuntimeRecord& record) {
  auto guard = co_await record.child->lock.lock();
  if (record.child->child) record.child->ready = true;
}

}  // namespace qb
