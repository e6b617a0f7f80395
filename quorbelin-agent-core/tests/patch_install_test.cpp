// Installing a patch bundle and pruning the bundles the record no longer names: the record's
// exact form, the one-rename switch, failures that leave nothing behind, leftovers, links, a
// record read that fails for a passing reason, installs whose clock names a bundle that is
// already there, and processes killed at every step of an install: afterwards the agent reports
// the old or the new version, and its bundle is there and authenticates. Last, real Runtime
// processes (the fake Runtime) keep the bundle they were handed through every prune: the
// start-up cleanup's, an install's own and the one after a restart.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "common/message.hpp"
#include "full_update/update_cleanup.hpp"
#include "instances/embedded_values.hpp"
#include "instances/runtime_version.hpp"
#include "patch/patch_apply.hpp"
#include "patch/patch_install.hpp"
#include "patch/patch_package.hpp"

#include "supervision_fixture.hpp"
#include "support/patch_fixtures.hpp"
#include "support/test_files.hpp"
#include "update_server_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qb;
using namespace qb::test_support;

const std::string kSaveFailed = message_error("agent.update.saveFailed");
const std::string kInvalid = message_error("agent.update.invalidPackage");

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
  return out;
}

std::string record_json(std::string_view bundle, std::string_view base = "1.0.0", unsigned version = 1) {
  return "{\"version\":" + std::to_string(version) + ",\"baseVersion\":\"" + std::string(base) +
         "\",\"appliedAt\":\"1\",\"displayVersion\":\"1.0.1\",\"bundle\":\"" + std::string(bundle) + "\"}";
}

std::string secret() { return bundle_password(); }

class PatchInstall : public ::testing::Test {
 protected:
  TempDir dir{"qb-patch-install"};
  fs::path root = dir.path() / "runtime";
  fs::path patch = root / "patch";
};

TEST_F(PatchInstall, WritesBundleAndOneLineRecordKeepingThePreviousBundle) {
  fs::create_directories(patch);
  write_file(patch / "f-10.bundle", make_bundle_container("old"));
  write_file(patch / "version.json", record_json("f-10.bundle"));
  const std::string c = make_bundle_container("new runtime");
  ASSERT_TRUE(install_patch_blocking(root, c, "1.0.3", secret()).has_value());

  auto names = names_in(patch);
  ASSERT_EQ(names.size(), 3u) << ::testing::PrintToString(names);
  EXPECT_TRUE(names.count("f-10.bundle"));
  std::string record = read_file(patch / "version.json");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(record, m, std::regex(
      R"re(\{"version":1,"baseVersion":"1\.0\.0","appliedAt":"[1-9][0-9]*","displayVersion":"1\.0\.3","bundle":"(f-[0-9]+\.bundle)"\})re")))
      << record;
  EXPECT_EQ(read_file(patch / m[1].str()), c);
  EXPECT_EQ(installed_runtime_version(root), (RuntimeVersionRecord{"1.0.0", 1, "1.0.3"}));
  EXPECT_EQ(active_patch_bundle_name(root), patch / m[1].str());

  // The pruning after the restart removes the old bundle.
  prune_patch_bundles_blocking(root);
  EXPECT_EQ(names_in(patch), (std::set<std::string>{m[1].str(), "version.json"}));
}

