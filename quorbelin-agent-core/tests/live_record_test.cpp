// The pieces of process supervision that need no Runtime: the child process wrapper against
// real /bin/sh children, the error-output tail and reader, exit wording and classification.
#include "manager/live_record.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "common/message.hpp"
#include "manager/supervision.hpp"

namespace qb {
namespace {

ChildCommand sh(std::string script) {
  ChildCommand c;
  c.program = "/bin/sh";
  c.args = {"-c", std::move(script)};
  return c;
}

bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0; }

// A private temporary folder, removed with everything in it.
struct TempFolder {
  std::filesystem::path path;
  TempFolder() {
    char tmpl[] = "/tmp/qb-live-record-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

void write_file(const std::filesystem::path& p, const std::string& text, std::filesystem::perms perms) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p) << text;
  std::filesystem::permissions(p, perms);
}

// Sets an environment variable for one scope and restores the earlier value after it.
struct EnvFor {
  std::string name;
  std::optional<std::string> old;
  EnvFor(std::string n, const std::string& value) : name(std::move(n)) {
    if (const char* v = std::getenv(name.c_str())) old = v;
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  ~EnvFor() {
    if (old) ::setenv(name.c_str(), old->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
};

TEST(Classification, TableOfCases) {
  struct Case {
    std::string tail;
    std::string key;
  };
  const std::vector<Case> cases = {
      {"java.net.BindException: Address already in use", "agent.startup.alreadyRunning"},
      {"ADDRESS ALREADY IN USE", "agent.startup.alreadyRunning"},
      {"绑定失败：地址已在使用", "agent.startup.alreadyRunning"},
      {"java.lang.UnsatisfiedLinkError: no sqlite in path", "agent.startup.filesBroken"},
      {"NoClassDefFoundError: b/App", "agent.startup.filesBroken"},
      {"java.lang.ClassNotFoundException", "agent.startup.filesBroken"},
      {"native library: Unable to load it", "agent.startup.filesBroken"},
      {"unable to load the configuration", "agent.startup.failed"},
      {"exec format error: wrong architecture", "agent.startup.filesBroken"},
      {"Bad CPU type in executable", "agent.startup.filesBroken"},
      {"java.lang.OutOfMemoryError: Java heap space", "agent.startup.lowMemory"},
      {"OUTOFMEMORYERROR", "agent.startup.lowMemory"},
      {"Cannot allocate memory", "agent.startup.lowMemory"},
      {"There is insufficient memory: Native memory allocation (mmap) failed", "agent.startup.lowMemory"},
      {"org.sqlite.SQLiteException: [SQLITE_BUSY]", "agent.startup.dataUnreadable"},
      {"file is not a database", "agent.startup.dataUnreadable"},
      {"DATABASE IS LOC\u212AED", "agent.startup.dataUnreadable"},
      {"java.nio.file.AccessDeniedException: /x", "agent.startup.folderInaccessible"},
      {"open: Permission denied", "agent.startup.folderInaccessible"},
      {"Read-only file system", "agent.startup.folderInaccessible"},
      {"Access is denied.", "agent.startup.folderInaccessible"},
      {"BindException and sqlite", "agent.startup.alreadyRunning"},
      {"something else went wrong", "agent.startup.failed"},
      {"", "agent.startup.failed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_startup_failure(c.tail), message_error(c.key)) << c.tail;
  }
}

TEST(Classification, StackTraceCause) {
  struct Case {
    std::string tail;
    std::optional<std::string> cause;
  };
  const std::vector<Case> cases = {
      {"Exception in thread \"main\" java.lang.IllegalStateException: config missing\n"
       "at b.App.main(App.java:12)",
       "java.lang.IllegalStateException: config missing"},
      // The deepest cause names the failure.
      {"Exception in thread \"main\" java.lang.RuntimeException: start failed\n"
       "at b.App.main(App.java:12)\n"
       "Caused by: java.io.IOException: broken pipe\n"
       "at b.Io.read(Io.java:3)\n"
       "... 4 more\n"
       "Caused by: java.lang.IllegalArgumentException: bad port\n"
       "at b.Port.parse(Port.java:9)\n"
       "... 7 more",
       "java.lang.IllegalArgumentException: bad port"},
      // A trace without the thread lead-in; log lines before and after it do not count.
      {"INFO starting\njava.lang.NullPointerException\nat b.A.run(A.java:1)\nat b.B.run(B.java:2)\nINFO bye",
       "java.lang.NullPointerException"},
      // The last of two traces is the one that ended the program.
      {"java.lang.Error: first\nat a.A.a(A.java:1)\nWARN retry\njava.lang.Error: second\nat a.A.a(A.java:1)",
       "java.lang.Error: second"},
      {"no trace here\nlistening at port 1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(stack_trace_cause(c.tail), c.cause) << c.tail;
  // A long error line is cut to 300 bytes, never inside a UTF-8 sequence.
  std::string longline = "java.lang.Error: " + std::string(150, 'x');
  for (int i = 0; i < 100; ++i) longline += "\xC3\xA9";  // "é", two bytes each
  auto cut = stack_trace_cause(longline + "\nat a.A.a(A.java:1)");
  ASSERT_TRUE(cut.has_value());
  EXPECT_LE(cut->size(), 300u);
  EXPECT_GE(cut->size(), 299u);
  EXPECT_NE(static_cast<unsigned char>(cut->back()), 0xC3);
}

TEST(Classification, AnExitSaysWhatIsTrue) {
  const ExitStatus code1{1 << 8};
  const ExitStatus killed{SIGKILL};
  const std::string trace = "Exception in thread \"main\" java.lang.IllegalStateException: no config\n"
                            "at b.App.main(App.java:12)";
  struct Case {
    std::string tail;
    ExitStatus status;
    bool was_ready;
    std::string expected;
  };
  const std::vector<Case> cases = {
      // Known causes keep their keys, before or after readiness.
      {"java.lang.OutOfMemoryError: Java heap space\nat b.A.a(A.java:1)", code1, false,
       message_error("agent.startup.lowMemory")},
      {"org.sqlite.SQLiteException: database is locked", killed, true, message_error("agent.startup.dataUnreadable")},
      // A stack trace of its own ending: its error line is the message.
      {trace, code1, false, message_error("agent.runtime.crashed", "name", "java.lang.IllegalStateException: no config")},
      {trace, code1, true, message_error("agent.runtime.crashed", "name", "java.lang.IllegalStateException: no config")},
      // Killed from outside: an old trace does not explain it.
      {trace, killed, false, message_error("agent.startup.failed")},
      {trace, killed, true, message_error("agent.runtime.exited")},
      // Nothing known: a failed start before readiness, an unexpected end after it.
      {"", killed, true, message_error("agent.runtime.exited")},
      {"", code1, true, message_error("agent.runtime.exited")},
      {"", code1, false, message_error("agent.startup.failed")},
      {"", killed, false, message_error("agent.startup.failed")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_runtime_exit(c.tail, c.status, c.was_ready), c.expected)
        << c.tail << " / " << c.status.text() << " / ready " << c.was_ready;
  }
}

TEST(ErrorOutputTail, BoundsByLinesAndBytesAndTrims) {
  ErrorOutputTail t;
  for (int i = 0; i < 200; ++i) t.push("  line " + std::to_string(i) + "\r");
  ASSERT_EQ(t.lines.size(), 160u);
  EXPECT_EQ(t.lines.front(), "line 40");
  EXPECT_EQ(t.lines.back(), "line 199");
  std::uint64_t sum = 0;
  for (auto& l : t.lines) sum += l.size();
  EXPECT_EQ(t.bytes, sum);
  t.push("   ");
  EXPECT_EQ(t.lines.size(), 160u);
  t.push(std::string(65537, 'x'));  // longer than the byte bound: everything goes
  EXPECT_TRUE(t.lines.empty());
  EXPECT_EQ(t.bytes, 0u);
  t.push("a");
  t.push("b");
  EXPECT_EQ(collect_stderr_tail(t), "a\nb");
}

TEST(ExitStatus, Wording) {
  struct Case {
    std::string script;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"exit 0", "exit status: 0"},
      {"exit 3", "exit status: 3"},
      {"kill -9 $$", "signal: 9 (SIGKILL)"},
      {"kill -TERM $$", "signal: 15 (SIGTERM)"},
  };
  for (const auto& c : cases) {
    auto child = ChildProcess::spawn(sh(c.script));
    ASSERT_TRUE(child.has_value());
    auto st = child->wait_blocking();
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->text(), c.text);
    EXPECT_EQ(st->success(), c.text == "exit status: 0");
  }
  // A core dump is named after the signal.
  ExitStatus dumped{SIGABRT | 0x80};
  EXPECT_EQ(dumped.text(), "signal: 6 (SIGABRT) (core dumped)");
}

TEST(ChildProcess, SpawnFailureIsAnErrorNotAnExit) {
  ChildCommand c;
  c.program = "/nonexistent/quorbelin-core";
  auto r = ChildProcess::spawn(c);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().not_found());
}

TEST(ChildProcess, AWorkingFolderThatCannotBeEnteredIsNamed) {
  ChildCommand c = sh("exit 0");
  c.working_dir = "/nonexistent/qb-folder";
  auto r = ChildProcess::spawn(c);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().not_found());
  EXPECT_NE(r.error().text().find("/nonexistent/qb-folder"), std::string::npos) << r.error().text();
}

TEST(ChildProcess, ABareNameIsLookedUpInPathLikeAShell) {
  TempFolder tmp;
  const auto x = std::filesystem::perms::owner_all;
  const auto rw = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;
  // "tool" is found in b only: a holds a file without its execute bit, c a folder of that name.
  write_file(tmp.path / "a" / "tool", "#!/bin/sh\nexit 0\n", rw);
  write_file(tmp.path / "b" / "tool", "#!/bin/sh\necho from-b > \"$1\"\n", x);
  std::filesystem::create_directories(tmp.path / "c" / "tool");
  write_file(tmp.path / "a" / "only-here", "#!/bin/sh\n", rw);
  const std::string a = (tmp.path / "a").string(), b = (tmp.path / "b").string(), c = (tmp.path / "c").string();
  struct Case {
    std::string path_var;
    std::string name;
    std::optional<std::filesystem::path> found;
    int error;
  };
  const std::vector<Case> cases = {
      {c + ":" + a + ":" + b, "tool", tmp.path / "b" / "tool", 0},
      {b + ":" + a, "tool", tmp.path / "b" / "tool", 0},
      {a + ":" + c, "tool", std::nullopt, EACCES},     // there, but nowhere runnable
      {a + ":" + b, "only-here", std::nullopt, EACCES},
      {a + ":" + b, "missing", std::nullopt, ENOENT},
      {a, "", std::nullopt, ENOENT},
      {a, "/bin/sh", std::filesystem::path("/bin/sh"), 0},  // a path is used as it is
  };
  for (const auto& k : cases) {
    EnvFor path("PATH", k.path_var);
    auto r = find_program(k.name);
    if (k.found) {
      ASSERT_TRUE(r.has_value()) << k.name << " in " << k.path_var;
      EXPECT_EQ(*r, *k.found);
    } else {
      ASSERT_FALSE(r.has_value()) << k.name << " in " << k.path_var;
      EXPECT_EQ(r.error().code, k.error) << k.name << " in " << k.path_var;
    }
  }
  // An empty entry is the current folder, fixed against the agent's folder before the child
  // changes to its own working folder.
  {
    EnvFor path("PATH", ":" + a);
    auto old = std::filesystem::current_path();
    std::filesystem::current_path(tmp.path / "b");
    auto r = find_program("tool");
    std::filesystem::current_path(old);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, tmp.path / "b" / "." / "tool");
  }
  // spawn runs what the lookup found.
  EnvFor path(std::string("PATH"), c + ":" + a + ":" + b + ":/bin:/usr/bin");
  ChildCommand run;
  run.program = "tool";
  run.args = {(tmp.path / "out.txt").string()};
  auto child = ChildProcess::spawn(run);
  ASSERT_TRUE(child.has_value());
  ASSERT_TRUE(child->wait_blocking().has_value());
  std::ifstream out(tmp.path / "out.txt");
  std::string word;
  out >> word;
  EXPECT_EQ(word, "from-b");
  run.program = "only-here";
  auto denied = ChildProcess::spawn(run);
  ASSERT_FALSE(denied.has_value());
  EXPECT_TRUE(denied.error().permission_denied());
}

TEST(ChildProcess, EachChildLeadsItsOwnGroupAndAKillReachesTheWholeGroup) {
  TempFolder tmp;
  const std::string pid_file = (tmp.path / "grandchild").string();
  // The child starts a grandchild in its group and then waits on its standard input.
  auto child = ChildProcess::spawn(sh("sleep 60 & echo $! > '" + pid_file + ".tmp'; mv '" + pid_file +
                                      ".tmp' '" + pid_file + "'; cat > /dev/null"));
  ASSERT_TRUE(child.has_value());
  pid_t pid = *child->id();
  // Out of the agent's group: a terminal's Ctrl-C, sent to the agent's group, misses it.
  EXPECT_EQ(::getpgid(pid), pid);
  EXPECT_NE(::getpgid(pid), ::getpgrp());
  pid_t grandchild = 0;
  for (int i = 0; i < 500 && grandchild == 0; ++i) {
    std::ifstream f(pid_file);
    if (!(f >> grandchild)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GT(grandchild, 0);
  EXPECT_EQ(::getpgid(grandchild), pid);
  // A signal to the agent's own group does not reach it.
  ASSERT_TRUE(child->kill().has_value());
  auto st = child->wait_blocking();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->text(), "signal: 9 (SIGKILL)");
  // The grandchild went with it (it was adopted and reaped by the system).
  bool gone = false;
  for (int i = 0; i < 500 && !gone; ++i) {
    gone = !process_exists(grandchild);
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone);
  if (!gone) ::kill(grandchild, SIGKILL);
}

TEST(ChildProcess, EnvironmentWorkingFolderAndStdinLifetime) {
  char tmpl[] = "/tmp/qb-child-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  ChildCommand c = sh("printf '%s|%s|%s' \"$QB_A\" \"$QB_B\" \"$(pwd)\" > out.txt; read line; "
                      "printf '%s' \"$line\" > line.txt; cat > /dev/null; exit 0");
  c.working_dir = dir;
  c.env = {{"QB_A", "one"}, {"QB_B", "two=2"}};
  ::setenv("QB_A", "inherited", 1);
  auto child = ChildProcess::spawn(c);
  ::unsetenv("QB_A");
  ASSERT_TRUE(child.has_value());
  ASSERT_TRUE(child->write_stdin("hello\n").has_value());
  auto still = child->try_wait();
  ASSERT_TRUE(still.has_value());
  // The child waits for its standard input to close before it exits.
  child->close_stdin();
  auto st = child->wait_blocking();
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->success());
  EXPECT_FALSE(child->id().has_value());
  FILE* f = std::fopen((dir + "/out.txt").c_str(), "r");
  ASSERT_NE(f, nullptr);
  char buf[512] = {};
  std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  EXPECT_EQ(std::string(buf), "one|two=2|" + dir);
  std::filesystem::remove_all(dir);
}

TEST(ChildProcess, KillOnDropAndPipesDoNotLeakIntoOtherChildren) {
  // Two children at once: if the first one's stdin pipe leaked into the second, closing it
  // would not end the first.
  auto a = ChildProcess::spawn(sh("cat > /dev/null"));
  auto b = ChildProcess::spawn(sh("cat > /dev/null"));
  ASSERT_TRUE(a.has_value() && b.has_value());
  a->close_stdin();
  auto st = a->wait_blocking();
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->success());
  pid_t pid = *b->id();
  {
    ChildProcess dropped = std::move(*b);
  }
  // The drop killed and reaped it: the id no longer names a process of ours.
  EXPECT_FALSE(process_exists(pid));
}

