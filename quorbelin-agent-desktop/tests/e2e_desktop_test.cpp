// End to end: the real program under a private X server and session bus, driven through
// Debian's WebKitWebDriver (the automation-enabled test variant), plus the start-up stops of the
// normal program. Nothing here measures time; waits only wait for what must happen.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>

#include "../../quorbelin-agent-core/tests/supervision_fixture.hpp"
#include "main/permissions.hpp"
#include "support/driven_app.hpp"
#include "support/recording_app.hpp"
#include "support/session.hpp"
#include "support/tray_host.hpp"

namespace qb::desktop {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::Desktop;
using testing::TempDir;
using testing::WebDriver;
using testing::read_file;
using testing::wait_until;
using testing::DrivenApp;
using testing::install_fake_runtime;
using testing::kArtifacts;
using testing::kFakeRuntime;
using testing::kProgram;
using testing::kTestProgram;

std::string expected_acl_error(std::string_view cmd) {
  return "Command " + std::string(cmd) + " not allowed by ACL";
}

TEST(DesktopE2E, MainWindowCallsFollowTheGrantTable) {
  TempDir tmp;
  // Every command is called once with no arguments. The local patch command opens a file
  // dialog; with an empty list of prepared answers that dialog fails at once instead of
  // waiting for a person.
  std::ofstream(tmp.path() / "no-answers").close();
  DrivenApp app(tmp.path(), false, {{"QUORBELIN_TEST_PICKER_ANSWERS", (tmp.path() / "no-answers").string()}});
  // A Chinese choice lasts only until the next start: the setup hook stores Vietnamese again.
  std::filesystem::create_directories(app.data());
  std::ofstream(app.data() / "preferences.json") << R"({"locale": "zh-CN"})";
  ASSERT_TRUE(app.start()) << app.why();
  EXPECT_EQ(read_file(app.data() / "preferences.json"), "{\n  \"locale\": \"vi\"\n}");

  // The main window's size (no window manager runs, so the outer size is the inner size).
  auto rect = app.driver().window_rect();
  EXPECT_EQ(rect["width"], 680) << rect.dump();
  EXPECT_EQ(rect["height"], 500) << rect.dump();

  nlohmann::json calls = nlohmann::json::array();
  for (auto cmd : app_command_names()) calls.push_back({std::string(cmd), nlohmann::json::object()});
  auto results = app.invoke_all(calls);
  ASSERT_TRUE(results.is_array()) << results.dump();
  ASSERT_EQ(results.size(), app_command_names().size());
  for (size_t i = 0; i < results.size(); ++i) {
    auto cmd = app_command_names()[i];
    auto& r = results[i];
    if (main_window_may_call(cmd)) {
      // Granted: it reaches the dispatcher (whatever the body then answers).
      EXPECT_FALSE(!r["ok"].get<bool>() && r["error"] == expected_acl_error(cmd)) << cmd << ": " << r.dump();
    } else {
      EXPECT_FALSE(r["ok"].get<bool>()) << cmd;
      EXPECT_EQ(r["error"], expected_acl_error(cmd)) << cmd;
    }
  }
  EXPECT_EQ(app.invoke("network_config")["error"], "Command network_config not allowed by ACL");

  // Answers and the exact argument texts.
  auto platform = app.invoke("desktop_platform", {{"ignored", true}});
  EXPECT_EQ(platform["value"], "linux") << platform.dump();
  auto locale = app.invoke("get_locale");
  EXPECT_EQ(locale["value"], nlohmann::json({{"locale", "vi"}, {"explicit", true}})) << locale.dump();
  EXPECT_EQ(app.invoke_text("runtime_version"),
            R"({"base_version":"1.0.0","patch_version":0,"display_version":"1.0.0"})");
  EXPECT_EQ(app.invoke_text("get_locale"), R"({"locale":"vi","explicit":true})");
  auto missing = app.invoke("set_locale");
  EXPECT_EQ(missing["error"],
            "invalid args `locale` for command `set_locale`: command set_locale missing required key locale");
  auto wrong = app.invoke("set_locale", {{"locale", 5}});
  EXPECT_EQ(wrong["error"],
            "invalid args `locale` for command `set_locale`: invalid type: integer `5`, expected a string");
  EXPECT_EQ(app.invoke("Get_locale")["error"], "Command Get_locale not allowed by ACL");

  // The shell's own commands for the main window.
  auto shell = app.driver().execute_async(R"JS(
    var done = arguments[arguments.length - 1];
    var b = window.__QUORBELIN__;
    var out = {};
    b.app.getName().then(function (n) { out.name = n; return b.app.getVersion(); })
     .then(function (v) { out.version = v; return b.window.isMaximized(); })
     .then(function (m) { out.maximized = m; return b.clipboard.writeText("quorbelin clipboard"); })
     .then(function () { return b.clipboard.readText(); })
     .then(function (t) { out.clipboard = t; return b.invoke("dialog.open", {}); })
     .then(function () { out.dialog = "opened"; }, function (e) { out.dialog = String(e); })
     .then(function () { out.label = b.window.label; done(out); });
  )JS");
  EXPECT_EQ(shell["name"], "Quorbelin") << shell.dump();
  EXPECT_EQ(shell["version"], "1.0.0");
  EXPECT_EQ(shell["maximized"], false);
  EXPECT_EQ(shell["clipboard"], "quorbelin clipboard");
  EXPECT_EQ(shell["dialog"], "Command dialog.open not allowed by ACL");
  EXPECT_EQ(shell["label"], "main");

  // An event reaches a listener.
  auto event = app.driver().execute_async(R"JS(
    var done = arguments[arguments.length - 1];
    var b = window.__QUORBELIN__;
    b.listen("locale-changed", function (p) { done(p); })
     .then(function () { return b.invoke("set_locale", { locale: "vi" }); })
     .catch(function (e) { done(String(e)); });
  )JS");
  EXPECT_EQ(event, nlohmann::json({{"locale", "vi"}, {"explicit", true}})) << event.dump();

  std::filesystem::create_directories(kArtifacts);
  std::string png = app.driver().screenshot_png();
  ASSERT_GT(png.size(), 8u);
  EXPECT_EQ(png.substr(1, 3), "PNG");
  std::ofstream(kArtifacts / "main-window.png", std::ios::binary) << png;
}

TEST(DesktopE2E, ServedPageHasItsPolicyAndBlocksInlineScript) {
  TempDir tmp;
  DrivenApp app(tmp.path());
  ASSERT_TRUE(app.start()) << app.why();
  auto page = app.driver().execute_async(R"JS(
    var done = arguments[arguments.length - 1];
    var out = {};
    function text(path) { return fetch(path).then(function (r) { return r.text(); }); }
    fetch("/index.html").then(function (r) {
      out.csp = r.headers.get("content-security-policy");
      out.type = r.headers.get("content-type");
      return r.text();
    }).then(function (t) {
      out.index = t;
      var s = document.querySelector("script[src]");
      out.scriptSrc = s ? s.getAttribute("src") : null;
      return text(out.scriptSrc);
    }).then(function (t) {
      out.script = t;
      return Promise.all([text("/"), text("/no/such/page"), text("/assets/missing.js")]);
    }).then(function (all) { out.others = all; done(out); })
      .catch(function (e) { done({ failed: String(e) }); });
  )JS");
  ASSERT_FALSE(page.contains("failed")) << page.dump();
  std::string csp = page["csp"].get<std::string>();
  std::string hash = "'sha256-" + testing::sha256_base64(page["script"].get<std::string>()) + "'";
  EXPECT_NE(csp.find("script-src 'self' " + hash + ";"), std::string::npos) << csp;
  // Exactly one hash source.
  EXPECT_EQ(csp.find("'sha256-"), csp.rfind("'sha256-")) << csp;
  EXPECT_NE(csp.find("default-src 'self'; style-src 'self';"), std::string::npos) << csp;
  EXPECT_EQ(page["type"], "text/html; charset=utf-8");
  for (auto& other : page["others"]) EXPECT_EQ(other, page["index"]);

  auto inline_run = app.driver().execute_async(R"JS(
    var done = arguments[arguments.length - 1];
    document.addEventListener("securitypolicyviolation", function (e) {
      done({ ran: window.__inlineRan === true, directive: e.violatedDirective });
    }, { once: true });
    var s = document.createElement("script");
    s.textContent = "window.__inlineRan = true;";
    document.body.appendChild(s);
  )JS");
  EXPECT_EQ(inline_run["ran"], false) << inline_run.dump();
  EXPECT_EQ(inline_run["directive"].get<std::string>().rfind("script-src", 0), 0u) << inline_run.dump();
  EXPECT_EQ(app.driver().execute("return window.__inlineRan === true;"), false);
}

TEST(DesktopE2E, SecondLaunchExitsAndFrontsTheFirstWindow) {
  TempDir tmp;
  DrivenApp app(tmp.path());
  // With a tray host on the bus, closing the main window only hides it (without one it quits).
  testing::WatcherName tray_host(app.env().at("DBUS_SESSION_BUS_ADDRESS"));
  ASSERT_TRUE(tray_host.owned()) << tray_host.why();
  ASSERT_TRUE(app.start()) << app.why();
  // Closing the main window only hides it.
  app.invoke("shell.window.close");
  ASSERT_TRUE(wait_until([&] { return app.driver().execute("return document.visibilityState;") == "hidden"; }, 60s));

  // The second launch is the test variant as well: the data folder's instances sit on the test
  // block of ports, which the normal program rightly refuses as a broken registry before it
  // would get to hand over.
  Child second = Child::spawn({testing::kTestProgram, "--automation"}, app.env(), tmp.path() / "second.log");
  auto status = second.wait(120s);
  ASSERT_TRUE(status) << read_file(tmp.path() / "second.log");
  EXPECT_EQ(*status, 0) << read_file(tmp.path() / "second.log");
  EXPECT_TRUE(wait_until([&] { return app.driver().execute("return document.visibilityState;") == "visible"; }, 60s));
}

TEST(DesktopE2E, FreshStartCreatesTheFirstInstanceAndQuitStopsEveryInstanceFirst) {
  ASSERT_TRUE(std::filesystem::exists(kFakeRuntime)) << kFakeRuntime;
  TempDir tmp;
  // Each fake Runtime lingers after its standard input closes, so an agent that did not wait for
  // its instances would end before they record their exit.
  DrivenApp app(tmp.path(), true, {{"FAKE_RUNTIME_STOP_DELAY_MS", "1500"}});
  install_fake_runtime(app.data());
  // The two instances get the first ports of the block this test claimed for the program.
  for (std::size_t i : {0u, 1u}) ASSERT_EQ(testing::port_taken(app.ports().port(i)), "");
  ASSERT_TRUE(app.start()) << app.why();

  std::string token = read_file(app.data() / "runtime-access-token");
  ASSERT_EQ(token.size(), 49u);
  EXPECT_EQ(token.back(), '\n');

  // The start-up task creates QB-1; nothing is started by it.
  nlohmann::json listing, reply;
  ASSERT_TRUE(wait_until(
      [&] {
        reply = app.invoke("runtime_instances");
        listing = reply.is_object() ? reply["value"] : nlohmann::json();
        return listing.is_object() && listing["initializing"] == false;
      },
      120s))
      << reply.dump();
  ASSERT_EQ(listing["instances"].size(), 1u) << listing.dump();
  auto& first = listing["instances"][0];
  EXPECT_EQ(first["instance_id"], "QB-1");
  EXPECT_EQ(first["phase"], "stopped");
  auto registry = nlohmann::json::parse(read_file(app.data() / "runtime-instances.json"));
  EXPECT_EQ(registry["instances"][0]["port"], app.ports().first);

  auto second = app.invoke("create_runtime_instance", {{"displayName", "Second"}});
  ASSERT_EQ(second["ok"], true) << second.dump();
  std::string second_id = second["value"]["instance_id"].get<std::string>();
  for (std::string id : {std::string("QB-1"), second_id}) {
    auto started = app.invoke("start_runtime_instance", {{"instanceId", id}});
    ASSERT_EQ(started["ok"], true) << id << ": " << started.dump();
    EXPECT_EQ(started["value"]["phase"], "running");
  }
  auto wrong = app.invoke("start_runtime_instance", {{"instanceId", 5}});
  EXPECT_EQ(wrong["error"],
            "invalid args `instanceId` for command `start_runtime_instance`: invalid type: integer `5`, expected a string");

  // A system quit: the agent stops both instances and then exits with status 0.
  std::string pid_text = read_file(app.data() / ".quorbelin-agent.lock");
  pid_t pid = static_cast<pid_t>(std::stol(pid_text));
  ASSERT_GT(pid, 1);
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(tmp.path() / "exit-status") &&
                                      !read_file(tmp.path() / "exit-status").empty(); },
                         180s));
  EXPECT_EQ(read_file(tmp.path() / "exit-status"), "0\n");
  for (std::string id : {std::string("QB-1"), second_id}) {
    auto record = nlohmann::json::parse(read_file(app.data() / id / "fake-runtime-record.json"), nullptr, false);
    ASSERT_TRUE(record.is_object()) << id;
    EXPECT_EQ(record["stdin_closed"], true) << id;
    EXPECT_EQ(record["exit"], nlohmann::json({{"code", 0}, {"reason", "standard input closed"}})) << record.dump();
  }
}

