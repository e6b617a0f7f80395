// Creating, renaming and deleting instances, the listing reply and the start-up
// initialization, on a private agent data folder.
#include "supervision_fixture.hpp"

namespace qb::testing {
namespace {

// Fixture helpers that run each instance operation to completion on the fixture's runtime with
// block_on, so every step of a test sees the result of the step before it.
class InstanceOpsTest : public SupervisionTest {
 protected:
  // Passing std::nullopt asks for the default name. The first test shows that this default equals
  // the new id, for example "QB-1".
  Result<InstanceView> create(std::optional<std::string> name) {
    return rt_.block_on(create_instance(*manager_, std::move(name)));
  }
  Result<void> remove(const std::string& id) { return rt_.block_on(delete_instance(*manager_, id)); }
  // Pairs are read in the manager's snapshot order, which is not id order. In the first test the
  // refilled QB-2 comes after QB-3.
  std::vector<std::pair<std::string, std::uint16_t>> ids_and_ports() {
    std::vector<std::pair<std::string, std::uint16_t>> out;
    for (auto& r : manager_->snapshot()) out.emplace_back(r.instance_id, r.port);
    return out;
  }
};

// Three creates take QB-1, QB-2 and QB-3 on ports 63181, 63182 and 63183. Deleting QB-2 frees both
// its id and its port. The next unnamed create therefore reuses QB-2 and 63182 instead of moving
// on to a fourth id.
TEST_F(InstanceOpsTest, IdsAndPortsFillGapsAndTheFirstBecomesActive) {
  start_agent();
  auto first = create(std::nullopt);
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(first->instance_id, "QB-1");
  EXPECT_EQ(first->display_name, "QB-1");
  EXPECT_EQ(first->phase, RuntimePhase::stopped);
  // Only the first instance created is made active; the later creates leave the active id alone.
  EXPECT_EQ(manager_->read_instance_registry()->active_instance_id, std::optional<std::string>("QB-1"));
  // A create makes two folders: a data folder with a cache subfolder under data_, and a files
  // folder under files_base_.
  EXPECT_TRUE(fs::is_directory(data_ / "QB-1" / "cache"));
  EXPECT_TRUE(fs::is_directory(files_base_ / "QB-1"));
  ASSERT_TRUE(create("b").has_value());
  ASSERT_TRUE(create("c").has_value());
  ASSERT_TRUE(remove("QB-2").has_value());
  auto refill = create(std::nullopt);
  ASSERT_TRUE(refill.has_value());
  EXPECT_EQ(refill->instance_id, "QB-2");
  // The refilled QB-2 is appended after QB-3 but keeps its old port. The registry order is
  // therefore creation order, not id or port order.
  EXPECT_EQ(ids_and_ports(), (std::vector<std::pair<std::string, std::uint16_t>>{
                                 {"QB-1", 63181}, {"QB-3", 63183}, {"QB-2", 63182}}));
  // Stored, and read back the same by a fresh start.
  auto loaded = load_instance_registry(data_);
  // Loading straight from data_ without the manager proves that the creates above were stored on
  // disk. A new instance holds no chosen files folder and is marked as synced.
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->instances.size(), 3u);
  EXPECT_FALSE(loaded->instances[0].selected_files_dir.has_value());
  EXPECT_TRUE(loaded->instances[0].selected_files_dir_synced);
}

// A manager given another port range (only a test build of the program is) hands out its ports,
// from its first one, runs out at its end, and loads only registrations whose port lies in it.
TEST_F(InstanceOpsTest, AnotherPortRangeIsTheOnlyOneUsedAndAccepted) {
  // The range holds exactly two ports, so the third create has nothing left and must fail.
  const InstancePortRange range{40101, 40102};
  auto m = build_runtime_instance_manager(data_, range);
  ASSERT_TRUE(m.has_value()) << m.error().debug();
  // The fixture's manager is replaced before any create, so every port handed out below comes from
  // this range.
  manager_ = std::move(m).value();
  EXPECT_EQ(manager_->instance_ports(), range);
  auto a = create("a");
  auto b = create("b");
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(ids_and_ports(), (std::vector<std::pair<std::string, std::uint16_t>>{{"QB-1", 40101}, {"QB-2", 40102}}));
  auto c = create("c");
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error(), msg("agent.instance.limitReached"));

