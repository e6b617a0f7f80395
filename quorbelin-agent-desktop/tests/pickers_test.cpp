// What a page's picker request becomes: the cleaned extensions and filter name, the dialog's
// kind, starting folder and proposed name, and the reply. Dialogs are answered from a queue of
// prepared answers, as in the program's test variant.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "common/message.hpp"
#include "main/pickers.hpp"
#include "test_hooks/prepared_picker_answers.hpp"

namespace qb::desktop {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

TEST(PickerExtensions, CleanedKeptOnceAndAtMostSixteen) {
  EXPECT_EQ(normalize_picker_extensions({" .PNG", "png", "..tar-gz", "a b", "", std::string(33, 'a')}),
            (Strings{"png", "tar-gz"}));
  EXPECT_EQ(normalize_picker_extensions({std::string(32, 'x'), "\u00e9t\u00e9", "x.y", "A_1"}),
            (Strings{std::string(32, 'x'), "a_1"}));
  Strings twenty;
  for (int i = 0; i < 20; ++i) twenty.push_back("e" + std::to_string(i));
  Strings first16(twenty.begin(), twenty.begin() + 16);
  EXPECT_EQ(normalize_picker_extensions(twenty), first16);
  EXPECT_TRUE(normalize_picker_extensions({}).empty());
}

TEST(PickerFilterName, ControlsRemovedCutAt48TrimmedOrDefault) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "Quorbelin"},
      {" \t\n \r\n", "Quorbelin"},
      {std::string(60, 'a'), std::string(48, 'a')},
      {"Sheets\x01\x1f\x7f", "Sheets"},
      {"  Bảng tính  ", "Bảng tính"},
      {"\xc2\x85" "Docs\xc2\x9f", "Docs"},  // C1 controls
      {"Docs\xff\xe2\x82", "Docs\ufffd\ufffd"},  // not UTF-8: replaced, never passed on raw
      {std::string(47, 'b') + "  c", std::string(47, 'b')},
      {std::string(45, 'c') + "\x01\x02" + "dddd", std::string(45, 'c') + "ddd"},
  };
  for (auto& [in, out] : cases) EXPECT_EQ(normalize_filter_name(in), out) << in;
}

class PickerFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qb-pickers-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    answers_ = std::make_shared<PreparedPickerAnswers>();
    set_picker_backend(answers_->backend());
  }
  void TearDown() override {
    set_picker_backend({});
    rt_.stop();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  CommandResult pick(nlohmann::json args, Locale locale = Locale::vi) {
    for (const char* k : {"extensions", "filterName", "multiple", "defaultPath"})
      if (!args.contains(k)) args[k] = nullptr;
    return rt_.block_on(pick_runtime_path(std::move(args), locale));
  }

  AsyncRuntime rt_{2};
  fs::path root_;
  std::shared_ptr<PreparedPickerAnswers> answers_;
};

TEST_F(PickerFlow, ModesAreComparedExactly) {
  for (const char* mode : {"Directory", "open-files", "save", ""}) {
    auto r = pick({{"mode", mode}});
    ASSERT_FALSE(r.has_value()) << mode;
    EXPECT_EQ(r.error(), message_error("agent.file.pickerFailed"));
  }
  EXPECT_TRUE(answers_->shown().empty());  // no dialog for an unknown mode

  answers_->push({"/a"});
  answers_->push({"/b"});
  answers_->push({"/c", "/d"});
  EXPECT_EQ(*pick({{"mode", "directory"}, {"multiple", true}}), JsonValue("/a"));
  EXPECT_EQ(*pick({{"mode", "save-file"}, {"multiple", true}}), JsonValue("/b"));
  EXPECT_EQ(*pick({{"mode", "open-file"}, {"multiple", true}}), JsonValue(Strings{"/c", "/d"}));
  auto shown = answers_->shown();
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[0].kind, DialogKind::Directory);
  EXPECT_FALSE(shown[0].multiple);
  EXPECT_EQ(shown[1].kind, DialogKind::SaveFile);
  EXPECT_FALSE(shown[1].multiple);
  EXPECT_EQ(shown[2].kind, DialogKind::OpenFile);
  EXPECT_TRUE(shown[2].multiple);
}

// Every dialog carries a title in the Runtime pages' language; the files-folder change names
// what it asks for.
TEST_F(PickerFlow, EveryDialogHasATitle) {
  struct Case {
    const char* mode;
    Locale locale;
    const char* title;
  } cases[] = {
      {"directory", Locale::vi, "Chọn thư mục"},   {"open-file", Locale::vi, "Chọn tệp"},
      {"save-file", Locale::vi, "Lưu tệp"},        {"directory", Locale::zh_CN, "选择文件夹"},
      {"open-file", Locale::zh_CN, "选择文件"},    {"save-file", Locale::zh_CN, "保存文件"},
  };
  for (auto& c : cases) {
    answers_->push({});
    (void)pick({{"mode", c.mode}}, c.locale);
    ASSERT_FALSE(answers_->shown().empty());
    EXPECT_EQ(answers_->shown().back().title, c.title) << c.mode;
  }
  answers_->push({});
  (void)pick_directory_blocking(root_.string());
  EXPECT_EQ(answers_->shown().back().title, "Chọn nơi lưu tệp");
}