TEST(PumpRuntimeOutput, SplitsLinesDecodesAndKeepsTheLastOneWithoutLineFeed) {
  AsyncRuntime rt(1);
  auto child = ChildProcess::spawn(sh(
      "printf 'first\\r\\n\\n   \\nbad \\377 byte\\n'; i=0; while [ $i -lt 200 ]; do echo \"n$i\" >&2; "
      "i=$((i+1)); done; printf 'one\\r\\ntwo\\nlast-no-newline' >&2"));
  ASSERT_TRUE(child.has_value());
  auto tail = std::make_shared<SharedSlot<ErrorOutputTail>>();
  rt.block_on(pump_runtime_output(child->take_stderr(), tail, false));
  auto t = tail->get();
  ASSERT_EQ(t.lines.size(), 160u);
  EXPECT_EQ(t.lines.back(), "last-no-newline");
  EXPECT_EQ(t.lines[t.lines.size() - 2], "two");
  EXPECT_EQ(t.lines[t.lines.size() - 3], "one");
  (void)child->wait_blocking();

  auto child2 = ChildProcess::spawn(sh("printf 'bad \\377 byte\\n\\n  \\n' >&2"));
  ASSERT_TRUE(child2.has_value());
  auto tail2 = std::make_shared<SharedSlot<ErrorOutputTail>>();
  rt.block_on(pump_runtime_output(child2->take_stderr(), tail2, false));
  EXPECT_EQ(collect_stderr_tail(tail2->get()), "bad \xEF\xBF\xBD byte");
  (void)child2->wait_blocking();
}

