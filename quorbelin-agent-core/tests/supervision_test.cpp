// Start, readiness, stop, restart and stop-all against the fake Runtime: real child processes
// serving real loopback ports.
#include <signal.h>

#include <thread>

#include "supervision_fixture.hpp"
#include "instances/embedded_values.hpp"
#include "network/network_commands.hpp"

namespace qb::testing {
namespace {

// The pid > 0 guard matters because kill with 0 or a negative pid addresses a whole process group.
// Signal 0 delivers nothing and only checks whether the process can be signalled.
bool process_alive(int pid) { return pid > 0 && ::kill(pid, 0) == 0; }

// Covers the whole path for one instance: a start that reaches running and stores the wish, the
// environment and working folder the child was given, the two actions sent at readiness, a
// repeated start that reuses the same process, and a stop that closes standard input.
TEST_F(SupervisionTest, StartRunsTheRuntimeWithTheContractAndStopEndsItThroughStdin) {
  auto ports = write_registry({"QB-1"});
  start_agent();
  auto v = start("QB-1");
  ASSERT_TRUE(v.has_value()) << v.error();
  EXPECT_EQ(v->phase, RuntimePhase::running);
  EXPECT_TRUE(v->desired_running);
  EXPECT_EQ(v->last_error, std::nullopt);
  // The wish to run is stored.
  EXPECT_NE(read_text(data_ / "runtime-instances.json").find("\"desired_running\": true"), std::string::npos);

  // The fake writes this record itself, so each check below reads what the child actually
  // received. It is not what the agent meant to send.
  auto rec = fake_record("QB-1");
  EXPECT_EQ(rec["binding"], "valid");
  EXPECT_EQ(rec["key_line"], "valid");
  const auto& env = rec["env"];
  const std::string id_dir = (data_ / "QB-1").string();
  // Every path follows from write_registry for "QB-1": data_dir is data_/QB-1, its cache is
  // data_dir/cache, the files folder is files_base_/QB-1, and the port is ports[0]. Base and
  // display versions are equal because no patch record exists here, unlike the patch test, which
  // gets "1.0.0-p3".
  std::map<std::string, std::string> expected = {
      {"KAVO_INSTANCE_ID", "QB-1"},
      {"KAVO_AGENT_BINDING_FILE", id_dir + "/.quorbelin-agent-binding.json"},
      {"KAVO_AGENT_LIFETIME_MODE", "stdin-v1"},
      {"KA_VO_RUNTIME_ACCESS_TOKEN", *manager_->access_token()},
      {"KA_VO_HTTP_HOST", "127.0.0.1"},
      {"KA_VO_HTTP_PORT", std::to_string(ports[0])},
      {"KA_VO_DATA_DIR", id_dir},
      {"KA_VO_CACHE_DIR", id_dir + "/cache"},
      {"KA_VO_FILES_DIR", (files_base_ / "QB-1").string()},
      {"KA_VO_HOST_FILES_DIR", (files_base_ / "QB-1").string()},
      {"KA_VO_RUNTIME_ASSETS_DIR", (data_ / "runtime" / "current" / "runtime-assets").string()},
      {"KA_VO_RUNTIME_BASE_VERSION", "1.0.0"},
      {"KA_VO_RUNTIME_DISPLAY_VERSION", "1.0.0"},
  };
  // The "<missing>" default makes an absent variable fail with a readable value instead of
  // throwing. The streamed key names which variable differed.
  for (auto& [k, val] : expected) EXPECT_EQ(env.value(k, "<missing>"), val) << k;
  EXPECT_FALSE(env.contains("KA_VO_RUNTIME_PATCH_BUNDLE"));
  // The working folder is runtime/current, the parent of the bin folder where SetUp linked the
  // fake.
  EXPECT_EQ(rec["cwd"], (data_ / "runtime" / "current").string());
  // The network setting was applied at readiness, then the files folder pushed.
  auto actions = actions_seen("QB-1");
  // Asserted rather than expected, because the two indexed reads below would otherwise run past
  // the end.
  ASSERT_GE(actions.size(), 2u);
  EXPECT_EQ(actions[0], "applyNetworkConfig");
  EXPECT_EQ(rec["actions"][0]["data"]["mode"], "direct");
  EXPECT_EQ(actions[1], "setDefaultDownloadDirectory");
  // The registry was written with selected_files_dir null, and the fake then receives an empty
  // directory string.
  EXPECT_EQ(rec["actions"][1]["data"]["directory"], "");
  EXPECT_EQ(rec.value("unauthorized_requests", 0), 0);

  // Starting again launches nothing new.
  int pid = rec["pid"];
  // A second start must not relaunch. An unchanged recorded pid proves the same child is still
  // serving.
  auto again = start("QB-1");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(fake_record("QB-1")["pid"], pid);

  auto stopped = stop("QB-1");
  ASSERT_TRUE(stopped.has_value()) << stopped.error();
  EXPECT_EQ(stopped->phase, RuntimePhase::stopped);
  EXPECT_FALSE(stopped->desired_running);
  rec = fake_record("QB-1");
  // A closed stdin with zero extra bytes means the agent sent only the key line and then ended the
  // child by closing the pipe. Exit code 0 shows the child left on its own.
  EXPECT_EQ(rec["stdin_closed"], true);
  EXPECT_EQ(rec["stdin_extra_bytes"], 0);  // nothing after the key line
  EXPECT_EQ(rec["exit"]["code"], 0);
  EXPECT_FALSE(process_alive(pid));
  // A second stop changes nothing.
  auto twice = stop("QB-1");
  ASSERT_TRUE(twice.has_value());
  EXPECT_EQ(twice->phase, RuntimePhase::stopped);
}

// Holds the instance's port with an ordinary loopback listener before the agent starts. The start
// must detect the conflict before any child is launched.
TEST_F(SupervisionTest, PortHeldByAnotherListenerGivesAlreadyRunning) {
  auto ports = write_registry({"QB-1"});
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(ports[0]);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  start_agent();
  auto v = start("QB-1");
  ::close(fd);
  // The listener is closed only after start returns, so the port stays busy for the whole start
  // attempt.
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error(), msg("agent.startup.alreadyRunning"));
  auto now = view("QB-1");
  // A port conflict leaves phase error with the wish cleared, unlike the startup crashes below,
  // which end in stopped.
  EXPECT_EQ(now.phase, RuntimePhase::error);
  EXPECT_EQ(now.last_error, msg("agent.startup.alreadyRunning"));
  EXPECT_FALSE(now.desired_running);
  // No record file means the fake never ran, since it writes the file itself once launched.
  EXPECT_FALSE(fs::exists(data_ / "QB-1" / "fake-runtime-record.json"));  // nothing was launched
}

// Each case is given its own instance, QB-1 to QB-3, because the fake reads its switches from that
// instance's data folder.
TEST_F(SupervisionTest, RuntimeDyingDuringStartupIsClassifiedFromItsErrorOutput) {
  struct Case {
    std::vector<std::string> switches;
    std::string key;
  };
  // The first two cases differ only in what the fake prints on stderr and how it dies, by exit
  // code or by signal 9. The third prints nothing recognisable, never becomes ready, and exits
  // with code 3 after 150 ms, so it falls to the generic failure.
  const std::vector<Case> cases = {
      {{"STDERR_LINES=Exception in thread \"main\" java.lang.OutOfMemoryError: Java heap space", "EXIT_CODE=1"},
       "agent.startup.lowMemory"},
      {{"STDERR_LINES=org.sqlite.SQLiteException: database is locked", "EXIT_SIGNAL=9"},
       "agent.startup.dataUnreadable"},
      {{"STDERR_LINES=nothing useful", "NEVER_READY=1", "EXIT_CODE=3", "EXIT_AFTER_MS=150"},
       "agent.startup.failed"},
  };
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < cases.size(); ++i) ids.push_back("QB-" + std::to_string(i + 1));
  write_registry(ids);
  for (std::size_t i = 0; i < cases.size(); ++i) fake_switches(ids[i], cases[i].switches);
  start_agent();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto v = start(ids[i]);
    ASSERT_FALSE(v.has_value()) << ids[i];
    EXPECT_EQ(v.error(), msg(cases[i].key.c_str())) << ids[i];
    auto now = view(ids[i]);
    EXPECT_EQ(now.last_error, msg(cases[i].key.c_str())) << ids[i];
    // A process that dies during startup is reported through last_error, but the phase returns to
    // stopped, not error.
    EXPECT_EQ(now.phase, RuntimePhase::stopped) << ids[i];
    EXPECT_FALSE(now.desired_running) << ids[i];
  }
}