TEST_F(PickerFlow, FilterOnlyWithExtensions) {
  answers_->push({});
  answers_->push({});
  answers_->push({});
  (void)pick({{"mode", "open-file"}, {"extensions", Strings{" .PNG", "png", "..tar-gz"}}, {"filterName", "\t\n"}});
  (void)pick({{"mode", "open-file"}, {"extensions", Strings{}}, {"filterName", "Ignored"}});
  (void)pick({{"mode", "open-file"}});
  auto shown = answers_->shown();
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[0].extensions, (Strings{"png", "tar-gz"}));
  EXPECT_EQ(shown[0].filter_name, std::optional<std::string>("Quorbelin"));
  for (int i : {1, 2}) {
    EXPECT_TRUE(shown[i].extensions.empty());
    EXPECT_FALSE(shown[i].filter_name.has_value());
  }
}

TEST_F(PickerFlow, DefaultPathGivesStartFolderAndProposedName) {
  fs::create_directories(root_ / "dir");
  std::ofstream(root_ / "dir" / "book.xlsx") << "x";
  const std::string dir = (root_ / "dir").string();
  struct Case {
    std::string default_path;
    std::optional<std::string> folder, name;
  } cases[] = {
      {"  " + dir + "  ", dir, std::nullopt},             // an existing folder
      {dir + "/book.xlsx", dir, "book.xlsx"},             // an existing file
      {dir + "/new.csv", dir, "new.csv"},                 // a file to be made
      {"report.csv", std::nullopt, "report.csv"},         // a bare name
      {"", std::nullopt, std::nullopt},
      {" \t ", std::nullopt, std::nullopt},
      {dir + std::string("\0/x", 3), std::nullopt, std::nullopt},  // a NUL byte: ignored
  };
  for (auto& c : cases) {
    answers_->push({});
    (void)pick({{"mode", "save-file"}, {"defaultPath", c.default_path}});
    auto d = answers_->shown().back();
    EXPECT_EQ(d.start_folder ? std::optional<std::string>(d.start_folder->string()) : std::nullopt, c.folder)
        << c.default_path;
    EXPECT_EQ(d.proposed_name, c.name) << c.default_path;
  }
}

TEST_F(PickerFlow, RepliesNullStringOrArray) {
  answers_->push({});             // cancelled
  answers_->push({""});           // an empty path counts as nothing
  answers_->push({"", ""});       // several empty paths: nothing, not an empty array
  answers_->push({"/x/\xff.txt"});  // not UTF-8: replaced
  answers_->push_failure("the display went away");
  EXPECT_EQ(*pick({{"mode", "open-file"}}), JsonValue(nullptr));
  EXPECT_EQ(*pick({{"mode", "open-file"}}), JsonValue(nullptr));
  EXPECT_EQ(*pick({{"mode", "open-file"}, {"multiple", true}}), JsonValue(nullptr));
  EXPECT_EQ(*pick({{"mode", "open-file"}}), JsonValue("/x/\xef\xbf\xbd.txt"));
  auto failed = pick({{"mode", "open-file"}});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), message_error("agent.file.pickerFailed"));
}

TEST_F(PickerFlow, DirectoryJobOfTheFilesFolderChange) {
  answers_->push({"/chosen"});
  auto r = pick_directory_blocking((root_ / "missing" / "QB-1").string());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(std::get<std::string>(*r), "/chosen");
  auto d = answers_->shown().back();
  EXPECT_EQ(d.kind, DialogKind::Directory);
  EXPECT_FALSE(d.filter_name.has_value());
  EXPECT_EQ(d.start_folder, root_ / "missing");
  EXPECT_EQ(d.proposed_name, std::optional<std::string>("QB-1"));

  set_picker_backend({});
  auto none = pick_directory_blocking("/");
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().job_failure.has_value());
}

TEST_F(PickerFlow, AnswersFromAFile) {
  std::ofstream(root_ / "answers") << "/one\n\n/two\t/three\n!no display\n";
  auto loaded = PreparedPickerAnswers::from_file(root_ / "answers");
  ASSERT_TRUE(loaded.has_value());
  auto answers = *loaded;
  set_picker_backend(answers->backend());
  EXPECT_EQ(*pick({{"mode", "directory"}}), JsonValue("/one"));
  EXPECT_EQ(*pick({{"mode", "directory"}}), JsonValue(nullptr));
  EXPECT_EQ(*pick({{"mode", "open-file"}, {"multiple", true}}), JsonValue(Strings{"/two", "/three"}));
  EXPECT_FALSE(pick({{"mode", "directory"}}).has_value());
  EXPECT_FALSE(pick({{"mode", "directory"}}).has_value());  // the queue is empty
  EXPECT_FALSE(PreparedPickerAnswers::from_file(root_ / "absent").has_value());
}

}  // namespace
}  // namespace qb::desktop