TEST_F(PatchInstall, CreatesTheFolderAndRefusesLinks) {
  // Missing folder: created.
  ASSERT_TRUE(install_patch_blocking(root, make_bundle_container("a"), "1.0.1", secret()).has_value());
  EXPECT_EQ(names_in(patch).size(), 2u);

  // The patch folder as a link: refused, nothing written behind it.
  TempDir other{"qb-patch-target"};
  fs::path root2 = dir.path() / "runtime2";
  fs::create_directories(root2);
  fs::create_directory_symlink(other.path(), root2 / "patch");
  auto r = install_patch_blocking(root2, make_bundle_container("a"), "1.0.1", secret());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), kSaveFailed);
  EXPECT_TRUE(names_in(other.path()).empty());

  // version.json as a link: refused, the link and its target untouched, no new bundle left.
  fs::path root3 = dir.path() / "runtime3";
  fs::create_directories(root3 / "patch");
  write_file(other.path() / "elsewhere.json", "target");
  fs::create_symlink(other.path() / "elsewhere.json", root3 / "patch" / "version.json");
  r = install_patch_blocking(root3, make_bundle_container("a"), "1.0.1", secret());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), kSaveFailed);
  EXPECT_EQ(names_in(root3 / "patch"), (std::set<std::string>{"version.json"}));
  EXPECT_EQ(read_file(other.path() / "elsewhere.json"), "target");
}

TEST_F(PatchInstall, FailuresLeaveNothingOfTheInstall) {
  fs::create_directories(patch);
  write_file(patch / "f-10.bundle", make_bundle_container("old"));
  write_file(patch / "version.json", record_json("f-10.bundle"));
  const std::string before = read_file(patch / "version.json");

  // A container that does not authenticate: nothing written at all.
  auto r = install_patch_blocking(root, make_bundle_container("x", std::string(32, 'w')), "1.0.2", secret());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), kInvalid);
  EXPECT_EQ(names_in(patch), (std::set<std::string>{"f-10.bundle", "version.json"}));

  // The switch itself fails (a folder sits where the record belongs, as a stand-in for any
  // failing rename): the new bundle and the temporary record are gone again.
  fs::path root2 = dir.path() / "r2";
  fs::create_directories(root2 / "patch" / "version.json" / "inside");
  r = install_patch_blocking(root2, make_bundle_container("new"), "1.0.2", secret());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), kSaveFailed);
  EXPECT_EQ(names_in(root2 / "patch"), (std::set<std::string>{"version.json"}));
  EXPECT_EQ(read_file(patch / "version.json"), before);
}

TEST_F(PatchInstall, LeftoversGoButFoldersOfTheSameNameStay) {
  fs::create_directories(patch);
  write_file(patch / "version.json.99.123.partial", "{");
  write_file(patch / "version.json.99.124.old", "{");
  write_file(patch / "version.json.99.125.previous", "{");
  fs::create_directories(patch / "version.json.99.126.partial");
  ASSERT_TRUE(install_patch_blocking(root, make_bundle_container("a"), "1.0.1", secret()).has_value());
  auto names = names_in(patch);
  EXPECT_FALSE(names.count("version.json.99.123.partial"));
  EXPECT_FALSE(names.count("version.json.99.124.old"));
  EXPECT_FALSE(names.count("version.json.99.125.previous"));
  EXPECT_TRUE(names.count("version.json.99.126.partial"));
  EXPECT_EQ(names.size(), 3u);
}

