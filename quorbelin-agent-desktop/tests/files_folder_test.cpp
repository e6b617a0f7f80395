// The files-folder commands against a real instance registry and, where a Runtime must answer,
// the fake Runtime started as a real child process on a loopback port. Folder dialogs are
// answered from a queue of prepared answers; the desktop opener is a recording program.
#include <gtest/gtest.h>

#include "../../quorbelin-agent-core/tests/supervision_fixture.hpp"
#include "main/desktop_state.hpp"
#include "main/files_folder_commands.hpp"
#include "main/pickers.hpp"
#include "test_hooks/prepared_picker_answers.hpp"

namespace qb::desktop {
namespace {

namespace fs = std::filesystem;
using qb::testing::read_text;

class FilesFolderTest : public qb::testing::SupervisionTest {
 protected:
  void SetUp() override {
    SupervisionTest::SetUp();
    // The fixture keeps shared ownership of the queue, so the tests can push answers and read the
    // dialogs shown while the backend draws from it.
    answers_ = std::make_shared<PreparedPickerAnswers>();
    set_picker_backend(answers_->backend());
    fs::create_directories(root_ / "bin");
    opener_log_ = root_ / "opened.log";
    std::ofstream(root_ / "bin" / "xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opener_log_.string() << "'\n";
    fs::permissions(root_ / "bin" / "xdg-open", fs::perms::owner_all);
    // An unset PATH is saved as an empty string, so TearDown has a value to restore.
    old_path_ = ::getenv("PATH") ? ::getenv("PATH") : "";
    ::setenv("PATH", ((root_ / "bin").string() + ":" + old_path_).c_str(), 1);
  }
  void TearDown() override {
    // An empty backend replaces the prepared one before the base teardown runs, so this fixture's
    // queue is not left installed for later tests.
    set_picker_backend({});
    ::setenv("PATH", old_path_.c_str(), 1);
    SupervisionTest::TearDown();
  }

  // The desktop state over the fixture's managers, as start-up builds it.
  DesktopState& state() {
    // The state is built once, on first use. The agent must be started before its access token can
    // build the network manager. The instance manager is shared with the fixture, so registrations
    // the commands write are the ones registration() reads back.
    if (!state_) {
      start_agent();
      state_ = std::make_unique<DesktopState>(data_, manager_->runtime_root(), std::nullopt);
      state_->instances = manager_;
      auto n = create_network_manager(data_, manager_->runtime_root(), *manager_->access_token());
      EXPECT_TRUE(n.has_value());
      state_->network = std::make_shared<NetworkManager>(std::move(n).value());
    }
    return *state_;
  }

  // The command runs on the fixture's runtime, and the test blocks until it returns.
  CommandResult change(const std::string& id) { return rt_.block_on(change_instance_files_dir(state(), id)); }
  RuntimeInstanceRegistration registration(const std::string& id) {
    auto r = find_instance(*manager_, id);
    EXPECT_TRUE(r.has_value());
    // A missing instance records a failure and returns an empty registration, so the test goes on
    // and reports the remaining checks.
    return r.has_value() ? *r : RuntimeInstanceRegistration{};
  }

  std::shared_ptr<PreparedPickerAnswers> answers_;
  std::unique_ptr<DesktopState> state_;
  fs::path opener_log_;
  std::string old_path_;
};

TEST_F(FilesFolderTest, ChoicesAreCheckedInOrder) {
  write_registry({"QB-1"});
  state();
  fs::create_directories(root_ / "outside");
  std::ofstream(root_ / "outside" / "a-file") << "x";
  fs::create_directories(data_ / "QB-1");
  fs::create_symlink(data_ / "QB-1", root_ / "link-into-data");
  fs::create_directories(root_ / "probe-taken");
  // A file that already has the probe's name makes the write check fail with the generic operation
  // error, not "not writable".
  std::ofstream(root_ / "probe-taken" / write_probe_name()) << "x";
  const std::string r = root_.string();
  struct Case {
    std::string chosen;
    const char* key;  // nullptr: accepted
  } cases[] = {
      {"", "agent.instance.filesDirNotAbsolute"},
      {"  \t", "agent.instance.filesDirNotAbsolute"},
      {"relative/dir", "agent.instance.filesDirNotAbsolute"},
      {r + std::string("/a\0b", 4), "agent.instance.filesDirNotAbsolute"},
      {data_.string(), "agent.instance.filesDirInsideData"},
      {data_.string() + "//QB-1/./x/", "agent.instance.filesDirInsideData"},
      {r + "/link-into-data/sub", "agent.instance.filesDirInsideData"},
      {r + "/outside/a-file", "agent.instance.filesDirNotFolder"},
      {"/sys/kernel", "agent.instance.filesDirNotWritable"},
      {r + "/outside/a-file/below", "agent.instance.filesDirNotWritable"},
      {r + "/probe-taken", "agent.operation.failed"},
      {r, nullptr},                        // a parent of the data folder
      {" " + r + "/new/deeper/ ", nullptr},  // created with its parents
  };
  // A key means refused with that message. No key means accepted, and the result must then hold a
  // folder rather than "no selection". A NUL inside the path counts as not absolute. A symlink
  // that leads into the data folder counts as inside it.
  for (auto& c : cases) {
    auto v = validate_files_dir_choice(*manager_, registration("QB-1"), c.chosen);
    if (c.key) {
      ASSERT_FALSE(v.has_value()) << c.chosen;
      EXPECT_EQ(v.error(), message_error(c.key)) << c.chosen;
    } else {
      ASSERT_TRUE(v.has_value()) << c.chosen << ": " << v.error();
      EXPECT_TRUE(v->has_value());
    }
  }
  // The accepted "new/deeper" was created with its parents, and the write probe was removed
  // afterwards. No probe was left behind in the unwritable /sys/kernel either.
  EXPECT_TRUE(fs::is_directory(root_ / "new" / "deeper"));
  EXPECT_FALSE(fs::exists(root_ / "new" / "deeper" / write_probe_name()));
  EXPECT_FALSE(fs::exists("/sys/kernel/" + write_probe_name()));
  // The accepted folder comes back cleaned: "//", "." and the trailing slash are dropped, giving
  // root_/new/deeper.
  auto cleaned = validate_files_dir_choice(*manager_, registration("QB-1"), r + "//new/./deeper/");
  ASSERT_TRUE(cleaned.has_value());
  EXPECT_EQ(cleaned->value(), root_ / "new" / "deeper");
  // The default folder in another letter case means "no selection".
  std::string upper = registration("QB-1").files_dir.string();
  // The default folder path ends in "QB-1". Its last four characters are replaced with "qb-1", and
  // the check expects an empty optional for that.
  upper.replace(upper.size() - 4, 4, "qb-1");
  auto back_to_default = validate_files_dir_choice(*manager_, registration("QB-1"), upper);
  ASSERT_TRUE(back_to_default.has_value());
  EXPECT_FALSE(back_to_default->has_value());
}

TEST_F(FilesFolderTest, ChangeOfAStoppedInstance) {
  write_registry({"QB-1"});
  state();
  const std::string chosen = (root_ / "exports").string();
  // Answers are consumed in push order: a cancel, then the chosen folder, then the default folder.
  answers_->push({});  // cancelled
  answers_->push({chosen});
  answers_->push({(files_base_ / "QB-1").string()});  // the default folder again

  // Cancelling returns JSON null and leaves no selection. The dialog starts at files_base_ and
  // proposes the instance id as the name.
  EXPECT_EQ(*change("QB-1"), JsonValue(nullptr));
  EXPECT_EQ(registration("QB-1").selected_files_dir, std::nullopt);
  EXPECT_EQ(answers_->shown().back().start_folder, files_base_);  // opens at the current folder
  EXPECT_EQ(answers_->shown().back().proposed_name, std::optional<std::string>("QB-1"));

  auto v = change("QB-1");
  ASSERT_TRUE(v.has_value()) << v.error();
  EXPECT_EQ((*v)["files_dir"], chosen);
  EXPECT_EQ((*v)["files_dir_unavailable"], false);
  EXPECT_EQ(registration("QB-1").selected_files_dir, fs::path(chosen));
  // The choice is written to the registry file on disk, not only held in memory.
  EXPECT_NE(read_text(data_ / "runtime-instances.json").find(chosen), std::string::npos);

  // Choosing the default folder again clears the selection, and the reply shows files_dir equal to
  // default_files_dir.
  auto d = change("QB-1");
  ASSERT_TRUE(d.has_value()) << d.error();
  EXPECT_EQ(answers_->shown().back().start_folder, std::optional<fs::path>(chosen));  // the new current folder
  EXPECT_EQ((*d)["files_dir"], (*d)["default_files_dir"]);
  EXPECT_EQ(registration("QB-1").selected_files_dir, std::nullopt);

  auto missing = change("QB-9");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), message_error("agent.instance.notFound", "name", "QB-9"));
}

TEST_F(FilesFolderTest, RunningRuntimeIsToldFirstAndCanRefuse) {
  write_registry({"QB-1", "QB-2"});
  // The fake for QB-2 is switched to fail setDefaultDownloadDirectory with the given text.
  fake_switches("QB-2", {"ACTION_ERROR_setDefaultDownloadDirectory=disk is full"});
  state();
  ASSERT_TRUE(start("QB-1").has_value());
  ASSERT_TRUE(start("QB-2").has_value());
  const std::string chosen = (root_ / "shared").string();
  answers_->push({chosen});
  answers_->push({chosen});

  auto v = change("QB-1");
  ASSERT_TRUE(v.has_value()) << v.error();
  auto actions = fake_record("QB-1")["actions"];
  ASSERT_FALSE(actions.empty());
  EXPECT_EQ(actions.back()["action"], "setDefaultDownloadDirectory");
  EXPECT_EQ(actions.back()["data"]["directory"], chosen);
  EXPECT_EQ(registration("QB-1").selected_files_dir, fs::path(chosen));

  // The Runtime's refusal text becomes the error unchanged, and nothing is saved. This shows the
  // running Runtime is asked before the registration changes.
  auto refused = change("QB-2");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "disk is full");
  EXPECT_EQ(registration("QB-2").selected_files_dir, std::nullopt);
}

