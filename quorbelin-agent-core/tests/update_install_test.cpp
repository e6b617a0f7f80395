// The update commands' work against real processes: the fake update server on loopback and fake
// Runtimes supervised by the agent. A patch is applied while three instances run (with a stop
// and a start failing), a local patch file comes through a picker, a full package is
// downloaded, reused and handed to a recording opener, the download link is built, and the
// start-up cleanup clears a prepared data folder. The full download and install also meet what
// can go wrong on the disk: a full file system, a damaged file at the package's name, and a
// link or a FIFO planted where the agent writes or reads the package.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "full_update/download_link.hpp"
#include "full_update/full_update.hpp"
#include "full_update/update_cleanup.hpp"
#include "patch/patch_apply.hpp"
#include "patch/patch_install.hpp"
#include "updates/update_status.hpp"

#include "supervision_fixture.hpp"
#include "support/patch_fixtures.hpp"
#include "support/private_mounts.hpp"
#include "update_server_fixture.hpp"

QB_TEST_PRIVATE_MOUNTS();

namespace {

namespace fs = std::filesystem;
using namespace qb;
using qb::test_support::FakeUpdateServer;

const std::string kPatchPath = "/download/quorbelin/p-1.0.1.wpatch";
const std::string kFullPath = "/download/quorbelin/Quorbelin-2.0.1-darwin-x64.dmg";

// Events and closed windows as the desktop shell would have sent them.
struct Recorder {
  std::mutex m;
  std::vector<std::string> events;  // "key@percent"
  std::vector<std::string> closed;
  std::function<void(const std::string&)> on_close;
  std::vector<std::string> status_events() {
    std::lock_guard g(m);
    std::vector<std::string> out;
    for (auto& e : events)
      if (e.find("@dl") == std::string::npos) out.push_back(e);
    return out;
  }
};

nlohmann::json patch_config(const std::string& encryption = "ae2") {
  return {{"files", {{kPatchPath, {{"kind", "patch"}, {"encryption", encryption}, {"seed", "p101"}}}}},
          {"summary",
           {{"patch",
             {{"version", "1.0.1"},
              {"base", "1.0.0"},
              {"files", {{"darwin-x64", {{"key", {"quorbelin/p-1.0.1.wpatch"}}, {"from", kPatchPath}}}}}}}}}};
}

nlohmann::json full_config(std::uint64_t size) {
  return {{"files", {{kFullPath, {{"kind", "full"}, {"size", size}}}}},
          {"summary",
           {{"full",
             {{"version", "2.0.1"},
              {"files",
               {{"darwin-x64", {{"key", {"quorbelin/Quorbelin-2.0.1-darwin-x64.dmg"}}, {"from", kFullPath}}}}}}}}}};
}

// Runs `call` on a thread of its own and waits for it at most `bound`. A call still running then
// fails the test, and `release` is run so that the call can end; the thread is joined either way.
template <class T>
T under_watchdog(std::function<T()> call, const std::function<void()>& release,
                 std::chrono::seconds bound = std::chrono::seconds(120)) {
  std::packaged_task<T()> task(std::move(call));
  std::future<T> done = task.get_future();
  std::thread worker(std::move(task));
  if (done.wait_for(bound) != std::future_status::ready) {
    ADD_FAILURE() << "still waiting after " << bound.count() << " s";
    release();
  }
  worker.join();
  return done.get();
}

// Releases whoever waits in open() on a FIFO: a reader waiting for a writer gets one that closes
// at once (the reader sees the end); a writer waiting for a reader gets one that drains the FIFO
// until the writer closes.
void release_fifo(const fs::path& fifo) {
  int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (writer >= 0) {
    ::close(writer);
    return;
  }
  std::thread([fifo] {
    int reader = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
    if (reader < 0) return;
    char buf[65536];
    while (::read(reader, buf, sizeof buf) > 0) {
    }
    ::close(reader);
  }).detach();
}

class UpdateInstall : public qb::testing::SupervisionTest {
 protected:
  void SetUp() override {
    SupervisionTest::SetUp();
    ::unsetenv("FAKE_RUNTIME_REQUIRE_BUNDLE");
  }

  void start_server(const nlohmann::json& config) {
    ASSERT_TRUE(server_.start(config)) << server_.error();
    endpoints_ = built_in_update_endpoints();
    endpoints_.base_urls = {server_.http_base()};
    endpoints_.ed25519_public_key_hex = server_.ready().value("public_key", endpoints_.ed25519_public_key_hex);
  }