TEST_F(SupervisionTest, NeverReadyGivesSlowAndLeavesTheInstanceStopped) {
  write_registry({"QB-1"});
  fake_switches("QB-1", {"NEVER_READY=1"});
  auto t = short_timings();
  // The stand-in never becomes ready, so the start always waits out the whole deadline. It must
  // still leave the stand-in time to start and answer a health request on a busy machine (a
  // sanitized build under load took longer than 400 ms before its first answer).
  t.ready_deadline = std::chrono::seconds(3);
  start_agent(t);
  auto v = start("QB-1");
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error(), msg("agent.startup.slow"));
  auto now = view("QB-1");
  EXPECT_EQ(now.phase, RuntimePhase::stopped);
  EXPECT_FALSE(now.desired_running);
  auto rec = fake_record("QB-1");
  // A positive health count shows the agent really polled before giving up. The closed stdin and
  // the dead pid show the timed-out start cleaned up its child.
  EXPECT_GT(rec.value("health_requests", 0), 0);
  EXPECT_EQ(rec["stdin_closed"], true);
  EXPECT_FALSE(process_alive(rec["pid"]));
}

TEST_F(SupervisionTest, ReadyOnlyAfterADelayIsWaitedFor) {
  write_registry({"QB-1"});
  // Not ready for its first three health requests: counted, so the agent has to ask again
  // however slowly the machine runs.
  fake_switches("QB-1", {"READY_AFTER_REQUESTS=3"});
  start_agent();
  auto v = start("QB-1");
  ASSERT_TRUE(v.has_value()) << v.error();
  EXPECT_EQ(v->phase, RuntimePhase::running);
  // The fake refuses three requests and answers the fourth, so a successful start needs at least 3
  // + 1 = 4 health requests.
  EXPECT_GE(fake_record("QB-1").value("health_requests", 0), 4);
}