TEST_F(PatchInstall, PruneByRecord) {
  struct Case {
    const char* what;
    std::string record;  // empty: no record
    std::set<std::string> expected;
  };
  const std::set<std::string> seed = {"f-10.bundle", "f-20.bundle", "f.bundle", "notes.txt", "f-1a2.bundle",
                                      "x.partial", "y.old", "z.previous"};
  const std::vector<Case> cases = {
      {"names 20", record_json("f-20.bundle"), {"f-20.bundle", "notes.txt", "f-1a2.bundle", "version.json"}},
      {"no bundle member", R"({"version":1,"baseVersion":"1.0.0","appliedAt":"1","displayVersion":""})",
       {"f.bundle", "notes.txt", "f-1a2.bundle", "version.json"}},
      {"other base", record_json("f-20.bundle", "2.0.0"), {"notes.txt", "f-1a2.bundle"}},
      {"version 0", record_json("f-20.bundle", "1.0.0", 0), {"notes.txt", "f-1a2.bundle"}},
      {"missing bundle", record_json("f-30.bundle"), {"notes.txt", "f-1a2.bundle"}},
      {"bad bundle name", record_json("../f-20.bundle"), {"notes.txt", "f-1a2.bundle"}},
      {"unparsable", "{not json", {"notes.txt", "f-1a2.bundle"}},
      {"no record", "", {"notes.txt", "f-1a2.bundle"}},
  };
  for (const auto& k : cases) {
    fs::remove_all(patch);
    fs::create_directories(patch);
    for (const auto& n : seed) write_file(patch / n, make_bundle_container(n));
    fs::create_directories(patch / "f-40.bundle");  // folders are never removed
    std::set<std::string> expected = k.expected;
    expected.insert("f-40.bundle");
    if (!k.record.empty()) write_file(patch / "version.json", k.record);
    prune_patch_bundles_blocking(root);
    EXPECT_EQ(names_in(patch), expected) << k.what;
  }
  // No patch folder: nothing happens.
  fs::remove_all(patch);
  prune_patch_bundles_blocking(root);
  EXPECT_FALSE(fs::exists(patch));
}

TEST_F(PatchInstall, PruneKeepsBundlesStillInUse) {
  fs::create_directories(patch);
  write_file(patch / "f-10.bundle", "a");
  write_file(patch / "f-20.bundle", "b");
  write_file(patch / "version.json", record_json("f-20.bundle"));
  prune_patch_bundles_blocking(root, {patch / "f-10.bundle"});
  EXPECT_EQ(names_in(patch), (std::set<std::string>{"f-10.bundle", "f-20.bundle", "version.json"}));
}

// With a clock before 1970 every install's bundle name is f-0.bundle; within one clock tick two
// installs get the same name as well. Whatever holds that name already stays as it is (the
// active bundle, one a running instance was started with, a link, a folder), and the install
// takes the next free number.
TEST_F(PatchInstall, AClockNameThatIsTakenIsNeverRemovedOrReused) {
  InstallHooks before_1970;
  before_1970.now = [] { return std::chrono::system_clock::time_point(-std::chrono::seconds(1)); };
  TempDir outside{"qb-patch-outside"};
  const fs::path target = outside.path() / "target";

  struct Case {
    const char* what;
    std::function<void()> plant;        // what holds f-0.bundle before the install under test
    std::vector<fs::path> keep;         // bundles in use by running instances
  };
  const std::vector<Case> cases = {
      {"the bundle an earlier install at the same clock reading made",
       [&] { ASSERT_TRUE(install_patch_blocking(root, make_bundle_container("held"), "1.0.1", secret(), {}, before_1970)); },
       {}},
      {"a bundle a running instance was started with",
       [&] {
         write_file(patch / "f-0.bundle", make_bundle_container("held"));
         write_file(patch / "f-7.bundle", make_bundle_container("active"));
         write_file(patch / "version.json", record_json("f-7.bundle"));
       },
       {patch / "f-0.bundle"}},
      {"a link to a file elsewhere", [&] { fs::create_symlink(target, patch / "f-0.bundle"); }, {}},
      {"a folder", [&] { fs::create_directories(patch / "f-0.bundle" / "inside"); }, {}},
  };
  for (const auto& k : cases) {
    fs::remove_all(root);
    fs::create_directories(patch);
    write_file(target, "held");
    k.plant();
    const fs::file_status held_status = fs::symlink_status(patch / "f-0.bundle");
    const std::string held = fs::is_regular_file(held_status) ? read_file(patch / "f-0.bundle") : "";

    const std::string fresh = make_bundle_container("fresh");
    auto r = install_patch_blocking(root, fresh, "1.0.2", secret(), k.keep, before_1970);

    // What held the name is untouched, whatever the install gave.
    EXPECT_EQ(fs::symlink_status(patch / "f-0.bundle").type(), held_status.type()) << k.what;
    if (fs::is_regular_file(held_status)) {
      EXPECT_EQ(read_file(patch / "f-0.bundle"), held) << k.what;
    }
    EXPECT_EQ(read_file(target), "held") << k.what;
    ASSERT_TRUE(r.has_value()) << k.what << ": " << r.error();
    // The record is whole and names the new bundle under the next number.
    EXPECT_EQ(read_file(patch / "version.json"),
              R"({"version":1,"baseVersion":"1.0.0","appliedAt":"0","displayVersion":"1.0.2","bundle":"f-1.bundle"})")
        << k.what;
    EXPECT_EQ(installed_runtime_version(root), (RuntimeVersionRecord{"1.0.0", 1, "1.0.2"})) << k.what;
    EXPECT_EQ(read_file(patch / "f-1.bundle"), fresh) << k.what;
  }
}