  // What the registry now holds loads with that range only; the agent's own range refuses it,
  // and a port of the agent's own range is refused under the other one.
  const std::pair<InstancePortRange, bool> loads[] = {{range, true}, {kInstancePorts, false}};
  // The same stored registry is accepted or refused depending only on the range given to the
  // loader. Ports 40101 and 40102 lie outside kInstancePorts, so the default range reports
  // registryBroken.
  for (auto [ports, ok] : loads) {
    auto loaded = load_instance_registry(data_, ports);
    ASSERT_EQ(loaded.has_value(), ok) << ports.first;
    if (!ok) EXPECT_EQ(loaded.error(), msg("agent.instance.registryBroken"));
  }
  // The registry is rewritten with a port from the default range. Building with the narrow range
  // now fails while loading, and the default build still succeeds.
  write_registry({"QB-1"}, {kFirstInstancePort});
  auto foreign = build_runtime_instance_manager(data_, range);
  ASSERT_FALSE(foreign.has_value());
  EXPECT_EQ(foreign.error().message, msg("agent.instance.registryBroken"));
  EXPECT_TRUE(build_runtime_instance_manager(data_).has_value());
}

TEST_F(InstanceOpsTest, NamesAreTrimmedAndValidated) {
  // The name is 48 copies of one three-byte UTF-8 character, which is 144 bytes. The table accepts
  // it and refuses 49 characters, so the length limit counts characters, not bytes.
  const std::string cjk48 = [] {
    std::string s;
    for (int i = 0; i < 48; ++i) s += "名";
    return s;
  }();
  struct Case {
    std::optional<std::string> name;
    std::optional<std::string> stored;  // none: refused with nameInvalid
  };
  // Absent, empty and all-whitespace names fall back to the default passed in ("QB-1"). Outer
  // spaces and tabs are trimmed. An inner tab, a newline or the C1 control U+0085 is refused.
  // Every refused case carries a name, so the *c.name in the failure messages is always valid.
  const std::vector<Case> cases = {
      {std::nullopt, "QB-1"},
      {"", "QB-1"},
      {"   ", "QB-1"},
      {"  Main account \t", "Main account"},
      {cjk48, cjk48},
      {cjk48 + "x", std::nullopt},
      {"tab\there", std::nullopt},
      {"line\nfeed", std::nullopt},
      {"c1 \xC2\x85 control", std::nullopt},
      // Bytes that are not UTF-8 make no character: the registry could not store them.
      {"bad \xFF", std::nullopt},
      {"cut short \xE5\xB1", std::nullopt},
      {"\xF0" "abc", std::nullopt},
      {"overlong \xC0\xAF", std::nullopt},
      {"surrogate \xED\xA0\x80", std::nullopt},
      {"émoji 🚀 ok", "émoji 🚀 ok"},
  };
  for (const auto& c : cases) {
    auto r = validate_instance_name(c.name, "QB-1");
    if (c.stored) {
      ASSERT_TRUE(r.has_value()) << *c.name;
      EXPECT_EQ(*r, *c.stored);
    } else {
      ASSERT_FALSE(r.has_value()) << *c.name;
      EXPECT_EQ(r.error(), msg("agent.instance.nameInvalid"));
    }
  }
  // The second half applies the same rules through rename and create on a running agent.
  start_agent();
  ASSERT_TRUE(create("one").has_value());
  // Rename trims its name in the same way as validation does, storing "Work".
  auto renamed = rt_.block_on(rename_instance(*manager_, "QB-1", "  Work  "));
  ASSERT_TRUE(renamed.has_value());
  EXPECT_EQ(renamed->display_name, "Work");
  // Rename has no default to fall back on. A blank name is therefore refused with nameRequired,
  // not nameInvalid.
  auto blank = rt_.block_on(rename_instance(*manager_, "QB-1", "   "));
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error(), msg("agent.instance.nameRequired"));
  auto invalid = rt_.block_on(rename_instance(*manager_, "QB-1", "a\tb"));
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error(), msg("agent.instance.nameInvalid"));
  // An unknown id fails with notFound, which carries the id as its "name" argument.
  auto missing = rt_.block_on(rename_instance(*manager_, "QB-9", "x"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), message_error("agent.instance.notFound", "name", "QB-9"));
  // A create with a control byte is refused before anything is added, so the snapshot still holds
  // only the one instance created above.
  auto bad_create = create("a\x01");
  ASSERT_FALSE(bad_create.has_value());
  EXPECT_EQ(manager_->snapshot().size(), 1u);
}