TEST(ProcessStatus, CleanExitKeepsLastErrorUncleanExitIsClassified) {
  AsyncRuntime rt(2);
  RuntimeLaunchSettings s;
  s.instance_id = "QB-9";
  s.port = 63999;
  struct Case {
    std::string script;
    RuntimePhase phase;
    std::string last_error;
  };
  const std::vector<Case> cases = {
      {"exit 0", RuntimePhase::stopped, message_error("agent.startup.slow")},
      {"echo 'java.lang.OutOfMemoryError' >&2; exit 1", RuntimePhase::error,
       message_error("agent.startup.lowMemory")},
      {"kill -9 $$", RuntimePhase::error, message_error("agent.startup.failed")},
  };
  for (const auto& c : cases) {
    LiveRuntimeRecord rec = new_live_record("/tmp", "/tmp/runtime", s);
    rec.last_error->set(message_error("agent.startup.slow"));  // an earlier failure
    auto child = ChildProcess::spawn(sh(c.script));
    ASSERT_TRUE(child.has_value());
    int fd = child->take_stderr();
    // Let the reader drain the pipe completely before the status is read.
    rt.block_on(pump_runtime_output(fd, rec.tail, false));
    (void)child->wait_blocking();
    rec.child->child = std::move(*child);
    rec.phase->set(RuntimePhase::running);
    auto st = rt.block_on(read_runtime_process_status(rec));
    EXPECT_EQ(st.phase, c.phase) << c.script;
    EXPECT_EQ(st.last_error, c.last_error) << c.script;
    EXPECT_FALSE(rec.child->child.has_value());
  }
}

