// End to end: the agent started from a terminal. A terminal's Ctrl-C (SIGINT) or hang-up
// (SIGHUP) goes to every process of the terminal's foreground process group. The Runtimes lead
// groups of their own, so the signal reaches only the agent, which then stops them the orderly
// way (closing their standard input) before it exits. The fake Runtimes record how they ended.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "../../quorbelin-agent-core/tests/supervision_fixture.hpp"
#include "support/driven_app.hpp"
#include "support/recording_app.hpp"
#include "support/registry_file.hpp"
#include "support/session.hpp"

namespace qb::desktop {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::DrivenApp;
using testing::TempDir;
using testing::install_fake_runtime;
using testing::kTestProgram;
using testing::read_file;
using testing::wait_until;
using testing::write_registry;

// Plays a terminal: the program runs in a session and process group of their own, led by a
// shell that waits for it and writes its exit status (the shell sits out the signal, as an
// interactive shell does, and so can still write the status afterwards). The wrapper the
// harness started waits for that session to end, so it runs as long as the program does.
void write_terminal_wrapper(const std::filesystem::path& root, const testing::InstancePorts& ports) {
  const auto data = root / "data", files = root / "files", status = root / "exit-status";
  const auto group = root / "group-leader";
  std::ofstream w(root / "app.sh");
  w << "#!/bin/sh\n"
    << "export KA_VO_AGENT_DATA_DIR='" << data.string() << "'\n"
    << "export KA_VO_RUNTIME_DEFAULT_FILES_DIR='" << files.string() << "'\n"
    << "export " << testing::kInstancePortsVariable << "='" << ports.range() << "'\n"
    << "exec setsid --wait /bin/sh -c 'echo $$ > \"$0\"; status=\"$1\"; shift; trap : INT HUP; \"$@\"; "
    << "echo $? > \"$status\"' '" << group.string() << "' '" << status.string() << "' '" << kTestProgram
    << "' \"$@\"\n";
  w.close();
  ::chmod((root / "app.sh").c_str(), 0755);
}

TEST(TerminalSignalsE2E, ASignalToTheTerminalsGroupStopsTheInstancesTheOrderlyWay) {
  ASSERT_TRUE(std::filesystem::exists(testing::kFakeRuntime)) << testing::kFakeRuntime;
  for (int sig : {SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig == SIGINT ? "SIGINT" : "SIGHUP");
    TempDir tmp;
    DrivenApp app(tmp.path());
    write_terminal_wrapper(tmp.path(), app.ports());
    install_fake_runtime(app.data());
    write_registry(app.data(), tmp.path() / "files", 2, app.ports());
    ASSERT_TRUE(app.start()) << app.why();
    ASSERT_TRUE(wait_until([&] {
      auto r = app.invoke("runtime_instances");
      auto v = r.is_object() ? r["value"] : json();
      return v.is_object() && v["initializing"] == false && v["instances"].size() == 2;
    }, 120s));
    std::vector<pid_t> runtimes;
    for (std::string id : {"QB-1", "QB-2"}) {
      auto started = app.invoke("start_runtime_instance", {{"instanceId", id}});
      ASSERT_EQ(started["ok"], true) << id << ": " << started.dump();
      auto record = json::parse(read_file(app.data() / id / "fake-runtime-record.json"), nullptr, false);
      ASSERT_TRUE(record.is_object()) << id;
      runtimes.push_back(record["pid"].get<pid_t>());
    }

    pid_t agent = static_cast<pid_t>(std::stol(read_file(app.data() / ".quorbelin-agent.lock")));
    pid_t group = static_cast<pid_t>(std::stol(read_file(tmp.path() / "group-leader")));
    ASSERT_GT(agent, 1);
    ASSERT_EQ(::getpgid(agent), group);  // the agent is in the terminal's group ...
    for (pid_t r : runtimes) {
      EXPECT_EQ(::getpgid(r), r);        // ... its Runtimes each in a group of their own
      EXPECT_NE(::getpgid(r), group);
    }

    // The terminal's signal goes to its whole foreground group, as Ctrl-C or a hang-up would.
    ASSERT_EQ(::kill(-group, sig), 0);
    ASSERT_TRUE(wait_until([&] { return !read_file(tmp.path() / "exit-status").empty(); }, 180s));
    EXPECT_EQ(read_file(tmp.path() / "exit-status"), "0\n");
    // Every Runtime was asked to end through its standard input and ended by itself; none was
    // hit by the signal.
    for (std::string id : {"QB-1", "QB-2"}) {
      auto record = json::parse(read_file(app.data() / id / "fake-runtime-record.json"), nullptr, false);
      ASSERT_TRUE(record.is_object()) << id;
      EXPECT_EQ(record["stdin_closed"], true) << record.dump();
      EXPECT_EQ(record["exit"], json({{"code", 0}, {"reason", "standard input closed"}})) << record.dump();
    }
    for (pid_t r : runtimes) EXPECT_NE(::kill(r, 0), 0) << "Runtime " << r << " still runs";
    // Whatever the signal left of the group (WebKit's helpers end with the agent).
    ::kill(-group, SIGKILL);
  }
}

}  // namespace
}  // namespace qb::desktop
