// End to end: Runtime windows of the real program, driven through WebKitWebDriver under a
// private X server, against the fake Runtime as a real child process on loopback. Window
// titles are read from the X server, as a window manager would see them.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>

#include <ctime>
#include <fstream>

#include "../../quorbelin-agent-core/tests/supervision_fixture.hpp"
#include "main/session_link.hpp"
#include "shared_tags.hpp"
#include "support/driven_app.hpp"
#include "support/recording_app.hpp"
#include "support/registry_file.hpp"
#include "support/session.hpp"

namespace qb::desktop {
namespace {

using namespace std::chrono_literals;
using testing::DrivenApp;
using testing::TempDir;
using testing::install_fake_runtime;
using testing::read_file;
using testing::wait_for_other_window;
using testing::wait_until;
using testing::write_registry;

constexpr const char* kChromeProbe = R"JS(
  var d = Object.getOwnPropertyDescriptor(window, "__KA_VO_DESKTOP_CHROME__");
  if (!d) return null;
  var before = window.__KA_VO_DESKTOP_CHROME__;
  try { window.__KA_VO_DESKTOP_CHROME__ = { platform: "other" }; } catch (e) {}
  try { delete window.__KA_VO_DESKTOP_CHROME__; } catch (e) {}
  try { before.platform = "other"; } catch (e) {}
  return { configurable: d.configurable, enumerable: d.enumerable, writable: d.writable,
           frozen: Object.isFrozen(d.value), same: window.__KA_VO_DESKTOP_CHROME__ === before,
           value: JSON.stringify(window.__KA_VO_DESKTOP_CHROME__) };
)JS";

TEST(RuntimeWindowsE2E, OpenReloadNavigateCallRetitleAndClose) {
  ASSERT_TRUE(std::filesystem::exists(testing::kFakeRuntime)) << testing::kFakeRuntime;
  TempDir tmp;
  // Folder dialogs are answered from prepared answers, one line each.
  const auto picked = tmp.path() / "picked.xlsx";
  const auto chosen = tmp.path() / "chosen-files";
  std::ofstream(tmp.path() / "answers") << picked.string() << "\n" << picked.string() << "\n" << chosen.string() << "\n";
  DrivenApp app(tmp.path(), false, {{"QUORBELIN_TEST_PICKER_ANSWERS", (tmp.path() / "answers").string()}});
  install_fake_runtime(app.data());
  // QB-1 is registered on the first port of the block this test claimed for the program.
  const std::vector<std::uint16_t> ports = {app.ports().first};
  write_registry(app.data(), tmp.path() / "files", 1, app.ports());
  ASSERT_TRUE(app.start()) << app.why();
  auto& driver = app.driver();
  const std::string main_handle = driver.window_handles().at(0);

  nlohmann::json listing;
  ASSERT_TRUE(wait_until([&] {
    auto r = app.invoke("runtime_instances");
    listing = r.is_object() ? r["value"] : nlohmann::json();
    return listing.is_object() && listing["initializing"] == false && listing["instances"].size() == 1;
  }, 120s)) << listing.dump();
  const std::string name = listing["instances"][0]["display_name"].get<std::string>();
  auto registry = nlohmann::json::parse(read_file(app.data() / "runtime-instances.json"));
  const std::string port = std::to_string(registry["instances"][0]["port"].get<int>());

  // Opening starts the instance and shows its window on a signed link to its own port.
  auto opened = app.invoke("open_runtime_instance", {{"instanceId", "QB-1"}});
  ASSERT_EQ(opened["ok"], true) << opened.dump();
  EXPECT_EQ(app.invoke("runtime_instances")["value"]["instances"][0]["phase"], "running");
  const std::string runtime_handle = wait_for_other_window(driver, main_handle, 60s);
  ASSERT_FALSE(runtime_handle.empty());
  ASSERT_TRUE(wait_until([&] { return testing::x_window_tree(app.env()).find("\"" + name + " | Quorbelin\"") != std::string::npos; }, 60s))
      << testing::x_window_tree(app.env());
  ASSERT_TRUE(driver.switch_to_window(runtime_handle));
  ASSERT_TRUE(wait_until([&] {
    auto r = driver.execute("return document.readyState === 'complete' && location.host;");
    return r.is_string() && r.get<std::string>() == "127.0.0.1:" + port;
  }, 60s)) << driver.current_url();

  // The fake Runtime admitted the signed link and sent the window on to its page.
  auto text_of_page = [&] {
    auto r = driver.execute("return document.readyState === 'complete' ? location.pathname + '|' + document.body.innerText : '';");
    return r.is_string() ? r.get<std::string>() : std::string();
  };
  ASSERT_TRUE(wait_until([&] { return text_of_page().rfind("/|QB-1", 0) == 0; }, 60s)) << text_of_page();
  auto record = nlohmann::json::parse(read_file(app.data() / "QB-1" / "fake-runtime-record.json"));
  ASSERT_EQ(record["desktop_sessions"].size(), 1u) << record.dump();
  EXPECT_EQ(record["desktop_sessions"][0]["accepted"], true);

  // The page calls the commands granted to it and shows their answers.
  auto page_results = driver.execute_async("var done = arguments[arguments.length - 1]; runAll().then(done);");
  ASSERT_TRUE(page_results.is_object()) << page_results.dump();
  for (const char* c : {"get_locale", "set_locale", "network_config", "sync_runtime_files_dir", "pick_runtime_path"})
    EXPECT_EQ(page_results[c]["ok"], true) << c << ": " << page_results.dump();
  EXPECT_EQ(page_results["pick_runtime_path"]["value"], picked.string());
  EXPECT_EQ(page_results["runtime_instances"]["error"], "Command runtime_instances not allowed by ACL");

  // An altered, an expired and a replayed link are refused by the Runtime.
  std::string token = read_file(app.data() / "runtime-access-token");
  while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
  const auto p = static_cast<std::uint16_t>(std::stoi(port));
  const std::uint64_t later = static_cast<std::uint64_t>(std::time(nullptr)) + 600;
  std::string good = format_session_link(p, token, tags::kDesktopSessionTag, later, "ReplayReplayReplayReplay");
  std::string altered = format_session_link(p, token, tags::kDesktopSessionTag, later, "AlteredAlteredAlteredAlt");
  altered.back() = altered.back() == '0' ? '1' : '0';
  const std::pair<std::string, std::string> links[] = {
      {altered, "refused: bad signature"},
      {format_session_link(p, token, tags::kDesktopSessionTag, 1000, "ExpiredExpiredExpiredExp"), "refused: expired"},
      {format_session_link(p, token.substr(1) + "x", tags::kDesktopSessionTag, later, "OtherKeyOtherKeyOtherKey"),
       "refused: bad signature"},
      {good, "/|QB-1"},
      {good, "refused: nonce used before"},
  };
  for (const auto& entry : links) {
    // Plain references: clang 14 cannot capture structured bindings in a lambda.
    const std::string& link = entry.first;
    const std::string& expected = entry.second;
    driver.execute("window.location.href = arguments[0];", nlohmann::json::array({link}));
    EXPECT_TRUE(wait_until([&] { return text_of_page().find(expected) != std::string::npos; }, 60s))
        << link << " -> " << text_of_page();
  }
  driver.execute("window.location.href = '/';");
  ASSERT_TRUE(wait_until([&] { return text_of_page().rfind("/|QB-1", 0) == 0; }, 60s)) << text_of_page();

  // The chrome object is there, frozen, and survives assignment and deletion.
  auto chrome = driver.execute(kChromeProbe);
  ASSERT_TRUE(chrome.is_object()) << chrome.dump();
  EXPECT_EQ(chrome["configurable"], false);
  EXPECT_EQ(chrome["enumerable"], false);
  EXPECT_EQ(chrome["writable"], false);
  EXPECT_EQ(chrome["frozen"], true);
  EXPECT_EQ(chrome["same"], true);
  EXPECT_EQ(chrome["value"], R"({"platform":"macos","titlebarStyle":"overlay"})");

  // The Runtime page may call its commands and is refused the main window's.
  auto calls = app.invoke_all(nlohmann::json::array({
      {"get_locale", nlohmann::json::object()},
      {"network_config", nlohmann::json::object()},
      {"sync_runtime_files_dir", nlohmann::json::object()},
      {"open_external_url", {{"url", "http://insecure.example/"}}},
      {"reveal_file_in_folder", {{"path", "relative"}}},
      {"pick_runtime_path", {{"mode", "open-file"}, {"extensions", {"XLSX"}}}},
      {"set_locale", {{"locale", "vi"}}},
      {"runtime_instances", nlohmann::json::object()},
      {"start_runtime_instance", {{"instanceId", "QB-1"}}},
      {"open_runtime_instance", {{"instanceId", "QB-1"}}},
  }));
  ASSERT_TRUE(calls.is_array()) << calls.dump();
  EXPECT_EQ(calls[0]["ok"], true) << calls.dump();
  EXPECT_EQ(calls[1]["ok"], true) << calls.dump();
  EXPECT_EQ(calls[2]["ok"], true) << calls.dump();
  EXPECT_EQ(calls[3]["error"], "kavo-msg:{\"key\":\"agent.link.rejected\"}");
  EXPECT_EQ(calls[4]["error"], "kavo-msg:{\"key\":\"agent.file.folderNotFound\"}");
  EXPECT_EQ(calls[5]["value"], picked.string()) << calls.dump();
  EXPECT_EQ(calls[6]["ok"], true) << calls.dump();
  EXPECT_EQ(calls[7]["error"], "Command runtime_instances not allowed by ACL");
  EXPECT_EQ(calls[8]["error"], "Command start_runtime_instance not allowed by ACL");
  EXPECT_EQ(calls[9]["error"], "Command open_runtime_instance not allowed by ACL");

  // Navigation away from the instance's own origin is cancelled.
  const std::string here = driver.current_url();
  // Every target stays on loopback, so even a wrongly allowed navigation sends nothing away.
  for (std::string target : std::vector<std::string>{"http://localhost:" + port + "/", "http://127.0.0.1:1/",
                                                      "http://127.0.0.2:" + port + "/", "https://127.0.0.1:" + port + "/"}) {
    driver.execute("window.location.href = arguments[0];", nlohmann::json::array({target}));
    EXPECT_TRUE(wait_until([&] {
      auto r = driver.execute("return document.readyState;");
      return r.is_string() && r.get<std::string>() == "complete";
    }, 30s));
    EXPECT_EQ(driver.current_url(), here) << target;
  }

  // Opening again reloads the same window: a mark left in the page disappears.
  driver.execute("window.__mark = 1;");
  ASSERT_TRUE(driver.switch_to_window(main_handle));
  auto again = app.invoke("open_runtime_instance", {{"instanceId", "QB-1"}});
  EXPECT_EQ(again["ok"], true) << again.dump();
  EXPECT_EQ(driver.window_handles().size(), 2u);
  ASSERT_TRUE(driver.switch_to_window(runtime_handle));
  EXPECT_TRUE(wait_until([&] {
    auto r = driver.execute("return document.readyState === 'complete' && window.__mark === undefined;");
    return r.is_boolean() && r.get<bool>();
  }, 60s));
  ASSERT_TRUE(driver.switch_to_window(main_handle));

  // The main window changes the files folder of the running instance through its dialog.
  auto changed = app.invoke("change_instance_files_dir", {{"instanceId", "QB-1"}});
  ASSERT_EQ(changed["ok"], true) << changed.dump();
  EXPECT_EQ(changed["value"]["files_dir"], chosen.string());
  EXPECT_TRUE(std::filesystem::is_directory(chosen));

  // Renaming retitles the window; stopping, restarting and deleting close it.
  auto renamed = app.invoke("rename_runtime_instance", {{"instanceId", "QB-1"}, {"displayName", "Shop"}});
  EXPECT_EQ(renamed["ok"], true) << renamed.dump();
  EXPECT_TRUE(wait_until([&] { return testing::x_window_tree(app.env()).find("\"Shop | Quorbelin\"") != std::string::npos; }, 60s));
  for (const char* command : {"stop_runtime_instance", "restart_runtime_instance", "delete_runtime_instance"}) {
    if (driver.window_handles().size() == 1) {
      auto reopened = app.invoke("open_runtime_instance", {{"instanceId", "QB-1"}});
      ASSERT_EQ(reopened["ok"], true) << command << ": " << reopened.dump();
      ASSERT_TRUE(wait_until([&] { return driver.window_handles().size() == 2; }, 60s)) << command;
    }
    auto r = app.invoke(command, {{"instanceId", "QB-1"}});
    // The only instance cannot be deleted, and its window closes all the same.
    if (std::string(command) == "delete_runtime_instance")
      EXPECT_EQ(r["error"], "kavo-msg:{\"key\":\"agent.instance.lastOne\"}") << r.dump();
    else
      EXPECT_EQ(r["ok"], true) << command << ": " << r.dump();
    EXPECT_TRUE(wait_until([&] { return driver.window_handles().size() == 1; }, 60s)) << command;
  }
}

// The Runtime dies under an open window and is started again by the next open: the window is
// sent to a session the new process grants, not reloaded into that process's refusal. While
// that process runs, opening again still reloads, without a new session link.
TEST(RuntimeWindowsE2E, AWindowWhoseRuntimeWasStartedAgainGetsTheNewProcessSession) {
  ASSERT_TRUE(std::filesystem::exists(testing::kFakeRuntime)) << testing::kFakeRuntime;
  TempDir tmp;
  DrivenApp app(tmp.path());
  install_fake_runtime(app.data());
  write_registry(app.data(), tmp.path() / "files", 1, app.ports());
  ASSERT_TRUE(app.start()) << app.why();
  auto& driver = app.driver();
  const std::string main_handle = driver.window_handles().at(0);
  auto phase = [&] {
    auto r = app.invoke("runtime_instances");
    auto& v = r["value"];
    return v.is_object() && v["initializing"] == false && v["instances"].size() == 1 ? v["instances"][0]["phase"]
                                                                                      : nlohmann::json();
  };
  ASSERT_TRUE(wait_until([&] { return !phase().is_null(); }, 120s));
  auto record = [&] { return nlohmann::json::parse(read_file(app.data() / "QB-1" / "fake-runtime-record.json")); };
  // The window's page once a document other than the one marked before the open has loaded.
  auto next_page = [&] {
    std::string text;
    EXPECT_TRUE(wait_until([&] {
      auto r = driver.execute("return document.readyState === 'complete' && window.__mark === undefined"
                              " ? location.pathname + '|' + document.body.innerText : '';");
      text = r.is_string() ? r.get<std::string>() : std::string();
      return !text.empty();
    }, 60s));
    return text;
  };
  auto open_from_main = [&](const std::string& runtime_handle) {
    if (!runtime_handle.empty()) {
      EXPECT_TRUE(driver.switch_to_window(runtime_handle));
      driver.execute("window.__mark = 1;");
    }
    EXPECT_TRUE(driver.switch_to_window(main_handle));
    auto opened = app.invoke("open_runtime_instance", {{"instanceId", "QB-1"}});
    EXPECT_EQ(opened["ok"], true) << opened.dump();
  };

  open_from_main("");
  const std::string runtime_handle = wait_for_other_window(driver, main_handle, 60s);
  ASSERT_FALSE(runtime_handle.empty());
  ASSERT_TRUE(driver.switch_to_window(runtime_handle));
  ASSERT_TRUE(wait_until([&] { return next_page().rfind("/|QB-1", 0) == 0; }, 60s));
  const int first_pid = record()["pid"];

  // The Runtime is killed; the agent notices, and the window stays on its page.
  ASSERT_EQ(::kill(first_pid, SIGKILL), 0);
  ASSERT_TRUE(driver.switch_to_window(main_handle));
  ASSERT_TRUE(wait_until([&] { auto p = phase(); return p.is_string() && p != "running"; }, 60s)) << phase();
  EXPECT_EQ(driver.window_handles().size(), 2u);

  // Opening starts a new process, and the window shows that process's page under a session it
  // granted itself.
  open_from_main(runtime_handle);
  EXPECT_EQ(phase(), "running");
  EXPECT_EQ(driver.window_handles().size(), 2u);
  ASSERT_TRUE(driver.switch_to_window(runtime_handle));
  const std::string restarted = next_page();
  auto second = record();
  const int second_pid = second["pid"];
  EXPECT_NE(second_pid, first_pid);
  EXPECT_EQ(restarted.rfind("/|QB-1", 0), 0u) << restarted;
  EXPECT_NE(restarted.find("Process " + std::to_string(second_pid)), std::string::npos) << restarted;
  ASSERT_EQ(second["desktop_sessions"].size(), 1u) << second.dump();
  EXPECT_EQ(second["desktop_sessions"][0]["accepted"], true);
  EXPECT_EQ(second["page_loads"], 1);

  // The same process still runs: opening reloads the window, and no new link reaches it.
  open_from_main(runtime_handle);
  EXPECT_EQ(driver.window_handles().size(), 2u);
  ASSERT_TRUE(driver.switch_to_window(runtime_handle));
  const std::string reloaded = next_page();
  EXPECT_NE(reloaded.find("Page load 2"), std::string::npos) << reloaded;
  EXPECT_NE(reloaded.find("Process " + std::to_string(second_pid)), std::string::npos) << reloaded;
  auto third = record();
  EXPECT_EQ(third["pid"], second_pid);
  EXPECT_EQ(third["desktop_sessions"].size(), 1u) << third.dump();
  EXPECT_EQ(third["page_loads"], 2);
}

}  // namespace
}  // namespace qb::desktop