TEST_F(SupervisionTest, NetworkSettingRefusedByTheRuntimeFailsTheStart) {
  write_registry({"QB-1"});
  // The fake answers applyNetworkConfig with HTTP 500. Because the network setting is applied at
  // readiness, that refusal fails the start and clears the wish.
  fake_switches("QB-1", {"ACTION_STATUS_applyNetworkConfig=500"});
  start_agent();
  auto v = start("QB-1");
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error(), msg("agent.startup.networkNotReady"));
  EXPECT_EQ(view("QB-1").phase, RuntimePhase::stopped);
  EXPECT_FALSE(view("QB-1").desired_running);
}

TEST_F(SupervisionTest, FilesFolderReportedByTheRuntimeIsAdoptedWhenNotSynced) {
  write_registry({"QB-1"});
  // Mark the registration as not synced so that readiness asks the Runtime for its folder.
  std::string reg = read_text(data_ / "runtime-instances.json");
  // The 33 is the length of "selected_files_dir_synced": true as dump(2) formats it (27 for the
  // quoted key, 2 for ": ", 4 for true). If find returns npos, replace throws std::out_of_range.
  reg.replace(reg.find("\"selected_files_dir_synced\": true"), 33, "\"selected_files_dir_synced\": false");
  std::ofstream(data_ / "runtime-instances.json") << reg;
  fs::create_directories(root_ / "chosen");
  // The folder is padded with two leading spaces and one trailing space. The expected files_dir at
  // the check below has none, so the padding is removed before the folder is adopted.
  fake_switches("QB-1", {"CONFIGURED_DIR=  " + (root_ / "chosen").string() + " ", "CONFIGURED_DIR_UNAVAILABLE=1"});
  start_agent();
  auto v = start("QB-1");
  ASSERT_TRUE(v.has_value()) << v.error();
  EXPECT_EQ(v->files_dir, (root_ / "chosen").string());
  // Adopting a reported folder changes files_dir only; default_files_dir stays files_base_/QB-1.
  EXPECT_EQ(v->default_files_dir, (files_base_ / "QB-1").string());
  EXPECT_TRUE(v->files_dir_unavailable);
  auto r = find_instance(*manager_, "QB-1");
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->selected_files_dir_synced);
  // Once unsynced, readiness asks for the folder with getRuntimeDirectoryInfo in place of pushing
  // one with setDefaultDownloadDirectory. Afterwards the registration is marked synced again.
  EXPECT_EQ(actions_seen("QB-1"), (std::vector<std::string>{"applyNetworkConfig", "getRuntimeDirectoryInfo"}));
}