  UpdateContext context() {
    UpdateContext ctx{*manager_, *network_, endpoints_, {}, {}, {}, {}, {}};
    ctx.status = [this](std::string_view key, std::optional<unsigned> p) {
      std::lock_guard g(rec_.m);
      rec_.events.push_back(std::string(key) + "@" + (p ? std::to_string(*p) : "null"));
    };
    ctx.download_progress = [this](std::uint64_t, std::optional<std::uint64_t>) {
      std::lock_guard g(rec_.m);
      rec_.events.push_back("@dl");
    };
    ctx.close_window = [this](const std::string& id) {
      {
        std::lock_guard g(rec_.m);
        rec_.closed.push_back(id);
      }
      if (rec_.on_close) rec_.on_close(id);
    };
    ctx.download_options.retry_delays = {std::chrono::milliseconds(10), std::chrono::milliseconds(10),
                                         std::chrono::milliseconds(10)};
    return ctx;
  }

  void start_all(const std::vector<std::string>& ids) {
    for (auto& id : ids) {
      auto r = rt_.block_on(start_instance(*manager_, *network_, id));
      ASSERT_TRUE(r.has_value()) << id << ": " << r.error();
    }
  }

  // Writes a package the server would serve, byte for byte, with its build command.
  fs::path build_package(const nlohmann::json& config, const std::string& path, const fs::path& out) {
    const fs::path cfg = root_ / "build-config.json";
    std::ofstream(cfg) << config.dump();
    std::string cmd = "/usr/bin/python3 '" + std::string(QB_SOURCE_DIR) +
                      "/tools/fake-update-server/fake_update_server.py' build --config '" +
                      FakeUpdateServer::values_file().string() + "' --config '" + cfg.string() + "' --path '" + path +
                      "' --out '" + out.string() + "' > /dev/null";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return out;
  }

  fs::path patch_dir() { return data_ / "runtime" / "patch"; }

  FakeUpdateServer server_;
  UpdateEndpoints endpoints_;
  Recorder rec_;
};

TEST_F(UpdateInstall, PatchAppliedWhileThreeInstancesRun) {
  write_registry({"QB-11", "QB-12", "QB-13"});
  start_agent();
  start_server(patch_config("ae2"));
  start_all({"QB-11", "QB-12", "QB-13"});

  auto r = rt_.block_on(apply_runtime_update(context()));
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->display_version, "1.0.1");
  EXPECT_EQ(r->patch_version, 1u);
  EXPECT_EQ(serialize_runtime_version(*r), R"({"base_version":"1.0.0","patch_version":1,"display_version":"1.0.1"})");
  EXPECT_EQ(rec_.status_events(),
            (std::vector<std::string>{"agent.update.progress.downloading@0", "agent.update.progress.downloading@100",
                                      "agent.update.progress.stopping@100", "agent.update.progress.restarting@100"}));
  EXPECT_EQ(rec_.closed, (std::vector<std::string>{"QB-11", "QB-12", "QB-13"}));
  auto bundle = active_patch_bundle_name(data_ / "runtime");
  ASSERT_TRUE(bundle.has_value());
  // Each instance was started again on the new bundle, and opened it with its key line's key.
  for (std::string id : {"QB-11", "QB-12", "QB-13"}) {
    auto rec = fake_record(id);
    ASSERT_TRUE(rec.contains("bundle")) << id << rec.dump();
    EXPECT_EQ(rec["bundle"].value("path", ""), bundle->string()) << id;
    EXPECT_TRUE(rec["bundle"].value("opened", false)) << id << rec.dump();
  }
  EXPECT_EQ(rt_.block_on(active_instance_ids(*manager_)).size(), 3u);
}

TEST_F(UpdateInstall, StopAndStartFailuresAskForAManualRestart) {
  write_registry({"QB-21", "QB-22", "QB-23"});
  start_agent();
  start_server(patch_config("ae1"));
  // An earlier patch the instances run on.
  ASSERT_TRUE(install_patch_blocking(data_ / "runtime", test_support::make_bundle_container("older"), "1.0.0-p1",
                                     test_support::bundle_password())
                  .has_value());
  auto old_bundle = active_patch_bundle_name(data_ / "runtime");
  ASSERT_TRUE(old_bundle);
  start_all({"QB-21", "QB-22", "QB-23"});

  // B2's stop fails: its registry update cannot be saved (a folder sits where the registry's
  // temporary file goes) though the process ends. B3's start fails: it exits at once.
  const fs::path blocker = data_ / ("runtime-instances.tmp-" + std::to_string(::getpid()));
  rec_.on_close = [&](const std::string& id) {
    if (id == "QB-22") fs::create_directories(blocker / "x");
    if (id == "QB-23") {
      fs::remove_all(blocker);
      fake_switches("QB-23", {"EXIT_CODE=1"});
    }
  };
  auto r = rt_.block_on(apply_runtime_update(context()));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), message_error("agent.update.restartManually"));
  // The patch stays installed; B1 runs on it; B2 was not started again; B3 failed to start.
  EXPECT_EQ(installed_runtime_version(data_ / "runtime").display_version, "1.0.1");
  auto ids = rt_.block_on(active_instance_ids(*manager_));
  EXPECT_EQ(ids, (std::vector<std::string>{"QB-21"}));
  auto rec = fake_record("QB-21");
  EXPECT_EQ(rec["bundle"].value("path", ""), active_patch_bundle_name(data_ / "runtime")->string());
  // The bundle an instance that failed to stop may still run on survives the prune.
  EXPECT_TRUE(fs::exists(*old_bundle));
  EXPECT_EQ(rec_.status_events().back(), "agent.update.progress.restarting@100");
}

