// End to end: the update commands of the real test program against the fake update server on
// loopback. A full update is downloaded and installed with two instances running: the opener
// stub on the search path records the package it was handed, each instance is started once and
// stopped once, before the opener runs (counted in the event log that the fake Runtimes and the
// stub share), and the program ends with status 0. A second update command while the first holds
// the update lock (its package answer held by the server until the test releases it) is refused
// as busy. The page's own update dialog, clicked as a person would, applies a patch while an
// instance runs, and the instance comes back on the new version.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <set>
#include <sstream>

#include "../../quorbelin-agent-core/tests/supervision_fixture.hpp"
#include "../../quorbelin-agent-core/tests/update_server_fixture.hpp"
#include "support/driven_app.hpp"
#include "support/recording_app.hpp"
#include "support/session.hpp"

namespace qb::desktop {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::DrivenApp;
using testing::TempDir;
using testing::install_fake_runtime;
using testing::kFakeRuntime;
using testing::read_file;
using testing::wait_until;

const std::string kFullPath = "/download/quorbelin/Quorbelin-2.0.1-darwin-x64.dmg";
const std::string kPatchPath = "/download/quorbelin/p-1.0.1.wpatch";

using qb::test_support::FakeUpdateServer;

// The endpoints override the test program reads: this server, the build's keys otherwise.
fs::path endpoints_file(const FakeUpdateServer& server, const fs::path& root) {
  fs::path f = root / "update-endpoints.json";
  std::ofstream(f) << nlohmann::json{{"base_urls", {server.http_base()}}}.dump();
  return f;
}

// A server configuration whose summary offers the patch from 1.0.0 to 1.0.1, of this size.
nlohmann::json patch_offer(int content_size) {
  return {{"files", {{kPatchPath, {{"kind", "patch"}, {"content_size", content_size}}}}},
          {"summary",
           {{"patch",
             {{"version", "1.0.1"},
              {"base", "1.0.0"},
              {"files", {{"darwin-x64", {{"key", {"quorbelin/p-1.0.1.wpatch"}}, {"from", kPatchPath}}}}}}}}}};
}

// The log that the fake Runtimes (their EVENT_LOG switch) and the opener stub append to.
fs::path events_file(const fs::path& root) { return root / "events.log"; }

// An opener on the search path that records its argument and succeeds.
fs::path opener_stub(const fs::path& dir) {
  fs::create_directories(dir / "bin");
  fs::path stub = dir / "bin" / "xdg-open";
  std::ofstream(stub) << "#!/bin/sh\necho \"$1\" >> '" << (dir / "opened.txt").string() << "'\necho \"opener $1\" >> '"
                      << events_file(dir).string() << "'\nexit 0\n";
  ::chmod(stub.c_str(), 0755);
  return dir / "bin";
}

std::map<std::string, std::string> update_env(const FakeUpdateServer& server, const fs::path& root) {
  const char* path = std::getenv("PATH");
  return {{"QUORBELIN_TEST_UPDATE_ENDPOINTS", endpoints_file(server, root).string()},
          {"PATH", opener_stub(root).string() + ":" + (path ? path : "/usr/bin:/bin")},
          {"FAKE_RUNTIME_EVENT_LOG", events_file(root).string()}};
}

// The event log's lines without the process ids: "QB-1 started", "QB-1 stdin-closed",
// "opener <path>".
std::vector<std::string> logged_events(const fs::path& root) {
  std::vector<std::string> out;
  std::istringstream in(read_file(events_file(root)));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("opener ")) {
      out.push_back(line);
      continue;
    }
    out.push_back(line.substr(0, line.rfind(' ')));
  }
  return out;
}

// Waits for the first initialization to end and returns the listing.
nlohmann::json initialized(DrivenApp& app) {
  nlohmann::json listing, reply;
  wait_until(
      [&] {
        reply = app.invoke("runtime_instances");
        listing = reply.is_object() ? reply["value"] : nlohmann::json();
        return listing.is_object() && listing["initializing"] == false;
      },
      120s);
  return listing;
}