TEST_F(SupervisionTest, StopKillsARuntimeThatIgnoresStdinAfterTheGracePeriod) {
  write_registry({"QB-1"});
  fake_switches("QB-1", {"IGNORE_STDIN_CLOSE=1"});
  auto t = short_timings();
  // With a 300 ms grace and a fake that ignores its closed stdin, the stop has to fall back to
  // killing the process.
  t.stop_grace = std::chrono::milliseconds(300);
  start_agent(t);
  ASSERT_TRUE(start("QB-1").has_value());
  int pid = fake_record("QB-1")["pid"];
  auto v = stop("QB-1");
  ASSERT_TRUE(v.has_value()) << v.error();
  EXPECT_EQ(v->phase, RuntimePhase::stopped);
  auto rec = fake_record("QB-1");
  EXPECT_EQ(rec["stdin_closed"], true);
  // No exit entry means the fake never finished by itself, so the dead pid below was ended by the
  // agent.
  EXPECT_FALSE(rec.contains("exit"));  // it never left on its own
  EXPECT_FALSE(process_alive(pid));
}

TEST_F(SupervisionTest, RestartReplacesTheProcessAndKeepsTheInstanceRunning) {
  write_registry({"QB-1"});
  start_agent();
  ASSERT_TRUE(start("QB-1").has_value());
  int first = fake_record("QB-1")["pid"];
  auto v = rt_.block_on(restart_instance(*manager_, *network_, "QB-1"));
  ASSERT_TRUE(v.has_value()) << v.error();
  EXPECT_EQ(v->phase, RuntimePhase::running);
  int second = fake_record("QB-1")["pid"];
  // A restart must launch a new child. A different pid, with the first dead and the second alive,
  // shows it replaced the old process and did not reuse it.
  EXPECT_NE(first, second);
  EXPECT_FALSE(process_alive(first));
  EXPECT_TRUE(process_alive(second));
}

TEST_F(SupervisionTest, StopAllStopsEveryInstanceConcurrentlyAndKeepsTheirWish) {
  const std::vector<std::string> ids = {"QB-1", "QB-2", "QB-3"};
  write_registry(ids);
  // Each fake leaves only once all three have seen their standard input close: stops made one
  // after another would leave the first waiting until it is killed.
  fs::create_directories(root_ / "barrier");
  // All three fakes share one barrier folder and wait for a count of 3, so every exit code of 0
  // below is possible only if the three stops overlapped.
  for (auto& id : ids)
    fake_switches(id, {"STOP_BARRIER_DIR=" + (root_ / "barrier").string(), "STOP_BARRIER_COUNT=3"});
  start_agent();
  for (auto& id : ids) ASSERT_TRUE(start(id).has_value()) << id;
  rt_.block_on(stop_all_instances(*manager_));
  for (auto& id : ids) {
    auto rec = fake_record(id);
    EXPECT_EQ(rec["exit"]["code"], 0) << id;
    auto v = view(id);
    EXPECT_EQ(v.phase, RuntimePhase::stopped) << id;
    // stop_all_instances keeps desired_running true, unlike stop(), which clears it.
    EXPECT_TRUE(v.desired_running) << id;
  }
  // With nothing live it returns at once.
  rt_.block_on(stop_all_instances(*manager_));
}