TEST_F(UpdateInstall, NoActiveInstanceAndRefusedCandidates) {
  write_registry({"QB-31"});
  start_agent();
  nlohmann::json config = patch_config();
  start_server(config);
  // No instance active: no stopping or restarting event, the bundles are still pruned.
  fs::create_directories(patch_dir());
  test_support::write_file(patch_dir() / "f-5.bundle", "stale");
  auto r = rt_.block_on(apply_runtime_update(context()));
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(rec_.status_events(), (std::vector<std::string>{"agent.update.progress.downloading@0",
                                                            "agent.update.progress.downloading@100"}));
  EXPECT_FALSE(fs::exists(patch_dir() / "f-5.bundle"));

  struct Case {
    const char* what;
    nlohmann::json file;  // replaces the patch file's description
    nlohmann::json faults;
    std::string expected;
  };
  const std::vector<Case> cases = {
      // Refused unfetched: a candidate not accepted, like one whose bytes do not match.
      {"empty expected hash", {{"kind", "patch"}, {"hash_fault", "empty"}, {"seed", "p102"}}, nullptr,
       "agent.update.downloadIncomplete"},
      {"wrong hash", {{"kind", "patch"}, {"hash_fault", "wrong"}, {"seed", "p102"}}, nullptr,
       "agent.update.downloadIncomplete"},
      {"html page", {{"kind", "patch"}, {"fault", "html"}, {"seed", "p102"}}, nullptr, "agent.update.downloadIncomplete"},
      {"wrong bundle key", {{"kind", "patch"}, {"fault", "wrong_bundle_key"}, {"seed", "p102"}}, nullptr,
       "agent.update.invalidPackage"},
      {"too large", {{"kind", "patch"}, {"declared_size", 67108865}, {"seed", "p102"}}, nullptr,
       "agent.update.tooLarge"},
      {"not found", {{"kind", "patch"}, {"seed", "p102"}}, {{kPatchPath, {{{"fault", "status"}, {"status", 404}}}}},
       "agent.update.downloadIncomplete"},
  };
  for (const auto& k : cases) {
    // The installed version is now 1.0.1: offer 1.0.2.
    nlohmann::json summary = config["summary"];
    summary["patch"]["version"] = "1.0.2";
    ASSERT_TRUE(server_.control({{"files", {{kPatchPath, k.file}}},
                                 {"summary", summary},
                                 {"faults", k.faults.is_null() ? nlohmann::json::object() : k.faults}}))
        << k.what;
    const std::string before = test_support::read_file(patch_version_path(data_ / "runtime"));
    auto f = rt_.block_on(apply_runtime_update(context()));
    ASSERT_FALSE(f.has_value()) << k.what;
    EXPECT_EQ(f.error(), message_error(k.expected)) << k.what;
    EXPECT_EQ(test_support::read_file(patch_version_path(data_ / "runtime")), before) << k.what;
  }
  // Offers other than a patch.
  ASSERT_TRUE(server_.control({{"summary", nlohmann::json::object()}, {"faults", nlohmann::json::object()}}));
  auto none = rt_.block_on(apply_runtime_update(context()));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), message_error("agent.update.noUpdate"));
}