struct FatalCase {
  const char* name;
  std::function<void(const std::filesystem::path& data)> prepare;
  std::string data_dir_value;  // empty: the prepared folder
  std::string report_start;
};

TEST(DesktopStartup, FatalStopsEndWithTheirReports) {
  const FatalCase cases[] = {
      {"relative data folder", [](auto&) {}, "relative/data", "KA_VO_AGENT_DATA_DIR must be an absolute path\n"},
      {"corrupt registry",
       [](auto& d) {
         std::filesystem::create_directories(d);
         std::ofstream(d / "runtime-instances.json") << "{";
       },
       "", "failed to initialize the local Quorbelin Runtime instances: RuntimeInstancesError("},
      {"broken network setting",
       [](auto& d) {
         std::filesystem::create_directories(d / "network");
         std::ofstream(d / "network" / "config.json") << "{";
       },
       "",
       "failed to initialize the machine-wide network manager: NetworkError { message: "
       "\"kavo-msg:{\\\"key\\\":\\\"agent.network.configFileFailed\\\"}\" }\n"},
      {"invalid network setting",
       [](auto& d) {
         std::filesystem::create_directories(d / "network");
         std::ofstream(d / "network" / "config.json") << R"({"mode": "socks5"})";
       },
       "",
       "failed to initialize the machine-wide network manager: NetworkError { message: "
       "\"kavo-msg:{\\\"key\\\":\\\"agent.network.hostRequired\\\"}\" }\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    std::filesystem::path data = tmp.path() / "data";
    std::filesystem::path cwd = tmp.path() / "cwd";
    std::filesystem::create_directories(cwd);
    c.prepare(data);
    std::string before = c.data_dir_value.empty() ? read_file(data / "runtime-instances.json") : "";
    Child p = Child::spawn({kProgram}, {{"KA_VO_AGENT_DATA_DIR", c.data_dir_value.empty() ? data.string() : c.data_dir_value},
                                        {"DISPLAY", ""}},
                           tmp.path() / "out.log", cwd);
    auto status = p.wait(60s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 101);
    std::string out = read_file(tmp.path() / "out.log");
    EXPECT_NE(out.find(c.report_start), std::string::npos) << out;
    if (!c.data_dir_value.empty()) {
      // Nothing was created, relative to the working folder or anywhere else.
      EXPECT_TRUE(std::filesystem::is_empty(cwd));
      EXPECT_EQ(out, c.report_start);
    } else {
      EXPECT_EQ(read_file(data / "runtime-instances.json"), before);
    }
  }
}

}  // namespace
}  // namespace qb::desktop