TEST_F(PatchInstall, RecordThatCannotBeReadForNowPrunesNothing) {
  fs::create_directories(patch);
  write_file(patch / "f-10.bundle", "a");
  write_file(patch / "f-20.bundle", "b");
  write_file(patch / "version.json", record_json("f-20.bundle"));
  // A child that has used up its file descriptors cannot open the record: a passing fault.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    rlimit lim{64, 64};
    ::setrlimit(RLIMIT_NOFILE, &lim);
    while (::dup(0) >= 0) {
    }
    prune_patch_bundles_blocking(root);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(names_in(patch), (std::set<std::string>{"f-10.bundle", "f-20.bundle", "version.json"}));
}

// A process installing a patch is killed at each step; the next start prunes as the start-up
// cleanup does and must find the old or the new version, with its bundle present and whole.
TEST_F(PatchInstall, KilledAtAnyStepLeavesOldOrNewVersion) {
  for (std::string point : {"bundle-written", "record-written", "record-renamed"}) {
    fs::remove_all(root);
    fs::create_directories(patch);
    const std::string old_bundle = make_bundle_container("old runtime");
    write_file(patch / "f-10.bundle", old_bundle);
    write_file(patch / "version.json",
               R"({"version":1,"baseVersion":"1.0.0","appliedAt":"1","displayVersion":"1.0.1","bundle":"f-10.bundle"})");
    const std::string new_bundle = make_bundle_container("new runtime");
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      InstallHooks hooks;
      hooks.checkpoint = [&](std::string_view at) {
        if (at == point) ::raise(SIGKILL);
      };
      (void)install_patch_blocking(root, new_bundle, "1.0.2", secret(), {}, hooks);
      ::_exit(3);  // the point was never reached
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << point;

    prune_patch_bundles_blocking(root);  // what the next start does first
    auto version = installed_runtime_version(root);
    auto bundle = active_patch_bundle_name(root);
    ASSERT_TRUE(bundle.has_value()) << point;
    const std::string content = read_file(*bundle);
    EXPECT_TRUE(decrypt_bundle_entry(content).has_value()) << point;
    if (point == "record-renamed") {
      EXPECT_EQ(version.display_version, "1.0.2");
      EXPECT_EQ(content, new_bundle);
    } else {
      EXPECT_EQ(version.display_version, "1.0.1") << point;
      EXPECT_EQ(content, old_bundle) << point;
    }
    // Nothing but the record and its bundle remains.
    EXPECT_EQ(names_in(patch), (std::set<std::string>{"version.json", bundle->filename().string()})) << point;
  }
}

// The agent launches fake Runtimes on patch bundles and keeps one running while a newer patch
// is recorded, as when its stop failed or it started on the record an install was replacing.
class PatchBundlesInUse : public qb::testing::SupervisionTest {
 protected:
  void SetUp() override {
    SupervisionTest::SetUp();
    ::unsetenv("FAKE_RUNTIME_REQUIRE_BUNDLE");
  }
};