TEST_F(UpdateInstall, LocalPatchFileThroughThePicker) {
  write_registry({"QB-41"});
  start_agent();
  nlohmann::json config = patch_config("zipcrypto");
  start_server(config);
  start_all({"QB-41"});
  const fs::path copy = build_package(config, kPatchPath, root_ / "saved under another name.wpatch");
  auto picker = [](std::optional<fs::path> answer) -> PatchFilePicker {
    return [answer]() -> Result<std::optional<fs::path>> { return answer; };
  };
  // Cancelled: null, nothing happens.
  auto r = rt_.block_on(install_runtime_patch_from_file(context(), picker(std::nullopt)));
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->has_value());
  EXPECT_TRUE(rec_.events.empty());
  // A dialog that could not run.
  auto broken = rt_.block_on(install_runtime_patch_from_file(
      context(), []() -> Result<std::optional<fs::path>> { return fail(std::string("no display")); }));
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error(), message_error("agent.update.localPatchReadFailed"));
  // A folder, a missing file and a file that matches nothing offered.
  for (auto& [path, key] : std::vector<std::pair<fs::path, std::string>>{
           {root_, "agent.update.localPatchMismatch"},
           {root_ / "missing.wpatch", "agent.update.localPatchReadFailed"}}) {
    auto f = rt_.block_on(install_runtime_patch_from_file(context(), picker(path)));
    ASSERT_FALSE(f.has_value()) << path;
    EXPECT_EQ(f.error(), message_error(key)) << path;
  }
  test_support::write_file(root_ / "other.wpatch", test_support::make_patch_package(test_support::make_bundle_container("x")));
  auto other = rt_.block_on(install_runtime_patch_from_file(context(), picker(root_ / "other.wpatch")));
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error(), message_error("agent.update.localPatchMismatch"));

  // Through a link, under another name: accepted, installed, the instance restarted.
  fs::create_symlink(copy, root_ / "link.wpatch");
  rec_.events.clear();
  auto ok = rt_.block_on(install_runtime_patch_from_file(context(), picker(root_ / "link.wpatch")));
  ASSERT_TRUE(ok.has_value()) << ok.error();
  ASSERT_TRUE(ok->has_value());
  EXPECT_EQ((*ok)->display_version, "1.0.1");
  EXPECT_EQ(rec_.status_events(), (std::vector<std::string>{"agent.update.progress.installing@null",
                                                            "agent.update.progress.stopping@100",
                                                            "agent.update.progress.restarting@100"}));
  EXPECT_TRUE(fake_record("QB-41")["bundle"].value("opened", false));
  EXPECT_TRUE(fs::exists(copy));  // the chosen file is only read
}

TEST_F(UpdateInstall, FullPackageDownloadedReusedAndOpened) {
  write_registry({"QB-51", "QB-52"});
  start_agent();
  start_server(full_config(3 * 1024 * 1024 + 5));
  // Leftovers of earlier downloads go when a package is fetched.
  fs::create_directories(data_ / "update");
  test_support::write_file(data_ / "update" / "Quorbelin-1.5.0-darwin-x64.dmg", "older");

  auto pending = rt_.block_on(download_full_update_package(context(), data_));
  ASSERT_TRUE(pending.has_value()) << pending.error();
  const fs::path final_path = data_ / "update" / "Quorbelin-2.0.1-darwin-x64.dmg";
  EXPECT_EQ(pending->path, final_path);
  EXPECT_EQ(pending->version, "2.0.1");
  std::set<std::string> names;
  for (auto& e : fs::directory_iterator(data_ / "update")) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"Quorbelin-2.0.1-darwin-x64.dmg"}));
  EXPECT_EQ(fs::file_size(final_path), 3u * 1024 * 1024 + 5);
  auto events = rec_.status_events();
  EXPECT_EQ(events.front(), "agent.update.progress.downloading@0");
  EXPECT_EQ(events.back(), "agent.update.progress.downloaded@100");

  // The second download finds the package in place and fetches nothing.
  std::size_t fetched = server_.settled_requests_for(kFullPath).size();
  rec_.events.clear();
  auto again = rt_.block_on(download_full_update_package(context(), data_));
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(server_.settled_requests_for(kFullPath).size(), fetched);
  EXPECT_EQ(rec_.status_events(), (std::vector<std::string>{"agent.update.progress.downloading@0",
                                                            "agent.update.progress.downloaded@100"}));

  // Install: every instance stopped, the opener handed the path.
  start_all({"QB-51", "QB-52"});
  std::vector<std::string> opened;
  auto opener = [&](std::string code) {
    return [&opened, code](const std::string& path) -> Result<void> {
      opened.push_back(path);
      if (code == "fail") return fail(std::string("opener failed"));
      return {};
    };
  };
  rec_.events.clear();
  // An opener that fails: the instances come back.
  auto failed = rt_.block_on(install_full_update(context(), *pending, opener("fail")));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), message_error("agent.update.fullOpenFailed"));
  EXPECT_EQ(rt_.block_on(active_instance_ids(*manager_)).size(), 2u);
  EXPECT_EQ(rec_.status_events(), (std::vector<std::string>{"agent.update.progress.stopping@100",
                                                            "agent.update.progress.restarting@100"}));
  // A package changed on disk: refused before the opener runs, the instances come back.
  std::string bytes = test_support::read_file(final_path);
  bytes[100] ^= 1;
  test_support::write_file(final_path.string() + ".changed", bytes);
  PendingFullUpdate changed = *pending;
  changed.path = final_path.string() + ".changed";
  auto refused = rt_.block_on(install_full_update(context(), changed, opener("ok")));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), message_error("agent.update.invalidPackage"));
  EXPECT_EQ(opened.size(), 1u);
  EXPECT_EQ(rt_.block_on(active_instance_ids(*manager_)).size(), 2u);
  // Success: both stopped, the opener got the package's path.
  rec_.events.clear();
  rec_.closed.clear();
  auto done = rt_.block_on(install_full_update(context(), *pending, opener("ok")));
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_EQ(opened.back(), final_path.string());
  EXPECT_TRUE(rt_.block_on(active_instance_ids(*manager_)).empty());
  EXPECT_EQ(rec_.closed, (std::vector<std::string>{"QB-51", "QB-52"}));
  EXPECT_EQ(rec_.status_events(), (std::vector<std::string>{"agent.update.progress.stopping@100"}));
}