TEST_F(InstanceOpsTest, DeleteRefusesTheLastOneAndStopsARunningInstanceButKeepsItsFiles) {
  write_registry({"QB-1", "QB-2"});
  start_agent();
  ASSERT_TRUE(start("QB-1").has_value());
  // The child's pid is taken from the fake runtime's record before the delete, so the test can
  // probe the process afterwards.
  int pid = fake_record("QB-1")["pid"];
  // This file sits in QB-1's files folder, and the delete must leave it in place.
  std::ofstream(files_base_ / "QB-1" / "user-file.txt") << "keep me";

  ASSERT_TRUE(remove("QB-1").has_value());
  // Deleting QB-1 does not start QB-2; its fake record stays empty.
  EXPECT_EQ(fake_record("QB-2").size(), 0u);
  EXPECT_FALSE(fs::exists(data_ / "QB-1"));
  EXPECT_TRUE(fs::exists(files_base_ / "QB-1" / "user-file.txt"));
  // Signal 0 only probes the pid. kill still succeeds on an unreaped zombie, so a non-zero result
  // means the child was both stopped and reaped.
  EXPECT_NE(::kill(pid, 0), 0);  // stopped, and reaped
  // Deleting the active instance hands the active role to the one that remains.
  EXPECT_EQ(manager_->read_instance_registry()->active_instance_id, std::optional<std::string>("QB-2"));

  // With a single instance left the delete is refused, and the snapshot keeps that instance.
  auto last = remove("QB-2");
  ASSERT_FALSE(last.has_value());
  EXPECT_EQ(last.error(), msg("agent.instance.lastOne"));
  EXPECT_EQ(manager_->snapshot().size(), 1u);
}

TEST_F(InstanceOpsTest, DeleteRefusesASymlinkedDataFolderAndAcceptsAMissingOne) {
  write_registry({"QB-1", "QB-2", "QB-3"});
  fs::create_directories(root_ / "elsewhere");
  // QB-1's data folder is a symbolic link to a folder outside data_. The delete must refuse it,
  // and the link's target must survive.
  fs::create_symlink(root_ / "elsewhere", data_ / "QB-1");
  start_agent();
  auto refused = remove("QB-1");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), msg("agent.instance.deleteRefused"));
  EXPECT_TRUE(fs::exists(root_ / "elsewhere"));
  // QB-2's data folder never existed: deleting it still succeeds.
  ASSERT_TRUE(remove("QB-2").has_value());
  // An id that was never registered fails with notFound naming that id.
  auto unknown = remove("QB-7");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error(), message_error("agent.instance.notFound", "name", "QB-7"));
}