TEST_F(PatchBundlesInUse, NoPruneRemovesTheBundleOfARunningRuntime) {
  const std::string kPatchPath = "/download/quorbelin/p-1.0.1.wpatch";
  write_registry({"QB-71", "QB-72"});
  start_agent();
  const fs::path rt = data_ / "runtime";
  const fs::path patch = rt / "patch";
  auto handed = [&](const std::string& id) { return fake_record(id)["bundle"].value("path", ""); };

  // QB-71 runs on the first patch and goes on running while a second one is recorded, on which
  // QB-72 starts.
  ASSERT_TRUE(install_patch_blocking(rt, make_bundle_container("first"), "1.0.0-p1", secret()).has_value());
  const fs::path first = active_patch_bundle_name(rt).value();
  ASSERT_TRUE(start("QB-71").has_value());
  ASSERT_TRUE(install_patch_blocking(rt, make_bundle_container("second"), "1.0.0-p2", secret()).has_value());
  const fs::path second = active_patch_bundle_name(rt).value();
  ASSERT_TRUE(start("QB-72").has_value());
  EXPECT_EQ(handed("QB-71"), first.string());
  EXPECT_EQ(handed("QB-72"), second.string());
  EXPECT_EQ(rt_.block_on(patch_bundles_in_use(*manager_)), (std::vector<fs::path>{first, second}));

  // The start-up cleanup keeps both.
  rt_.block_on(startup_update_cleanup_files(data_, rt, manager_.get()));
  EXPECT_EQ(names_in(patch), (std::set<std::string>{first.filename().string(), second.filename().string(),
                                                    "version.json"}));

  // A downloaded patch: its install prunes first, while both still run; the first bundle must
  // still be there when QB-71's window is closed just before its stop. After both restarted on
  // the new bundle, the final prune removes the two old ones.
  test_support::FakeUpdateServer server;
  ASSERT_TRUE(server.start(
      {{"files", {{kPatchPath, {{"kind", "patch"}, {"encryption", "ae2"}, {"seed", "p101"}}}}},
       {"summary",
        {{"patch",
          {{"version", "1.0.1"},
           {"base", "1.0.0"},
           {"files", {{"darwin-x64", {{"key", {"quorbelin/p-1.0.1.wpatch"}}, {"from", kPatchPath}}}}}}}}}}))
      << server.error();
  UpdateEndpoints endpoints = built_in_update_endpoints();
  endpoints.base_urls = {server.http_base()};
  UpdateContext ctx{*manager_, *network_, endpoints, {}, {}, {}, {}, {}};
  std::vector<std::string> closed_with_first_present;
  ctx.close_window = [&](const std::string& id) {
    if (fs::exists(first)) closed_with_first_present.push_back(id);
  };
  auto applied = rt_.block_on(apply_runtime_update(ctx));
  ASSERT_TRUE(applied.has_value()) << applied.error();
  EXPECT_EQ(closed_with_first_present, (std::vector<std::string>{"QB-71", "QB-72"}));
  const fs::path third = active_patch_bundle_name(rt).value();
  EXPECT_EQ(handed("QB-71"), third.string());
  EXPECT_EQ(handed("QB-72"), third.string());
  EXPECT_EQ(names_in(patch), (std::set<std::string>{third.filename().string(), "version.json"}));

  // Stopped instances hold no bundle.
  ASSERT_TRUE(stop("QB-71").has_value());
  ASSERT_TRUE(stop("QB-72").has_value());
  EXPECT_TRUE(rt_.block_on(patch_bundles_in_use(*manager_)).empty());
}

TEST(TempSibling, NameForm) {
  fs::path p = temp_sibling_path("/x/patch/version.json", "partial");
  EXPECT_EQ(p.parent_path(), fs::path("/x/patch"));
  EXPECT_TRUE(std::regex_match(p.filename().string(),
                               std::regex("version\\.json\\." + std::to_string(::getpid()) + "\\.[0-9]+\\.partial")))
      << p;
}

}  // namespace