TEST_F(SupervisionTest, RunningTargetsFeedTheNetworkCommands) {
  const std::vector<std::string> ids = {"QB-1", "QB-2", "QB-3"};
  auto ports = write_registry(ids);
  start_agent();
  // An empty port list stands for no running instance and is refused with a message asking to
  // start an account first.
  auto none = rt_.block_on(test_network_config(*network_, {}, NetworkConfig{}));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), msg("agent.network.startAccountFirst"));

  ASSERT_TRUE(start("QB-1").has_value());
  ASSERT_TRUE(start("QB-3").has_value());
  auto targets = rt_.block_on(running_instance_targets(*manager_));
  // Only QB-1 and QB-3 were started. They come back in registry order even though QB-2 lies
  // between them.
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets[0].instance_id, "QB-1");
  EXPECT_EQ(targets[1].instance_id, "QB-3");
  EXPECT_EQ(rt_.block_on(active_instance_ids(*manager_)), (std::vector<std::string>{"QB-1", "QB-3"}));

  std::vector<std::uint16_t> running_ports;
  for (auto& r : targets) running_ports.push_back(r.port);
  auto tested = rt_.block_on(test_network_config(*network_, running_ports, NetworkConfig{}));
  ASSERT_TRUE(tested.has_value()) << tested.error();
  // A test is sent to QB-1 only, the first of the two ports. QB-3's last action therefore stays
  // something else.
  EXPECT_EQ(actions_seen("QB-1").back(), "testNetworkConfig");
  EXPECT_NE(actions_seen("QB-3").back(), "testNetworkConfig");

  auto before = rt_.block_on(current_network_config(*network_));
  auto applied = rt_.block_on(apply_network_config(*network_, running_ports, NetworkConfig{}));
  ASSERT_TRUE(applied.has_value()) << applied.error();
  EXPECT_EQ(actions_seen("QB-1").back(), "applyNetworkConfig");
  EXPECT_EQ(actions_seen("QB-3").back(), "applyNetworkConfig");
  // QB-2 never ran, so it has no record file. read_text then yields an empty string and
  // fake_record an empty object, leaving no actions.
  EXPECT_TRUE(actions_seen("QB-2").empty());
  // Each successful apply raises the stored revision by exactly one.
  EXPECT_EQ(rt_.block_on(current_network_config(*network_)).revision, before.revision + 1);
}

TEST_F(SupervisionTest, AnInstanceWithoutARuntimeInstalledReportsNotInstalled) {
  write_registry({"QB-1"});
  // Removing the launcher link makes runtime/current/bin empty, so no launch variant can be found.
  fs::remove(data_ / "runtime" / "current" / "bin" / "quorbelin-core");
  start_agent();
  auto v = start("QB-1");
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error(), msg("agent.runtime.notInstalled"));
  auto now = view("QB-1");
  EXPECT_EQ(now.phase, RuntimePhase::error);
  EXPECT_EQ(now.last_error, msg("agent.runtime.notInstalled"));
  // The folders and the binding file were made before the launch variant was looked for.
  EXPECT_TRUE(fs::exists(data_ / "QB-1" / "cache"));
  EXPECT_TRUE(fs::exists(files_base_ / "QB-1"));
  EXPECT_TRUE(fs::exists(data_ / "QB-1" / ".quorbelin-agent-binding.json"));
}

// Patch version 3 on base 1.0.0 gives the display version "1.0.0-p3". The bundle's full path
// inside runtime/patch is passed to the child.
TEST_F(SupervisionTest, APatchRecordNamesItsBundleAndVersionInTheEnvironment) {
  write_registry({"QB-1"});
  fs::create_directories(data_ / "runtime" / "patch");
  std::ofstream(data_ / "runtime" / "patch" / "version.json")
      << R"({"version": 3, "baseVersion": "1.0.0", "appliedAt": "2026-01-01T00:00:00Z"})";
  std::ofstream(data_ / "runtime" / "patch" / "f.bundle") << "bundle";
  start_agent();
  ASSERT_TRUE(start("QB-1").has_value());
  auto env = fake_record("QB-1")["env"];
  EXPECT_EQ(env["KA_VO_RUNTIME_DISPLAY_VERSION"], "1.0.0-p3");
  EXPECT_EQ(env["KA_VO_RUNTIME_PATCH_BUNDLE"], (data_ / "runtime" / "patch" / "f.bundle").string());
}

