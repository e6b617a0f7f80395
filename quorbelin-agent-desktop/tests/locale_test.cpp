// Reading the stored locale, the file the agent writes, the progress payloads and the tray
// texts.
#include <gtest/gtest.h>

#include <fstream>

#include "main/lifecycle.hpp"
#include "main/locale.hpp"
#include "main/progress.hpp"
#include "support/recording_app.hpp"

namespace qb::desktop {
namespace {

using testing::RecordingApp;
using testing::TempDir;

// Each case writes preferences.json with the given content, or no file at all, and expects
// read_stored_locale to return that locale or nothing. Extra keys and surrounding whitespace are
// ignored. "zh-TW" falls back to zh_CN, and an array holding exactly one string counts as well. A
// duplicate "locale" key, trailing text, an uppercase tag, "en", null and an empty file all yield
// nothing.
TEST(StoredLocale, FileForms) {
  struct Case {
    const char* content;  // nullptr: no file
    // std::nullopt means the file gives no usable locale, whether it is missing, malformed or
    // names an unknown locale.
    std::optional<Locale> expected;
  };
  const Case cases[] = {
      {nullptr, std::nullopt},
      {R"({"locale":"vi"})", Locale::vi},
      {R"({"locale":"zh-CN"})", Locale::zh_CN},
      {R"({"locale":"zh-TW"})", Locale::zh_CN},
      {R"({"locale":"zh-CN","theme":"dark"})", Locale::zh_CN},
      {R"( {"theme":1, "locale":"vi"} )", Locale::vi},
      {R"(["zh-CN"])", Locale::zh_CN},
      {R"([null])", std::nullopt},
      {R"([])", std::nullopt},
      {R"(["vi", "x"])", std::nullopt},
      {R"({"locale":"en"})", std::nullopt},
      {R"({"locale":"ZH-CN"})", std::nullopt},
      {R"({"locale":null})", std::nullopt},
      {R"({"locale":"vi","locale":"vi"})", std::nullopt},
      {R"({"locale":"vi"} x)", std::nullopt},
      {"not json", std::nullopt},
      {"", std::nullopt},
  };
  // A fresh TempDir for each case keeps one case's file from being read by the next.
  for (auto& c : cases) {
    TempDir dir;
    // The temporary ofstream is destroyed at the end of this statement, which flushes and closes
    // it, so the file is complete before it is read.
    if (c.content) std::ofstream(dir.path() / "preferences.json") << c.content;
    // The streamed text labels a failure with its content, or "(no file)" for the nullptr case.
    EXPECT_EQ(read_stored_locale(dir.path()), c.expected) << (c.content ? c.content : "(no file)");
    // Reading never writes.
    if (c.content) {
      std::ifstream in(dir.path() / "preferences.json");
      // The whole file is read, whitespace included, so even a rewrite with the same meaning in a
      // different layout would fail the comparison.
      std::string back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_EQ(back, c.content);
    }
  }
}

// The store is given a folder two levels below the temp dir that does not exist yet, so the save
// must create it.
TEST(StoredLocale, SaveWritesExactContentAndCreatesFolder) {
  TempDir dir;
  PreferencesStore store(dir.path() / "nested" / "data", std::nullopt);
  // Before any save the current preference is not an explicit choice.
  EXPECT_FALSE(store.current().explicit_choice);
  auto saved = store.save(Locale::vi);
  // On failure the returned error is streamed into the message before the test stops.
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_TRUE(saved->explicit_choice);
  std::ifstream in(dir.path() / "nested" / "data" / "preferences.json");
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The written file uses two-space indentation, puts a space after the colon and has no trailing
  // newline.
  EXPECT_EQ(content, "{\n  \"locale\": \"vi\"\n}");
  // The reader accepts what save writes, so the two stay in step.
  EXPECT_EQ(read_stored_locale(dir.path() / "nested" / "data"), Locale::vi);
  // The serialized form is compact and carries "explicit":true, while the file on disk holds only
  // the locale.
  EXPECT_EQ(serialize_locale_preference(store.current()), R"({"locale":"vi","explicit":true})");
}

// The percent is received times 100 divided by total, rounded down and capped at 100. For example
// 549 of 1000 gives 54, not 55, and 2000 of 1000 gives 100. A total of zero or none gives no
// percent. A received count near the largest uint64_t against a total of 7 must still give 100.
TEST(DownloadProgress, PercentRules) {
  struct Case {
    std::uint64_t received;
    std::optional<std::uint64_t> total;
    std::optional<unsigned> percent;
  };
  const Case cases[] = {
      {0, 1000, 0u},     {10, 1000, 1u},     {542, 1000, 54u}, {549, 1000, 54u},
      {2000, 1000, 100u}, {~0ull - 5, 7, 100u}, {5, 0, std::nullopt}, {5, std::nullopt, std::nullopt},
  };
  for (auto& c : cases) EXPECT_EQ(download_percent(c.received, c.total), c.percent) << c.received;
}

TEST(DownloadProgress, SendsOnlyWhenTheWholePercentChanges) {
  TempDir dir;
  RecordingApp app(dir.path());
  // last holds the whole percent most recently sent and is shared by every call; because it starts
  // at 0, a report of 0% sends nothing.
  std::atomic<std::uint8_t> last{0};
  emit_download_progress(app, last, 0, 1000);     // 0 equals the starting value
  emit_download_progress(app, last, 10, 1000);    // 1
  emit_download_progress(app, last, 542, 1000);   // 54
  emit_download_progress(app, last, 549, 1000);   // still 54
  emit_download_progress(app, last, 50, 0);       // no total
  emit_download_progress(app, last, 50, std::nullopt);
  auto events = app.events();
  // Only the 1% and 54% reports produce events: 549 of 1000 repeats 54, and both calls without a
  // usable total send nothing.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].first, "runtime-update-progress");
  // The payload keys come in alphabetical order, and message is the text "kavo-msg:" followed by
  // an escaped JSON object naming the message key.
  EXPECT_EQ(events[0].second,
            R"({"message":"kavo-msg:{\"key\":\"agent.update.progress.downloading\"}","percent":1,"received":10,"total":1000})");
  EXPECT_EQ(events[1].second,
            R"({"message":"kavo-msg:{\"key\":\"agent.update.progress.downloading\"}","percent":54,"received":542,"total":1000})");
  // A status message without a percent sends percent, received and total as null.
  emit_status_message(app, "agent.update.progress.installing", std::nullopt);
  EXPECT_EQ(app.events().back().second,
            R"({"message":"kavo-msg:{\"key\":\"agent.update.progress.installing\"}","percent":null,"received":null,"total":null})");
}

// The main window shows only the program's own pages.
TEST(Lifecycle, MainWindowNavigationRule) {
  // Only the exact scheme "quorbelin" with host "app" and a path, even just "/", is allowed. No
  // path, a longer host, a different host, a capitalised scheme, loopback http, file, about:blank
  // and the empty string are all refused.
  const std::pair<const char*, bool> cases[] = {
      {"quorbelin://app/index.html", true},
      {"quorbelin://app/assets/index.js", true},
      {"quorbelin://app/", true},
      {"quorbelin://app", false},
      {"quorbelin://app.example/index.html", false},
      {"quorbelin://other/index.html", false},
      {"Quorbelin://app/index.html", false},
      {"http://127.0.0.1:63181/", false},
      {"file:///etc/passwd", false},
      {"about:blank", false},
      {"", false},
  };
  for (auto [url, allowed] : cases) EXPECT_EQ(main_window_navigation_allowed(url), allowed) << url;
}

TEST(Lifecycle, TrayTextsAndWindowEvents) {
  // Known keys are translated for each locale.
  EXPECT_EQ(tray_text(Locale::vi, "tray.show"), "Hiện Quorbelin");
  EXPECT_EQ(tray_text(Locale::vi, "tray.quit"), "Thoát Quorbelin");
  EXPECT_EQ(tray_text(Locale::zh_CN, "tray.show"), "显示 Quorbelin");
  EXPECT_EQ(tray_text(Locale::zh_CN, "tray.quit"), "退出 Quorbelin");
  // An unknown key comes back unchanged.
  EXPECT_EQ(tray_text(Locale::vi, "tray.other"), "tray.other");

  TempDir dir;
  RecordingApp app(dir.path());
  // prevent is an out parameter set by on_window_event, so it is reset before each close request
  // whose result is checked.
  bool prevent = false;
  // With a tray, closing the main window only hides it.
  app.state().has_tray = true;
  on_window_event(app, "main", DesktopWindowEvent::CloseRequested, prevent);
  EXPECT_TRUE(prevent);
  ASSERT_EQ(app.hidden().size(), 1u);
  EXPECT_EQ(app.hidden()[0], "main");
  EXPECT_TRUE(app.exits().empty());
  // Without one it also asks for the orderly exit, which stops every instance first.
  app.state().has_tray = false;
  prevent = false;
  on_window_event(app, "main", DesktopWindowEvent::CloseRequested, prevent);
  EXPECT_TRUE(prevent);
  // The main window is hidden in this case as well, so the hidden list grows to two, and a single
  // exit with code 0 is recorded.
  EXPECT_EQ(app.hidden().size(), 2u);
  EXPECT_EQ(app.exits(), std::vector<int>{0});
  // A Runtime window's close request never quits.
  prevent = false;
  on_window_event(app, "runtime-QB-1", DesktopWindowEvent::CloseRequested, prevent);
  // prevent stays false, so the Runtime window closes normally, and no further exit is recorded.
  EXPECT_FALSE(prevent);
  EXPECT_EQ(app.exits(), std::vector<int>{0});

  // remembered_window tracks the Runtime window focused most recently.
  auto remembered = [&] { return app.state().remembered_window; };
  prevent = false;
  on_window_event(app, "runtime-QB-1", DesktopWindowEvent::FocusGained, prevent);
  EXPECT_EQ(remembered(), "runtime-QB-1");
  on_window_event(app, "main", DesktopWindowEvent::FocusGained, prevent);
  // Focus on the main window leaves the remembered Runtime window as it was.
  EXPECT_EQ(remembered(), "runtime-QB-1");
  on_window_event(app, "runtime-QB-2", DesktopWindowEvent::FocusGained, prevent);
  on_window_event(app, "runtime-QB-1", DesktopWindowEvent::Destroyed, prevent);
  // Destroying QB-1, which is no longer the remembered window, leaves QB-2 in place.
  EXPECT_EQ(remembered(), "runtime-QB-2");
  on_window_event(app, "runtime-QB-2", DesktopWindowEvent::Destroyed, prevent);
  // Destroying the remembered window clears it, since no focus has moved elsewhere.
  EXPECT_EQ(remembered(), std::nullopt);
  // A Runtime label that was never focused or opened is still treated as a Runtime window and is
  // not prevented from closing.
  on_window_event(app, "runtime-QB-3", DesktopWindowEvent::CloseRequested, prevent);
  EXPECT_FALSE(prevent);
  // "runtime" alone is not a Runtime window label.
  on_window_event(app, "runtime", DesktopWindowEvent::FocusGained, prevent);
  EXPECT_EQ(remembered(), std::nullopt);
}

}  // namespace
}  // namespace qb::desktop