TEST_F(UpdateInstall, FullDownloadFailuresLeaveNoPartialFile) {
  write_registry({});
  start_agent();
  start_server(full_config(200000));
  struct Case {
    const char* what;
    nlohmann::json files;
    nlohmann::json faults;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"404", nlohmann::json::object(), {{kFullPath, {{{"fault", "status"}, {"status", 404}}}}},
       "agent.update.downloadIncomplete"},
      {"bad signature", {{kFullPath, {{"kind", "full"}, {"size", 200000}, {"sig_fault", "non_canonical_s"}}}},
       nlohmann::json::object(), "agent.update.invalidPackage"},
      {"size differs", {{kFullPath, {{"kind", "full"}, {"size", 200000}, {"announced_size", 200001}}}},
       nlohmann::json::object(), "agent.update.invalidPackage"},
  };
  for (const auto& k : cases) {
    ASSERT_TRUE(server_.control({{"files", k.files}, {"faults", k.faults}})) << k.what;
    auto r = rt_.block_on(download_full_update_package(context(), data_));
    ASSERT_FALSE(r.has_value()) << k.what;
    EXPECT_EQ(r.error(), message_error(k.expected)) << k.what;
    EXPECT_FALSE(fs::exists(data_ / "update" / "Quorbelin-2.0.1-darwin-x64.dmg.partial")) << k.what;
  }
  // The update folder's path taken by a file.
  fs::remove_all(data_ / "update");
  test_support::write_file(data_ / "update", "a file");
  auto r = rt_.block_on(download_full_update_package(context(), data_));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), message_error("agent.update.saveFailed"));
}

// A file at the package's final name is kept only when it passes the package check: a damaged,
// a cut or an empty file, and a link to the genuine package elsewhere, are each replaced by a
// fresh download, and the link's target is left as it was.
TEST_F(UpdateInstall, FileAtTheFinalNameIsKeptOnlyWhenItPassesItsCheck) {
  write_registry({});
  start_agent();
  start_server(full_config(300000));
  const fs::path update = data_ / "update";
  const fs::path final_path = update / "Quorbelin-2.0.1-darwin-x64.dmg";
  auto first = rt_.block_on(download_full_update_package(context(), data_));
  ASSERT_TRUE(first.has_value()) << first.error();
  const std::string genuine = test_support::read_file(final_path);
  const fs::path elsewhere = root_ / "genuine-copy.dmg";
  test_support::write_file(elsewhere, genuine);

  std::string damaged = genuine;
  damaged[1000] ^= 1;
  struct Case {
    const char* what;
    std::function<void()> plant;
  };
  const std::vector<Case> cases = {
      {"one byte changed", [&] { test_support::write_file(final_path, damaged); }},
      {"cut short", [&] { test_support::write_file(final_path, genuine.substr(0, genuine.size() / 2)); }},
      {"empty", [&] { test_support::write_file(final_path, ""); }},
      {"link to the genuine package", [&] { fs::create_symlink(elsewhere, final_path); }},
  };
  for (const auto& c : cases) {
    fs::remove_all(update);
    fs::create_directories(update);
    c.plant();
    const std::size_t fetched = server_.settled_requests_for(kFullPath).size();
    auto again = rt_.block_on(download_full_update_package(context(), data_));
    ASSERT_TRUE(again.has_value()) << c.what << ": " << again.error();
    EXPECT_EQ(server_.settled_requests_for(kFullPath).size(), fetched + 1) << c.what << ": the file in place was kept";
    EXPECT_FALSE(fs::is_symlink(final_path)) << c.what;
    EXPECT_TRUE(test_support::read_file(final_path) == genuine) << c.what;
  }
  EXPECT_TRUE(test_support::read_file(elsewhere) == genuine);
}