TEST_F(FilesFolderTest, SyncAdoptsWhatTheRuntimeReportsForItsOwnWindowOnly) {
  write_registry({"QB-1"});
  const std::string reported = (root_ / "runtime-chose").string();
  fake_switches("QB-1", {"CONFIGURED_DIR=" + reported});
  state();
  ASSERT_TRUE(start("QB-1").has_value());
  // Only the window label of the running instance is accepted. "main", another instance, an empty
  // id and a longer id all fail the same way.
  for (const char* label : {"main", "runtime-QB-2", "runtime-", "runtime-QB-1x"}) {
    auto r = rt_.block_on(sync_runtime_files_dir(state(), label));
    ASSERT_FALSE(r.has_value()) << label;
    EXPECT_EQ(r.error(), message_error("agent.operation.failed"));
  }
  auto r = rt_.block_on(sync_runtime_files_dir(state(), "runtime-QB-1"));
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, JsonValue(nullptr));
  EXPECT_EQ(registration("QB-1").selected_files_dir, fs::path(reported));
}

TEST_F(FilesFolderTest, OpenRecreatesTheFolderAndHandsItToTheOpener) {
  write_registry({"QB-1"});
  state();
  // The default folder is removed first, so the open has to create it again.
  fs::remove_all(files_base_ / "QB-1");
  auto r = rt_.block_on(open_instance_files_dir(state(), "QB-1"));
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(fs::is_directory(files_base_ / "QB-1"));
  std::string opened;
  // The opener may write after the command has returned, so the log is polled for up to 2000 × 10
  // ms, that is 20 seconds.
  for (int i = 0; i < 2000 && opened.empty(); ++i) {
    opened = read_text(opener_log_);
    if (opened.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(opened, (files_base_ / "QB-1").string() + "\n");

  // QB-7 is not in the registry.
  auto missing = rt_.block_on(open_instance_files_dir(state(), "QB-7"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), message_error("agent.instance.filesDirMissing"));

  ::setenv("PATH", (root_ / "no-opener").c_str(), 1);
  // PATH now names a folder with no opener, and the failure is reported as filesDirUnavailable.
  auto unavailable = rt_.block_on(open_instance_files_dir(state(), "QB-1"));
  ASSERT_FALSE(unavailable.has_value());
  EXPECT_EQ(unavailable.error(), message_error("agent.instance.filesDirUnavailable"));
}

}  // namespace
}  // namespace qb::desktop