TEST_F(SupervisionTest, AFilesFolderThatIsASymbolicLinkFailsTheLaunchAfterTheOtherFolders) {
  write_registry({"QB-1"});
  fs::create_directories(root_ / "target");
  fs::create_directories(files_base_);
  // The files folder is made a symbolic link to another folder, which the launch must refuse.
  fs::create_symlink(root_ / "target", files_base_ / "QB-1");
  start_agent();
  auto v = start("QB-1");
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error(), msg("agent.operation.failed"));
  EXPECT_EQ(view("QB-1").last_error, msg("agent.operation.failed"));
  // The cache exists but the binding file does not, so cache setup runs before the files folder is
  // checked and the binding is written after it.
  EXPECT_TRUE(fs::is_directory(data_ / "QB-1" / "cache"));
  EXPECT_FALSE(fs::exists(data_ / "QB-1" / ".quorbelin-agent-binding.json"));
}

TEST_F(SupervisionTest, ARuntimeRefusesAWrongToken) {
  // The fake is a strict peer: without the right token it answers 401, so readiness never
  // succeeds through a request that lacks it. Here the agent's own requests carry it, and a
  // request without it is refused.
  auto ports = write_registry({"QB-1"});
  start_agent();
  ASSERT_TRUE(start("QB-1").has_value());
  // The agent's client is used directly here, without the token header the agent adds to its own
  // requests.
  auto client = RuntimeHttpClient::create();
  ASSERT_TRUE(client.has_value());
  HttpRequest bare;
  bare.url = "http://127.0.0.1:" + std::to_string(ports[0]) + "/health";
  auto reply = client->send_blocking(bare);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 401);
  HttpRequest wrong = bare;
  // A token of 48 'x' characters has a plausible form but the wrong value, so it must be refused
  // like no token at all.
  with_agent_token_header(wrong, std::string(48, 'x'));
  reply = client->send_blocking(wrong);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 401);
  // The count of 2 is the bare request plus the wrong token. It also shows the agent's own
  // readiness and action requests were never refused.
  EXPECT_EQ(fake_record("QB-1")["unauthorized_requests"], 2);
}