// Something planted at the partial path once the update folder is ready: a link (to a file of
// the user's, or to a name that does not exist yet) is not written through, and a FIFO does not
// hold the open until a reader comes. The download ends at once with agent.update.saveFailed,
// before any package request, and what was planted is left as it was.
TEST_F(UpdateInstall, LinkOrFifoAtThePartialPathIsNeitherFollowedNorWaitedFor) {
  write_registry({});
  start_agent();
  start_server(full_config(200000));
  const fs::path partial = data_ / "update" / "Quorbelin-2.0.1-darwin-x64.dmg.partial";
  const fs::path victim = root_ / "victim.txt";
  const fs::path not_yet = root_ / "made-through-the-link.dmg";
  test_support::write_file(victim, "the user's own file");
  struct Case {
    const char* what;
    std::function<void()> plant;
    fs::file_type left;
  };
  const std::vector<Case> cases = {
      {"link to a file", [&] { fs::create_symlink(victim, partial); }, fs::file_type::symlink},
      {"dangling link", [&] { fs::create_symlink(not_yet, partial); }, fs::file_type::symlink},
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(partial.c_str(), 0600), 0); }, fs::file_type::fifo},
  };
  for (const auto& c : cases) {
    auto plant = [&](std::string_view point) {
      if (point == "full-folder-ready") c.plant();
    };
    auto r = under_watchdog<Result<PendingFullUpdate>>(
        [&] { return rt_.block_on(download_full_update_package(context(), data_, plant)); },
        [&] { release_fifo(partial); });
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error(), message_error("agent.update.saveFailed")) << c.what;
    EXPECT_EQ(fs::symlink_status(partial).type(), c.left) << c.what;
    EXPECT_EQ(test_support::read_file(victim), "the user's own file") << c.what;
    EXPECT_FALSE(fs::exists(fs::symlink_status(not_yet))) << c.what;
    EXPECT_TRUE(server_.settled_requests_for(kFullPath).empty()) << c.what;
  }
}

// The update folder on a full file system. With no inode left once the folder is made, creating
// the partial file fails; with no block left, writing the body does. Both are reported as
// agent.update.diskFull (the error is the one of the call that failed, on the thread that made
// it), and no partial file stays behind.
TEST_F(UpdateInstall, FullDiskWhileTheFullPackageIsSaved) {
  write_registry({});
  start_agent();
  start_server(full_config(600000));  // more than the sink's buffer: it writes while the body comes
  struct Case {
    const char* what;
    std::string options;  // the tmpfs root takes one inode and the update folder the other
  };
  const std::vector<Case> cases = {{"no inode for the partial file", "size=1m,nr_inodes=2,mode=0700"},
                                   {"no room for the body", "size=64k,mode=0700"}};
  for (const auto& c : cases) {
    const fs::path disk = root_ / "small-disk";
    fs::create_directories(disk);
    test_support::TmpfsMount mount(disk, c.options);
    if (!mount.mounted()) GTEST_SKIP() << mount.error();
    auto r = rt_.block_on(download_full_update_package(context(), disk));
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error(), message_error("agent.update.diskFull")) << c.what;
    EXPECT_FALSE(fs::exists(fs::symlink_status(disk / "update" / "Quorbelin-2.0.1-darwin-x64.dmg.partial"))) << c.what;
  }
}

// A FIFO at the recorded package's path when the install checks it: the check fails at once
// with agent.update.invalidPackage instead of blocking with every instance stopped and the
// update lock held, the opener is not run, and the instance that ran is started again.
TEST_F(UpdateInstall, FifoAtThePackagePathFailsTheInstallAtOnce) {
  write_registry({"QB-61"});
  start_agent();
  start_server(full_config(100000));
  auto pending = rt_.block_on(download_full_update_package(context(), data_));
  ASSERT_TRUE(pending.has_value()) << pending.error();
  start_all({"QB-61"});
  fs::remove(pending->path);
  ASSERT_EQ(::mkfifo(pending->path.c_str(), 0600), 0);
  rec_.events.clear();
  bool opened = false;
  auto opener = [&opened](const std::string&) -> Result<void> {
    opened = true;
    return {};
  };
  auto r = under_watchdog<Status>([&] { return rt_.block_on(install_full_update(context(), *pending, opener)); },
                                  [&] { release_fifo(pending->path); });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), message_error("agent.update.invalidPackage"));
  EXPECT_FALSE(opened);
  EXPECT_EQ(rt_.block_on(active_instance_ids(*manager_)), (std::vector<std::string>{"QB-61"}));
  EXPECT_EQ(rec_.status_events(), (std::vector<std::string>{"agent.update.progress.stopping@100",
                                                            "agent.update.progress.restarting@100"}));
}