// True once the child slot is empty, read under the slot's own lock as the code under test does.
bool slot_is_empty(AsyncRuntime& rt, const LiveRuntimeRecord& rec) {
  return rt.block_on([](LiveRuntimeRecord r) -> Task<bool> {
    auto guard = co_await r.child->lock.lock();
    co_return !r.child->child.has_value();
  }(rec));
}

// Polls a condition that must come true; false when it did not within the limit. Only waits
// for things to happen, it never decides an order.
bool eventually(const std::function<bool()>& pred, std::chrono::seconds limit = std::chrono::seconds(60)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

TEST(ProcessStatus, AnExitIsClassifiedOnlyAfterTheReaderHasTakenAllOutput) {
  AsyncRuntime rt(2);
  RuntimeLaunchSettings s;
  s.instance_id = "QB-7";
  LiveRuntimeRecord rec = new_live_record("/tmp", "/tmp/runtime", s);
  auto child = ChildProcess::spawn(sh("echo 'java.lang.OutOfMemoryError: Java heap space' >&2; exit 1"));
  ASSERT_TRUE(child.has_value());
  int fd = child->take_stderr();
  ASSERT_TRUE(child->wait_blocking().has_value());  // ended, its output still in the pipe
  auto done = std::make_shared<std::atomic<bool>>(false);
  rec.child->child = std::move(*child);
  rec.child->output_done = done;
  rec.phase->set(RuntimePhase::running);
  // The status read begins first: it takes the ended child and waits in the drain. Only then
  // does the reader get going, so the output is certainly still in the pipe when the exit is seen.
  std::promise<RuntimeProcessStatus> read;
  auto read_done = read.get_future();
  rt.spawn([](LiveRuntimeRecord r, std::promise<RuntimeProcessStatus>* out) -> Task<void> {
    out->set_value(co_await read_runtime_process_status(r));
  }(rec, &read));
  ASSERT_TRUE(eventually([&] { return slot_is_empty(rt, rec); }));
  rt.spawn(pump_runtime_output(fd, rec.tail, false, done));
  ASSERT_EQ(read_done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto st = read_done.get();
  EXPECT_EQ(st.phase, RuntimePhase::error);
  EXPECT_EQ(st.last_error, message_error("agent.startup.lowMemory"));
}

// A process that failed while a process it left behind keeps its error output open, so the
// reader cannot reach the end of the pipe until the test kills that group; and one status read
// that has observed the end, taken the child out of its slot and is now waiting in the drain
// for the reader. Every step is waited for, so the drain is known to be under way.
struct DrainScene {
  AsyncRuntime& rt;
  LiveRuntimeRecord rec;
  pid_t leader = -1;
  std::shared_ptr<std::atomic<bool>> reader_done = std::make_shared<std::atomic<bool>>(false);
  std::promise<RuntimeProcessStatus> first_promise;
  std::shared_future<RuntimeProcessStatus> first = first_promise.get_future().share();
  bool started = false;

  DrainScene(AsyncRuntime& runtime, const std::string& instance_id, const std::string& error_line)
      : rt(runtime) {
    RuntimeLaunchSettings s;
    s.instance_id = instance_id;
    rec = new_live_record("/tmp", "/tmp/runtime", s);
    auto child = ChildProcess::spawn(sh("sleep 30 & echo '" + error_line + "' >&2; exit 1"));
    if (!child) return;
    leader = *child->id();
    rt.spawn(pump_runtime_output(child->take_stderr(), rec.tail, false, reader_done));
    rec.child->child = std::move(*child);
    rec.child->output_done = reader_done;
    rec.phase->set(RuntimePhase::running);
  }
  ~DrainScene() {
    if (leader > 0) ::kill(-leader, SIGKILL);  // the process left behind, in the group this test started
    // The read holds on to this scene's promise: it must be over before the scene goes.
    if (started) (void)wait_first_read();
  }

  // Waits until the process has ended, starts the first read and waits until it has taken
  // the child out of the slot; from then on it sits in the drain until the reader is through.
  bool start_first_read() {
    if (leader <= 0) return false;
    if (!eventually([&] {
          return rt.block_on([](LiveRuntimeRecord r) -> Task<bool> {
            auto guard = co_await r.child->lock.lock();
            auto st = r.child->child->try_wait();
            co_return st.has_value() && st->has_value();
          }(rec));
        }))
      return false;
    rt.spawn([](LiveRuntimeRecord r, std::promise<RuntimeProcessStatus>* out) -> Task<void> {
      out->set_value(co_await read_runtime_process_status(r));
    }(rec, &first_promise));
    started = true;
    return eventually([&] { return slot_is_empty(rt, rec); });
  }
  bool first_read_finished() const { return first.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
  bool wait_first_read() const { return first.wait_for(std::chrono::seconds(60)) == std::future_status::ready; }
};

// The drain waits for the reader for at most two seconds. A try in which this thread was held
// off that long (the first read already through its drain when the second call answered) shows
// nothing and is made again; code that keeps the slot during the drain fails every try.
constexpr int kDrainTries = 5;

TEST(ProcessStatus, TheDrainAfterAFailedExitDoesNotHoldTheChildSlot) {
  AsyncRuntime rt(2);
  bool shown = false;
  for (int attempt = 0; attempt < kDrainTries && !shown; ++attempt) {
    DrainScene scene(rt, "QB-6", "boom");
    ASSERT_TRUE(scene.start_first_read());
    // While the first read waits in the drain, a second read gets through.
    auto second = rt.block_on(read_runtime_process_status(scene.rec));
    // The first read records the failure only after its drain; once it has, this try is over.
    if (scene.first_read_finished() || scene.rec.last_error->get().has_value()) continue;
    shown = true;
    EXPECT_FALSE(scene.reader_done->load());  // the reader was still waiting when the second read answered
    EXPECT_EQ(second.phase, RuntimePhase::running);  // not recorded yet: the first read does it
    EXPECT_TRUE(slot_is_empty(rt, scene.rec));
    // When the wait is over, the first read records the failure.
    ASSERT_TRUE(scene.wait_first_read());
    EXPECT_EQ(scene.first.get().phase, RuntimePhase::error);
    EXPECT_EQ(scene.rec.phase->get(), RuntimePhase::error);
    EXPECT_EQ(scene.rec.last_error->get(), message_error("agent.startup.failed"));
    EXPECT_EQ(collect_stderr_tail(scene.rec.tail->get()), "boom");
  }
  EXPECT_TRUE(shown) << "a second read never answered while the first one was still in the drain";
}

TEST(ProcessStatus, AStopDuringTheDrainHasTheLastWord) {
  AsyncRuntime rt(2);
  bool shown = false;
  for (int attempt = 0; attempt < kDrainTries && !shown; ++attempt) {
    DrainScene scene(rt, "QB-5", "java.lang.OutOfMemoryError");
    ASSERT_TRUE(scene.start_first_read());
    // The stop finds no process (the read took it) and gets through at once, while the first
    // read still waits in the drain.
    SupervisionTimings t;
    auto stopped = rt.block_on(stop_runtime_process(scene.rec, t));
    ASSERT_TRUE(stopped.has_value());
    if (scene.first_read_finished()) continue;
    shown = true;
    EXPECT_FALSE(scene.reader_done->load());
    EXPECT_EQ(scene.rec.phase->get(), RuntimePhase::stopped);
    ::kill(-scene.leader, SIGKILL);  // lets the reader reach the end of the pipe
    ASSERT_TRUE(scene.wait_first_read());
    // The stop's outcome stands; the exit was only logged.
    EXPECT_EQ(scene.rec.phase->get(), RuntimePhase::stopped);
    EXPECT_EQ(scene.rec.last_error->get(), std::nullopt);
  }
  EXPECT_TRUE(shown) << "the stop never got through while the read was still in the drain";
}

TEST(WatchStartupExit, RecordsTheEndOfItsOwnProcessOnlyAndStopsForAnother) {
  AsyncRuntime rt(2);
  RuntimeLaunchSettings s;
  s.instance_id = "QB-8";
  LiveRuntimeRecord rec = new_live_record("/tmp", "/tmp/runtime", s);
  auto child = ChildProcess::spawn(sh("echo 'Permission denied' >&2; exit 7"));
  ASSERT_TRUE(child.has_value());
  rt.block_on(pump_runtime_output(child->take_stderr(), rec.tail, false));
  pid_t pid = *child->id();
  rec.child->child = std::move(*child);
  rec.phase->set(RuntimePhase::running);
  rt.block_on(watch_startup_exit("QB-8", 63998, pid, rec.child, rec.phase, rec.last_error, rec.tail,
                                 std::chrono::milliseconds(5)));
  EXPECT_EQ(rec.phase->get(), RuntimePhase::error);
  EXPECT_EQ(rec.last_error->get(), message_error("agent.startup.folderInaccessible"));

  // A watcher for an older process id ends without touching the newer child.
  auto newer = ChildProcess::spawn(sh("cat > /dev/null"));
  ASSERT_TRUE(newer.has_value());
  rec.child->child = std::move(*newer);
  rec.phase->set(RuntimePhase::running);
  rt.block_on(watch_startup_exit("QB-8", 63998, pid, rec.child, rec.phase, rec.last_error, rec.tail,
                                 std::chrono::milliseconds(5)));
  EXPECT_TRUE(rec.child->child.has_value());
  EXPECT_EQ(rec.phase->get(), RuntimePhase::running);
  rec.child->child.reset();
}

}  // namespace
}  // namespace qb
