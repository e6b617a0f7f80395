// The pieces of process supervision that need no Runtime: the child process wrapper against
// real /bin/sh children, the error-output tail and reader, exit wording and classification.
#include "manager/live_record.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/message.hpp"

namespace qb {
namespace {

ChildCommand sh(std::string script) {
  ChildCommand c;
  c.program = "/bin/sh";
  c.args = {"-c", std::move(script)};
  return c;
}

bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0; }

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
  auto st = rt.block_on([&]() -> Task<RuntimeProcessStatus> {
    // The reader gets going only after the status read has begun.
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, [&]() -> Task<void> {
      co_await sleep_for(std::chrono::milliseconds(50));
      co_await pump_runtime_output(fd, rec.tail, false, done);
    }, asio::detached);
    co_return co_await read_runtime_process_status(rec);
  }());
  EXPECT_EQ(st.phase, RuntimePhase::error);
  EXPECT_EQ(st.last_error, message_error("agent.startup.lowMemory"));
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