TEST_F(UpdateInstall, DownloadLinkForEachKind) {
  write_registry({});
  start_agent();
  nlohmann::json config = patch_config();
  start_server(config);
  auto link = rt_.block_on(update_download_link(endpoints_, data_ / "runtime", UpdateKind::patch));
  ASSERT_TRUE(link.has_value()) << link.error();
  EXPECT_TRUE(link->starts_with(server_.http_base() + kPatchPath + "?_t=")) << *link;
  EXPECT_NE(link->find("&_s="), std::string::npos);
  auto full = rt_.block_on(update_download_link(endpoints_, data_ / "runtime", UpdateKind::full));
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error(), message_error("agent.update.noUpdate"));
  // A full offer whose first link ends with "/" and whose second is an absolute https address.
  nlohmann::json summary = {{"full",
                             {{"version", "2.0.1"},
                              {"files", {{"darwin-x64", {{"key", {"https://mirror.example/dl/", "https://mirror.example/dl/Q.dmg"}}}}}}}}};
  ASSERT_TRUE(server_.control({{"summary", summary}}));
  full = rt_.block_on(update_download_link(endpoints_, data_ / "runtime", UpdateKind::full));
  ASSERT_TRUE(full.has_value()) << full.error();
  EXPECT_EQ(*full, "https://mirror.example/dl/Q.dmg");
}

// The helper process of the next test (see main below): downloads the full package into the
// data folder it is given and kills itself at the named point. Returns only when it was not
// killed, with a failing exit code.
int download_killed_at(const std::string& point) {
  const fs::path data = std::getenv("QB_HELPER_DATA");
  auto manager = build_runtime_instance_manager(data);
  if (!manager) return std::fprintf(stderr, "the instance manager could not be built\n"), 2;
  auto network = create_network_manager(data, (*manager)->runtime_root(), *(*manager)->access_token());
  if (!network) return std::fprintf(stderr, "the network manager could not be built\n"), 2;
  UpdateEndpoints ep = built_in_update_endpoints();
  ep.base_urls = {std::getenv("QB_HELPER_BASE")};
  UpdateContext ctx{**manager, *network, ep, {}, {}, {}, {}, {}};
  AsyncRuntime rt(1);
  auto r = rt.block_on(download_full_update_package(ctx, data, [point](std::string_view p) {
    if (p == point) ::raise(SIGKILL);
  }));
  std::fprintf(stderr, "the point was not reached: %s\n", r ? "downloaded" : r.error().c_str());
  return 1;
}