TEST(UpdateE2E, FullUpdateDownloadedInstalledAndHandedToTheOpener) {
  ASSERT_TRUE(fs::exists(kFakeRuntime)) << kFakeRuntime;
  TempDir tmp;
  FakeUpdateServer server;
  ASSERT_TRUE(server.start({{"files", {{kFullPath, {{"kind", "full"}, {"size", 2 * 1024 * 1024}}}}},
                            {"summary",
                             {{"full",
                               {{"version", "2.0.1"},
                                {"files",
                                 {{"darwin-x64",
                                   {{"key", {"quorbelin/Quorbelin-2.0.1-darwin-x64.dmg"}}, {"from", kFullPath}}}}}}}}}}));
  DrivenApp app(tmp.path(), true, update_env(server, tmp.path()));
  install_fake_runtime(app.data());
  ASSERT_EQ(testing::port_taken(app.ports().port(0)), "");
  ASSERT_EQ(testing::port_taken(app.ports().port(1)), "");
  ASSERT_TRUE(app.start()) << app.why();
  auto listing = initialized(app);
  ASSERT_EQ(listing["instances"].size(), 1u) << listing.dump();

  // The page's check sees the full update.
  auto status = app.invoke("check_runtime_update_status");
  ASSERT_EQ(status["ok"], true) << status.dump();
  EXPECT_EQ(status["value"]["kind"], "full");
  EXPECT_EQ(status["value"]["installable"], true);

  // Nothing downloaded yet: the install refuses and stops nothing.
  auto early = app.invoke("install_full_update");
  EXPECT_EQ(early["error"], "kavo-msg:{\"key\":\"agent.update.fullNotDownloaded\"}") << early.dump();

  auto second = app.invoke("create_runtime_instance", {{"displayName", "Second"}});
  ASSERT_EQ(second["ok"], true) << second.dump();
  std::vector<std::string> ids = {"QB-1", second["value"]["instance_id"].get<std::string>()};
  for (auto& id : ids) {
    auto started = app.invoke("start_runtime_instance", {{"instanceId", id}});
    ASSERT_EQ(started["ok"], true) << started.dump();
  }

  auto downloaded = app.invoke("download_full_update_package");
  ASSERT_EQ(downloaded["ok"], true) << downloaded.dump();
  EXPECT_EQ(downloaded["value"], "2.0.1");
  const fs::path package = app.data() / "update" / "Quorbelin-2.0.1-darwin-x64.dmg";
  EXPECT_EQ(fs::file_size(package), 2u * 1024 * 1024);
  EXPECT_EQ(server.settled_requests_for(kFullPath).size(), 1u);

  // The install ends the program; its answer may or may not reach the page before that.
  (void)app.invoke("install_full_update");
  ASSERT_TRUE(wait_until([&] { return !read_file(tmp.path() / "exit-status").empty(); }, 180s));
  EXPECT_EQ(read_file(tmp.path() / "exit-status"), "0\n") << read_file(tmp.path() / "webdriver.log");
  EXPECT_EQ(read_file(tmp.path() / "opened.txt"), package.string() + "\n");
  for (auto& id : ids) {
    auto record = nlohmann::json::parse(read_file(app.data() / id / "fake-runtime-record.json"), nullptr, false);
    ASSERT_TRUE(record.is_object()) << id;
    EXPECT_EQ(record["stdin_closed"], true) << id;
    EXPECT_EQ(record["exit"], nlohmann::json({{"code", 0}, {"reason", "standard input closed"}})) << record.dump();
  }
  // Each instance started once and stopped once, both stops before the opener ran; the package
  // stays for the user.
  const std::vector<std::string> events = logged_events(tmp.path());
  ASSERT_EQ(events.size(), 5u) << read_file(events_file(tmp.path()));
  EXPECT_EQ(std::vector<std::string>(events.begin(), events.begin() + 2),
            (std::vector<std::string>{ids[0] + " started", ids[1] + " started"}));
  std::multiset<std::string> stops(events.begin() + 2, events.begin() + 4);
  EXPECT_EQ(stops, (std::multiset<std::string>{ids[0] + " stdin-closed", ids[1] + " stdin-closed"}));
  EXPECT_EQ(events[4], "opener " + package.string());
  EXPECT_TRUE(fs::exists(package));
}

