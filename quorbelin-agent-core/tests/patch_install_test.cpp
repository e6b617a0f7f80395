// Installing a patch bundle and pruning the bundles the record no longer names: the record's
// exact form, the one-rename switch, failures that leave nothing behind, leftovers, links, a
// record read that fails for a passing reason, and processes killed at every step of an
// install: afterwards the agent reports the old or the new version, and its bundle is there and
// authenticates.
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
#include "instances/embedded_values.hpp"
#include "instances/runtime_version.hpp"
#include "patch/patch_install.hpp"
#include "patch/patch_package.hpp"

#include "support/patch_fixtures.hpp"
#include "support/test_files.hpp"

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
      (void)install_patch_blocking(root, new_bundle, "1.0.2", secret(), [&](std::string_view at) {
        if (at == point) ::raise(SIGKILL);
      });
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

TEST(TempSibling, NameForm) {
  fs::path p = temp_sibling_path("/x/patch/version.json", "partial");
  EXPECT_EQ(p.parent_path(), fs::path("/x/patch"));
  EXPECT_TRUE(std::regex_match(p.filename().string(),
                               std::regex("version\\.json\\." + std::to_string(::getpid()) + "\\.[0-9]+\\.partial")))
      << p;
}

}  // namespace