// A download killed before and after the package's rename: the next start's cleanup leaves
// either nothing or the complete, valid package, which the next download reuses.
TEST_F(UpdateInstall, FullDownloadKilledAroundTheRename) {
  write_registry({});
  start_agent();
  start_server(full_config(1024 * 1024));
  const fs::path final_path = data_ / "update" / "Quorbelin-2.0.1-darwin-x64.dmg";
  for (std::string point : {"full-verified", "full-renamed"}) {
    fs::remove_all(data_ / "update");
    std::vector<std::string> env_text = {"QB_HELPER_KILL_AT=" + point, "QB_HELPER_DATA=" + data_.string(),
                                         "QB_HELPER_BASE=" + server_.http_base()};
    for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string self = fs::read_symlink("/proc/self/exe").string();
    std::vector<char*> argv = {self.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << point << " status " << status;

    rt_.block_on(startup_update_cleanup_files(data_, data_ / "runtime"));
    EXPECT_FALSE(fs::exists(final_path.string() + ".partial")) << point;
    EXPECT_EQ(fs::exists(final_path), point == "full-renamed") << point;
    std::size_t fetched = server_.settled_requests_for(kFullPath).size();
    auto again = rt_.block_on(download_full_update_package(context(), data_));
    ASSERT_TRUE(again.has_value()) << point << ": " << again.error();
    // A package that survived is reused; a lost one is fetched again.
    EXPECT_EQ(server_.settled_requests_for(kFullPath).size(), fetched + (point == "full-renamed" ? 0 : 1)) << point;
    EXPECT_EQ(fs::file_size(final_path), 1024u * 1024) << point;
  }
}

TEST(UpdateCleanup, PreparedDataFolder) {
  test_support::TempDir dir{"qb-update-cleanup"};
  const fs::path data = dir.path(), update = data / "update", patch = data / "runtime" / "patch";
  fs::create_directories(update);
  fs::create_directories(patch);
  test_support::write_file(patch / "f-1.bundle", "stale");
  const std::vector<std::string> stay = {"Quorbelin-1.2.0-darwin-x64.dmg", "Quorbelin-10.0-darwin-x64.dmg"};
  const std::vector<std::string> go = {"Quorbelin-1.2.0-darwin-x64.dmg.partial", "Quorbelin-1.0.0-darwin-x64.dmg",
                                       "Quorbelin-0.9.0-darwin-x64.dmg", "Quorbelin-1.2.0-linux-x64.tar.gz",
                                       "Quorbelin-1.2.0-darwin-x64.DMG", "quorbelin-1.2.0-darwin-x64.dmg",
                                       "notes.txt", "Quorbelin--darwin-x64.dmg", "Quorbelin-abc-darwin-x64.dmg"};
  for (auto& n : stay) test_support::write_file(update / n, "x");
  for (auto& n : go) test_support::write_file(update / n, "x");
  fs::create_directories(update / "Quorbelin-3.0.0-darwin-x64.dmg" / "inner");
  const fs::path target = dir.path() / "target.dmg";
  test_support::write_file(target, "keep me");
  fs::create_symlink(target, update / "Quorbelin-4.0.0-darwin-x64.dmg");

  AsyncRuntime rt(1);
  rt.block_on(startup_update_cleanup_files(data, data / "runtime"));
  std::set<std::string> names;
  for (auto& e : fs::directory_iterator(update)) names.insert(e.path().filename().string());
  EXPECT_EQ(names, std::set<std::string>(stay.begin(), stay.end()));
  EXPECT_TRUE(fs::exists(target));
  EXPECT_FALSE(fs::exists(patch / "f-1.bundle"));  // stale bundles go too

  // An update folder that is a link, or a file, is left alone.
  fs::remove_all(update);
  fs::create_directories(dir.path() / "elsewhere");
  test_support::write_file(dir.path() / "elsewhere" / "notes.txt", "x");
  fs::create_directory_symlink(dir.path() / "elsewhere", update);
  rt.block_on(startup_update_cleanup_files(data, data / "runtime"));
  EXPECT_TRUE(fs::exists(dir.path() / "elsewhere" / "notes.txt"));
}

// A local patch file installed while an instance still runs on a bundle the record no longer
// names: the install's own prune keeps that bundle until the instance is stopped, and the prune
// after the restart removes it.
TEST_F(UpdateInstall, LocalPatchFileKeepsTheBundlesOfRunningInstances) {
  write_registry({"QB-51"});
  start_agent();
  nlohmann::json config = patch_config("ae2");
  start_server(config);
  const fs::path copy = build_package(config, kPatchPath, root_ / "local.wpatch");
  ASSERT_TRUE(install_patch_blocking(data_ / "runtime", test_support::make_bundle_container("first"), "1.0.0-p1",
                                     test_support::bundle_password())
                  .has_value());
  const auto first = active_patch_bundle_name(data_ / "runtime");
  ASSERT_TRUE(first);
  start_all({"QB-51"});
  ASSERT_EQ(fake_record("QB-51")["bundle"].value("path", ""), first->string());
  // A newer record while the instance keeps running on the first bundle, as every install keeps it.
  ASSERT_TRUE(install_patch_blocking(data_ / "runtime", test_support::make_bundle_container("second"), "1.0.0-p2",
                                     test_support::bundle_password(), {*first})
                  .has_value());
  ASSERT_NE(active_patch_bundle_name(data_ / "runtime"), first);

  // The window closes just before its instance is stopped, after the install's prune.
  std::optional<bool> first_there_before_stop;
  rec_.on_close = [&](const std::string& id) {
    if (id == "QB-51") first_there_before_stop = fs::exists(*first);
  };
  auto ok = rt_.block_on(install_runtime_patch_from_file(
      context(), [&]() -> Result<std::optional<fs::path>> { return std::optional<fs::path>(copy); }));
  ASSERT_TRUE(ok.has_value()) << ok.error();
  ASSERT_TRUE(ok->has_value());
  EXPECT_EQ((*ok)->display_version, "1.0.1");
  ASSERT_TRUE(first_there_before_stop.has_value());
  EXPECT_TRUE(*first_there_before_stop) << "the install pruned the bundle of a running instance";
  EXPECT_EQ(fake_record("QB-51")["bundle"].value("path", ""), active_patch_bundle_name(data_ / "runtime")->string());
  EXPECT_FALSE(fs::exists(*first));
}

}  // namespace

// The program runs as the download helper when it is given a point to be killed at, before
// GoogleTest sees it, so the helper is no test of its own; otherwise it runs its tests. The
// linker takes GoogleTest's own main from its archive only when the program defines none.
int main(int argc, char** argv) {
  if (const char* at = std::getenv("QB_HELPER_KILL_AT")) return download_killed_at(at);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