TEST_F(InstanceOpsTest, InitializationCreatesTheFirstInstanceAndReportsEachStep) {
  start_agent();
  InitializationState state;
  auto status = rt_.block_on(initialization_status(state));
  // Before any run, the fresh state already reports progress 8 with the "preparing" message.
  EXPECT_EQ(status.progress, 8);
  EXPECT_EQ(status.message, msg("agent.init.preparing"));

  // The poll repeats until the wanted progress appears. Reaching 100 also ends a wait for any
  // other value, so a run that finished or failed early cannot keep the loop spinning.
  auto wait_for = [&](unsigned progress) {
    InitializationStatus s;
    do {
      s = rt_.block_on(initialization_status(state));
    } while (s.progress != progress && !(s.progress == 100 && progress != 100));
    return s;
  };
  std::future<Result<void>> done;
  {
    // Holding the registry lock keeps the run at its "checking" step; the operation lock at
    // its "creating" step.
    auto registry = manager_->lock_instance_registry();
    // The registry lock is taken before the spawn, so the run blocks at its checking step (12).
    // co_spawn with use_future runs it on rt_.io() while this thread polls, and done.get() later
    // waits for its result.
    done = asio::co_spawn(rt_.io(), run_initialization(state, *manager_) , asio::use_future);
    auto s = wait_for(12);
    EXPECT_TRUE(s.initializing);
    EXPECT_EQ(s.message, msg("agent.init.checking"));
    // The operation lock must be held before the registry lock is released. In the other order the
    // run could pass its creating step (30) before the poll sees it.
    auto op = rt_.block_on(manager_->supervision().operation_lock.lock());
    registry.release();
    s = wait_for(30);
    EXPECT_EQ(s.message, msg("agent.init.creatingFirst"));
    EXPECT_TRUE(s.initializing);
  }
  // The operation lock is freed when its scope closes above, and get() blocks until the run has
  // finished.
  ASSERT_TRUE(done.get().has_value());
  status = rt_.block_on(initialization_status(state));
  EXPECT_FALSE(status.initializing);
  EXPECT_EQ(status.progress, 100);
  EXPECT_EQ(status.message, msg("agent.init.ready"));
  EXPECT_EQ(status.error, std::nullopt);
  auto listing = rt_.block_on(list_instances(*manager_));
  ASSERT_EQ(listing.instances.size(), 1u);
  EXPECT_EQ(listing.instances[0].instance_id, "QB-1");
  EXPECT_TRUE(listing.runtime_installed);
  // An installed runtime that records no version is reported with runtime_version null.
  EXPECT_EQ(listing.runtime_version, std::nullopt);

  // The reply is compact JSON with a fixed key order: the listing fields come first, then the four
  // initialization fields. The expected messages are passed through nlohmann dump so their
  // escaping matches.
  std::string reply = rt_.block_on(runtime_instances_json(*manager_, state));
  std::string expected_view = instance_view_json(listing.instances[0]);
  EXPECT_EQ(reply, "{\"runtime_installed\":true,\"runtime_version\":null,\"instances\":[" + expected_view +
                       "],\"initializing\":false,\"initialization_progress\":100,\"initialization_message\":" +
                       nlohmann::json(msg("agent.init.ready")).dump() + ",\"initialization_error\":null}");
  // A second run finds the instance and creates nothing.
  ASSERT_TRUE(rt_.block_on(run_initialization(state, *manager_)).has_value());
  EXPECT_EQ(manager_->snapshot().size(), 1u);
}

TEST_F(InstanceOpsTest, InitializationFailureIsKeptInTheStatus) {
  // A files base that is a file: the first instance's files folder cannot be made.
  std::ofstream(root_ / "not-a-folder") << "x";
  ::setenv("KA_VO_RUNTIME_DEFAULT_FILES_DIR", (root_ / "not-a-folder").c_str(), 1);
  // The environment variable set above must already be in place when the agent starts, because the
  // files base is read then.
  start_agent();
  InitializationState state;
  auto r = rt_.block_on(run_initialization(state, *manager_));
  ASSERT_FALSE(r.has_value());
  // The caller gets the generic operation failure. The status keeps that same text as its error,
  // shows progress 100 and the failed message, and reports that initialization has stopped.
  EXPECT_EQ(r.error(), msg("agent.operation.failed"));
  auto s = rt_.block_on(initialization_status(state));
  EXPECT_FALSE(s.initializing);
  EXPECT_EQ(s.progress, 100);
  EXPECT_EQ(s.message, msg("agent.init.failed"));
  EXPECT_EQ(s.error, std::optional<std::string>(msg("agent.operation.failed")));
  // A later update that asks for progress 250 still reads back as 100.
  rt_.block_on(set_initialization_status(state, "agent.init.checking", true, 250, std::nullopt));
  EXPECT_EQ(rt_.block_on(initialization_status(state)).progress, 100);
}

// The expected text fixes the field order. The quotes and the backslash in the name come out as \"
// and \\, and files_dir_unavailable defaults to false.
TEST_F(InstanceOpsTest, ViewJsonKeepsFieldOrderAndEscapes) {
  InstanceView v;
  v.instance_id = "QB-1";
  v.display_name = "A \"quoted\" \\ name";
  v.phase = RuntimePhase::error;
  v.desired_running = true;
  v.files_dir = "/x/chosen";
  v.default_files_dir = "/x/QB-1";
  v.last_error = msg("agent.startup.slow");
  EXPECT_EQ(instance_view_json(v),
            "{\"instance_id\":\"QB-1\",\"display_name\":\"A \\\"quoted\\\" \\\\ name\",\"phase\":\"error\","
            "\"desired_running\":true,\"files_dir\":\"/x/chosen\",\"default_files_dir\":\"/x/QB-1\","
            "\"files_dir_unavailable\":false,\"last_error\":" +
                nlohmann::json(msg("agent.startup.slow")).dump() + "}");
}

}  // namespace
}  // namespace qb::testing