TEST(UpdateE2E, SecondUpdateCommandIsBusyWhileTheFirstRuns) {
  TempDir tmp;
  FakeUpdateServer server;
  // The server holds the patch's answer until the test releases it. The apply command sends its
  // first progress event once it holds the update lock and keeps the lock until it ends, which
  // it cannot do before the release: the second command is sent on that first event and meets
  // the lock held, however slowly either side runs.
  nlohmann::json config = patch_offer(200000);
  config["faults"] = {{kPatchPath, {{{"fault", "hold"}, {"name", "patch"}}}}};
  ASSERT_TRUE(server.start(config));
  DrivenApp app(tmp.path(), false, update_env(server, tmp.path()));
  install_fake_runtime(app.data());
  ASSERT_EQ(testing::port_taken(app.ports().port(0)), "");
  ASSERT_TRUE(app.start()) << app.why();
  initialized(app);
  auto second = app.driver().execute_async(R"JS(
    var done = arguments[arguments.length - 1];
    var b = window.__QUORBELIN__;
    var settle = function (p) { return p.then(function (v) { return { ok: true, value: v }; },
                                              function (e) { return { ok: false, error: String(e) }; }); };
    var sent = false;
    b.listen("runtime-update-progress", function () {
      if (sent) return;
      sent = true;
      settle(b.invoke("download_full_update_package")).then(done);
    }).then(function () {
      window.__qbFirstUpdate = settle(b.invoke("apply_runtime_update"));
      // Should the first end before any event, its answer ends the wait and shows why.
      window.__qbFirstUpdate.then(function (r) { if (!sent) done({ ok: false, first: r }); });
    }, function (e) { done({ ok: false, error: "listen: " + String(e) }); });
  )JS",
                                           nlohmann::json::array());
  EXPECT_EQ(second["error"], "kavo-msg:{\"key\":\"agent.update.busy\"}") << second.dump();
  ASSERT_TRUE(server.control({{"release", "patch"}}));
  auto first = app.driver().execute_async(R"JS(
    var done = arguments[arguments.length - 1];
    window.__qbFirstUpdate.then(done);
  )JS",
                                          nlohmann::json::array());
  ASSERT_EQ(first["ok"], true) << first.dump();
  EXPECT_EQ(first["value"]["display_version"], "1.0.1");
  // Once the first has ended, the lock is free again.
  auto after = app.invoke("download_full_update_package");
  EXPECT_EQ(after["error"], "kavo-msg:{\"key\":\"agent.update.noUpdate\"}") << after.dump();
  auto version = app.invoke("runtime_version");
  EXPECT_EQ(version["value"]["display_version"], "1.0.1");
}

TEST(UpdateE2E, PageUpdateDialogAppliesAPatchWhileAnInstanceRuns) {
  TempDir tmp;
  FakeUpdateServer server;
  ASSERT_TRUE(server.start(patch_offer(50000)));
  DrivenApp app(tmp.path(), false, update_env(server, tmp.path()));
  install_fake_runtime(app.data());
  ASSERT_EQ(testing::port_taken(app.ports().port(0)), "");
  ASSERT_TRUE(app.start()) << app.why();
  initialized(app);
  auto started = app.invoke("start_runtime_instance", {{"instanceId", "QB-1"}});
  ASSERT_EQ(started["ok"], true) << started.dump();

  // The page checks by itself once the instances are listed and offers the patch in its dialog.
  auto visible = [&](const std::string& id) {
    auto r = app.driver().execute("var e = document.getElementById('" + id + "'); return !!e && !e.hidden;");
    return r.is_boolean() && r.get<bool>();
  };
  ASSERT_TRUE(wait_until([&] { return visible("update-backdrop"); }, 120s))
      << app.driver().execute("return document.body.innerText;").dump();
  // A person's click on the dialog's main button.
  app.driver().click("#update-apply");
  ASSERT_TRUE(wait_until([&] { return !visible("update-backdrop"); }, 180s))
      << app.driver().execute("return document.getElementById('update-status').textContent;").dump();

  // The page shows the new version, and the agent reports it too.
  auto label = app.driver().execute("return document.getElementById('version-label').textContent;");
  EXPECT_NE(label.get<std::string>().find("1.0.1"), std::string::npos) << label.dump();
  EXPECT_EQ(app.invoke("runtime_version")["value"]["display_version"], "1.0.1");
  EXPECT_EQ(server.settled_requests_for(kPatchPath).size(), 1u);
  // The running instance was stopped and started again on the new bundle.
  nlohmann::json listing;
  ASSERT_TRUE(wait_until(
      [&] {
        listing = app.invoke("runtime_instances")["value"];
        return listing.is_object() && listing["instances"].size() == 1 &&
               listing["instances"][0]["phase"] == "running";
      },
      120s))
      << listing.dump();
}

}  // namespace
}  // namespace qb::desktop