TEST_F(SupervisionTest, FailuresAreReportedWithMessagesThatAreTrue) {
  auto ports = write_registry({"QB-1", "QB-2"});
  // QB-2 ends at once with a Java stack trace whose cause matches none of the known groups.
  fake_switches("QB-2", {"STDERR_LINES=Exception in thread \"main\" java.lang.IllegalStateException: "
                         "no config for port\\n    at b.App.main(App.java:12)\\n    at b.Boot.run(Boot.java:3)",
                         "EXIT_CODE=1"});
  start_agent();

  // A Runtime that ran and is then killed did not fail to start.
  auto v = start("QB-1");
  ASSERT_TRUE(v.has_value()) << v.error();
  int pid = fake_record("QB-1")["pid"];
  // SIGKILL ends the running child from outside the agent, so the later exit comes from watching
  // the process, not from a stop.
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  InstanceView now;
  // Polls at most 500 × 10 ms, about 5 s, until the watcher notices the death and leaves running.
  for (int i = 0; i < 500; ++i) {
    now = view("QB-1");
    if (now.phase != RuntimePhase::running) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(now.phase, RuntimePhase::error);
  EXPECT_EQ(now.last_error, msg("agent.runtime.exited"));

  // A Runtime that ends with a stack trace: the cause is shown, not "try again later".
  auto crashed = start("QB-2");
  ASSERT_FALSE(crashed.has_value());
  // The expected name is the exception class and message from the first stderr line. The following
  // "at …" frames are not part of it.
  const std::string cause =
      message_error("agent.runtime.crashed", "name", "java.lang.IllegalStateException: no config for port");
  EXPECT_EQ(crashed.error(), cause);
  EXPECT_EQ(view("QB-2").last_error, cause);

  // A launcher without its execute bit is named; no folder is blamed.
  fs::path launcher = data_ / "runtime" / "current" / "bin" / "quorbelin-core";
  fs::remove(launcher);
  // The replacement launcher is a valid shell script that gets only read and write bits. The start
  // must fail because it cannot be executed, and the message must name this path.
  std::ofstream(launcher) << "#!/bin/sh\nexit 0\n";
  fs::permissions(launcher, fs::perms::owner_read | fs::perms::owner_write);
  // QB-1 is in error after the kill above, and starting it again launches anew.
  auto denied = start("QB-1");
  ASSERT_FALSE(denied.has_value());
  const std::string named = message_error("agent.startup.launcherNotExecutable", "name", launcher.string());
  EXPECT_EQ(denied.error(), named);
  EXPECT_EQ(view("QB-1").last_error, named);
  EXPECT_EQ(view("QB-1").phase, RuntimePhase::error);
  (void)ports;
}

TEST_F(SupervisionTest, DevelopmentModeRunsMavenFoundInPath) {
  write_registry({"QB-1"});
  // A stub "mvn" in a folder of PATH records how it was run, then lives until its standard
  // input closes, as a Runtime in development mode does.
  fs::path project = root_ / "project";
  fs::path bin = root_ / "path-bin";
  fs::create_directories(project);
  fs::create_directories(bin);
  std::ofstream(project / "pom.xml") << "<project/>";
  fs::path record = root_ / "mvn-record.txt";
  // The stub writes its working folder and then one argument per line to a .tmp file and renames
  // it. The record therefore appears whole, and the poll below never reads it half written. `cat >
  // /dev/null` keeps the stub alive until its stdin closes.
  std::ofstream(bin / "mvn") << "#!/bin/sh\n{ pwd; for a in \"$@\"; do echo \"$a\"; done; } > '" << record.string()
                             << ".tmp'\nmv '" << record.string() << ".tmp' '" << record.string()
                             << "'\ncat > /dev/null\nexit 0\n";
  fs::permissions(bin / "mvn", fs::perms::owner_all);
  std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (bin.string() + ":/usr/bin:/bin").c_str(), 1);
  ::setenv("KA_VO_RUNTIME_DEV_PROJECT", project.c_str(), 1);
  ::unsetenv("KA_VO_MAVEN_COMMAND");
  // The destructor restores PATH and clears the project variable even when an ASSERT returns
  // early, so later tests in the process are unaffected.
  struct Restore {
    std::string path;
    ~Restore() {
      ::setenv("PATH", path.c_str(), 1);
      ::unsetenv("KA_VO_RUNTIME_DEV_PROJECT");
    }
  } restore{old_path};

  start_agent();
  auto registration = find_instance(*manager_, "QB-1");
  ASSERT_TRUE(registration.has_value());
  // This skips start_instance: it builds the live configuration for the registration and launches
  // the process directly with the shortened timings.
  auto live = rt_.block_on(instance_runtime_config(*manager_, *registration));
  ASSERT_TRUE(live.has_value());
  auto launched = rt_.block_on(start_runtime_process(*live, manager_->supervision().timings));
  ASSERT_TRUE(launched.has_value()) << launched.error().display();
  // Waits at most 500 × 10 ms for the renamed record file.
  for (int i = 0; i < 500 && !fs::exists(record); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::vector<std::string> lines;
  {
    std::ifstream in(record);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
  }
  // The first line is the working folder, which must be the project folder. The rest are the Maven
  // arguments in order.
  const std::vector<std::string> expected = {
      project.string(), "-q", "-B", "-DskipTests", "-Dexec.mainClass=b.App",
      "-Dexec.cleanupDaemonThreads=false", "-Dexec.classpathScope=test", "compile", "exec:java"};
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(rt_.block_on(read_runtime_process_status(*live)).phase, RuntimePhase::running);
  // It stays up (no key line is sent) until the agent closes its standard input.
  auto stopped = rt_.block_on(stop_live_instance(*live, manager_->supervision().timings));
  ASSERT_TRUE(stopped.has_value());
  EXPECT_EQ(stopped->phase, RuntimePhase::stopped);
  EXPECT_EQ(stopped->last_error, std::nullopt);
}

}  // namespace
}  // namespace qb::testing
