// End to end: the main window's page of the real program, driven as a user drives it (clicks,
// typed names and keys dispatched to the page's own elements through WebKitWebDriver) under a
// private X server, with the fake Runtime as the instances' real child processes on loopback.
// Every check reads what the page shows: row texts and tones, dialogs, toasts and notices.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "../../quorbelin-agent-core/tests/supervision_fixture.hpp"
#include "support/driven_app.hpp"
#include "support/recording_app.hpp"
#include "support/session.hpp"

namespace qb::desktop {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::DrivenApp;
using testing::TempDir;
using testing::install_fake_runtime;
using testing::kArtifacts;
using testing::wait_until;

// What the title bar reserves at its left end, the platform the page was told, the window's
// size and the board note: on Linux the system title bar draws the window buttons, so the page
// leaves no room for them, and without a tray the note says that closing quits.
constexpr const char* kChromeScript = R"JS(
  var note = document.getElementById('board-note');
  return { platform: document.documentElement.dataset.platform,
           inset: getComputedStyle(document.querySelector('.titlebar')).paddingLeft,
           brandLeft: Math.round(document.querySelector('.titlebar-brand').getBoundingClientRect().left),
           width: window.innerWidth, height: window.innerHeight,
           note: note.hidden ? null : note.textContent };
)JS";

// What each row shows, in page order.
constexpr const char* kRowsScript = R"JS(
  var list = document.getElementById('instance-rows');
  if (!list || list.hidden) return null;
  return Array.prototype.map.call(list.querySelectorAll('.row'), function (r) {
    var err = r.querySelector('.row-error');
    return { id: r.dataset.instanceId, tone: r.dataset.tone, working: r.classList.contains('is-working'),
             name: r.querySelector('.row-name').textContent, state: r.querySelector('.row-state').textContent,
             error: err.hidden ? null : err.textContent,
             enter: r.querySelector('.row-enter-label').textContent };
  });
)JS";

// A click on the first element the selector finds; false when there is none.
constexpr const char* kClickScript = R"JS(
  var el = document.querySelector(arguments[0]);
  if (!el || el.disabled) return false;
  el.focus();
  el.click();
  return true;
)JS";

// Text typed into a field: its value replaced and the input event the page listens for.
constexpr const char* kTypeScript = R"JS(
  var el = document.querySelector(arguments[0]);
  if (!el) return false;
  el.focus();
  el.value = arguments[1];
  el.dispatchEvent(new Event('input', { bubbles: true }));
  return true;
)JS";

constexpr const char* kKeyScript = R"JS(
  var el = document.activeElement || document.body;
  el.dispatchEvent(new KeyboardEvent('keydown', { key: arguments[0], bubbles: true, cancelable: true }));
  return true;
)JS";

class Page {
 public:
  explicit Page(DrivenApp& app) : app_(app) {}

  json rows() { return app_.driver().execute(kRowsScript); }
  json row(const std::string& id) {
    auto all = rows();
    if (all.is_array())
      for (auto& r : all)
        if (r["id"] == id) return r;
    return json();
  }
  bool click(const std::string& sel) {
    return app_.driver().execute(kClickScript, json::array({sel})) == true;
  }
  bool type(const std::string& sel, const std::string& text) {
    return app_.driver().execute(kTypeScript, json::array({sel, text})) == true;
  }
  void key(const std::string& k) { app_.driver().execute(kKeyScript, json::array({k})); }
  std::string text(const std::string& sel) {
    auto r = app_.driver().execute("var e = document.querySelector(arguments[0]); return e ? e.textContent : null;",
                                   json::array({sel}));
    return r.is_string() ? r.get<std::string>() : std::string("<none>");
  }
  bool shown(const std::string& sel) {
    return app_.driver().execute("var e = document.querySelector(arguments[0]); return !!e && !e.hidden;",
                                 json::array({sel})) == true;
  }
  json eval(const std::string& script, json args = json::array()) { return app_.driver().execute(script, args); }

  // Waits until the toast shows this text; the toast's class names (its kind) then, else "".
  std::string toast(const std::string& expected) {
    std::string cls;
    wait_until([&] {
      auto r = eval("var t = document.getElementById('toast');"
                    "return t && !t.hidden ? [document.getElementById('toast-message').textContent, t.className] : null;");
      if (r.is_array() && r[0] == expected) cls = r[1].get<std::string>();
      return !cls.empty();
    }, 60s);
    return cls;
  }
  std::string row_selector(const std::string& id) { return "#instance-rows .row[data-instance-id=\"" + id + "\"]"; }
  bool open_menu_item(const std::string& id, const std::string& action) {
    if (!click(row_selector(id) + " .row-more")) return false;
    if (!wait_until([&] { return shown("#row-menu"); }, 30s)) return false;
    return click("#row-menu [data-action=\"" + action + "\"]");
  }
  bool wait_row(const std::string& id, const std::function<bool(const json&)>& pred) {
    return wait_until([&] { auto r = row(id); return r.is_object() && pred(r); }, 120s);
  }
  void screenshot(const std::string& name) {
    std::filesystem::create_directories(kArtifacts);
    std::string png = app_.driver().screenshot_png();
    EXPECT_EQ(png.substr(1, 3), "PNG") << name;
    std::ofstream(kArtifacts / (name + ".png"), std::ios::binary) << png;
  }

 private:
  DrivenApp& app_;
};

// A registry with one stopped instance on the given port (the first of the program's block).
void write_registry(const std::filesystem::path& data, const std::filesystem::path& files, std::uint16_t port,
                    const std::string& name) {
  std::filesystem::create_directories(data);
  json reg = {{"active_instance_id", "QB-1"},
              {"instances", {{{"instance_id", "QB-1"}, {"display_name", name}, {"port", port},
                              {"data_dir", (data / "QB-1").string()}, {"cache_dir", (data / "QB-1" / "cache").string()},
                              {"files_dir", (files / "QB-1").string()}, {"desired_running", false},
                              {"selected_files_dir", nullptr}, {"selected_files_dir_synced", false}}}}};
  std::ofstream(data / "runtime-instances.json") << reg.dump(2);
}

TEST(MainPageE2E, FirstStartCreateRenameStartStopFailAndDelete) {
  ASSERT_TRUE(std::filesystem::exists(testing::kFakeRuntime)) << testing::kFakeRuntime;
  TempDir tmp;
  // The start-up task waits while this file exists (the test variant holds it back), so the
  // start-up panel is certainly on screen until the test lets the initialization go on.
  const auto hold = tmp.path() / "hold-startup";
  std::ofstream(hold) << "held\n";
  DrivenApp app(tmp.path(), false, {{"QUORBELIN_TEST_HOLD_STARTUP", hold.string()}});
  install_fake_runtime(app.data());
  // New instances take the first free ports of the block the program was given.
  for (std::size_t i : {0u, 1u, 2u}) ASSERT_EQ(testing::port_taken(app.ports().port(i)), "");
  ASSERT_TRUE(app.start()) << app.why();
  Page page(app);

  // First start: the start-up panel at the first step, for as long as the start-up is held ...
  ASSERT_TRUE(wait_until([&] { return page.shown("#startup-progress"); }, 120s)) << page.rows().dump();
  EXPECT_EQ(page.text("#startup-progress h1"), "Đang khởi động Trung tâm điều khiển");
  EXPECT_EQ(page.text("#startup-message"), "Đang chuẩn bị Quorbelin");
  EXPECT_EQ(page.text("#startup-percent"), "8%");
  EXPECT_FALSE(page.shown("#instance-rows"));
  page.screenshot("main-page-startup");
  // ... then, once it goes on, QB-1 alone and no panel.
  std::filesystem::remove(hold);
  ASSERT_TRUE(wait_until([&] {
    auto r = page.rows();
    return r.is_array() && r.size() == 1;
  }, 120s)) << page.rows().dump();
  EXPECT_FALSE(page.shown("#startup-progress"));
  auto first = page.row("QB-1");
  EXPECT_EQ(first["name"], "QB-1");
  EXPECT_EQ(first["tone"], "idle");
  EXPECT_EQ(first["state"], "Đã dừng");
  EXPECT_EQ(first["enter"], "Khởi động và vào");
  EXPECT_EQ(page.text("#instances-title"), "1 tài khoản, tất cả đã dừng");

  // Create with an empty name: the instance is named after its id.
  ASSERT_TRUE(page.click("#instance-rows .row-add"));
  ASSERT_TRUE(wait_until([&] { return page.shown("#create-backdrop"); }, 30s));
  EXPECT_EQ(page.text("#create-title"), "Thêm tài khoản");
  EXPECT_EQ(page.eval("return document.getElementById('create-name').maxLength;"), 48);
  page.key("Enter");
  EXPECT_EQ(page.toast("Đã tạo QB-2"), "toast success");
  ASSERT_TRUE(page.wait_row("QB-2", [](const json& r) { return r["name"] == "QB-2"; })) << page.rows().dump();

  // A name is trimmed; one longer than 48 characters is refused with the translated reason
  // and the dialog keeps what was typed.
  const std::string name48 = std::string(47, 'k') + "x";
  ASSERT_TRUE(page.click("#instance-rows .row-add"));
  ASSERT_TRUE(wait_until([&] { return page.shown("#create-backdrop"); }, 30s));
  ASSERT_TRUE(page.type("#create-name", name48 + "y"));
  ASSERT_TRUE(page.click("#confirm-create"));
  EXPECT_EQ(page.toast("Tên tài khoản tối đa 48 ký tự và không được chứa ký tự điều khiển."), "toast error");
  EXPECT_TRUE(page.shown("#create-backdrop"));
  EXPECT_EQ(page.eval("return document.getElementById('create-name').value;"), name48 + "y");
  ASSERT_TRUE(page.type("#create-name", "   Kho hàng   "));
  ASSERT_TRUE(page.click("#confirm-create"));
  EXPECT_EQ(page.toast("Đã tạo Kho hàng"), "toast success");
  ASSERT_TRUE(page.wait_row("QB-3", [](const json& r) { return r["name"] == "Kho hàng"; })) << page.rows().dump();
  EXPECT_FALSE(page.shown("#create-backdrop"));

  // Rename to a name of exactly 48 characters, typed with spaces around it.
  ASSERT_TRUE(page.open_menu_item("QB-3", "rename"));
  ASSERT_TRUE(wait_until([&] { return page.shown("#create-backdrop"); }, 30s));
  EXPECT_EQ(page.text("#create-title"), "Đổi tên tài khoản");
  EXPECT_EQ(page.eval("return document.getElementById('create-name').value;"), "Kho hàng");
  ASSERT_TRUE(page.type("#create-name", " " + name48 + " "));
  page.key("Enter");
  EXPECT_EQ(page.toast("Đã đổi tên thành " + name48), "toast success");
  ASSERT_TRUE(page.wait_row("QB-3", [&](const json& r) { return r["name"] == name48; })) << page.rows().dump();
  EXPECT_EQ(page.text("#instances-title"), "3 tài khoản, tất cả đã dừng");
  page.screenshot("main-page-board-light");
  auto chrome = page.eval(kChromeScript);
  EXPECT_EQ(chrome, json({{"platform", "linux"}, {"inset", "14px"}, {"brandLeft", 14}, {"width", 680}, {"height", 500},
                          {"note", "Đóng cửa sổ này sẽ dừng mọi tài khoản đang chạy rồi thoát Quorbelin."}}))
      << chrome.dump();
  page.screenshot("main-window-default-light");

  // Start: the row is busy at once, then running.
  ASSERT_TRUE(page.click(page.row_selector("QB-1") + " .row-more"));
  ASSERT_TRUE(wait_until([&] { return page.shown("#row-menu"); }, 30s));
  auto busy = page.eval(
      "var b = document.querySelector('#row-menu [data-action=\"start\"]'); b.click();"
      "var r = document.querySelector('#instance-rows .row[data-instance-id=\"QB-1\"]');"
      "return { working: r.classList.contains('is-working'), tone: r.dataset.tone,"
      "         state: r.querySelector('.row-state').textContent };");
  EXPECT_EQ(busy, json({{"working", true}, {"tone", "working"}, {"state", "Đang xử lý"}})) << busy.dump();
  EXPECT_EQ(page.toast("Đã khởi động QB-1"), "toast success");
  ASSERT_TRUE(page.wait_row("QB-1", [](const json& r) { return r["tone"] == "ok" && !r["working"].get<bool>(); }))
      << page.rows().dump();
  EXPECT_EQ(page.row("QB-1")["state"], "Đang chạy");
  EXPECT_EQ(page.row("QB-1")["enter"], "Vào Quorbelin");
  EXPECT_EQ(page.text("#instances-title"), "3 tài khoản, 1 đang chạy");

  // Stop asks first; cancelling keeps it running, confirming stops it.
  ASSERT_TRUE(page.open_menu_item("QB-1", "stop"));
  ASSERT_TRUE(wait_until([&] { return page.shown("#confirm-backdrop"); }, 30s));
  EXPECT_EQ(page.text("#confirm-title"), "Dừng QB-1");
  EXPECT_FALSE(page.shown("#delete-field"));
  ASSERT_TRUE(page.click("#confirm-backdrop .cancel-action"));
  EXPECT_FALSE(page.shown("#confirm-backdrop"));
  EXPECT_EQ(page.row("QB-1")["tone"], "ok");
  ASSERT_TRUE(page.open_menu_item("QB-1", "stop"));
  ASSERT_TRUE(wait_until([&] { return page.shown("#confirm-backdrop"); }, 30s));
  ASSERT_TRUE(page.click("#confirm-operation"));
  EXPECT_EQ(page.toast("Đã dừng QB-1"), "toast success");
  ASSERT_TRUE(page.wait_row("QB-1", [](const json& r) { return r["tone"] == "idle" && r["state"] == "Đã dừng"; }))
      << page.rows().dump();

  // A Runtime that runs out of memory at start: the row shows the translated reason.
  std::ofstream(app.data() / "QB-2" / "fake-runtime.switches")
      << "STDERR_LINES=Exception in thread \"main\" java.lang.OutOfMemoryError: Java heap space\nEXIT_CODE=3\n";
  ASSERT_TRUE(page.open_menu_item("QB-2", "start"));
  EXPECT_EQ(page.toast("Máy không đủ bộ nhớ để khởi động tài khoản. Hãy đóng bớt chương trình khác rồi thử lại."),
            "toast error");
  ASSERT_TRUE(page.wait_row("QB-2", [](const json& r) { return !r["error"].is_null() && !r["working"].get<bool>(); }))
      << page.rows().dump();
  auto failed = page.row("QB-2");
  EXPECT_EQ(failed["error"], "Máy không đủ bộ nhớ để khởi động tài khoản. Hãy đóng bớt chương trình khác rồi thử lại.");
  EXPECT_NE(failed["tone"], "ok") << failed.dump();
  std::cout << "failed start shows state " << failed["state"] << ", tone " << failed["tone"] << "\n";
  page.screenshot("main-page-failed-start");

  // Delete needs the instance's exact name typed; then it goes.
  ASSERT_TRUE(page.open_menu_item("QB-2", "delete"));
  ASSERT_TRUE(wait_until([&] { return page.shown("#delete-field"); }, 30s));
  EXPECT_EQ(page.text("#confirm-title"), "Xóa QB-2");
  EXPECT_EQ(page.text("#delete-instance-name"), "QB-2");
  const std::pair<std::string, bool> typed[] = {{"", true}, {"qb-2", true}, {"QB-", true}, {"QB-2", false}};
  for (auto& [text, disabled] : typed) {
    ASSERT_TRUE(page.type("#delete-name", text));
    EXPECT_EQ(page.eval("return document.getElementById('confirm-operation').disabled;"), disabled) << text;
  }
  page.key("Enter");
  EXPECT_EQ(page.toast("Đã xóa QB-2"), "toast success");
  ASSERT_TRUE(wait_until([&] { auto r = page.rows(); return r.is_array() && r.size() == 2; }, 60s)) << page.rows().dump();
  EXPECT_FALSE(std::filesystem::exists(app.data() / "QB-2"));

  ASSERT_TRUE(page.open_menu_item("QB-3", "delete"));
  ASSERT_TRUE(wait_until([&] { return page.shown("#delete-field"); }, 30s));
  ASSERT_TRUE(page.type("#delete-name", name48));
  ASSERT_TRUE(page.click("#confirm-operation"));
  EXPECT_EQ(page.toast("Đã xóa " + name48), "toast success");
  ASSERT_TRUE(wait_until([&] { auto r = page.rows(); return r.is_array() && r.size() == 1; }, 60s)) << page.rows().dump();

  // The last instance cannot be deleted: the menu item is off with its note, and the agent
  // itself refuses with the message the page translates.
  ASSERT_TRUE(page.click(page.row_selector("QB-1") + " .row-more"));
  ASSERT_TRUE(wait_until([&] { return page.shown("#row-menu"); }, 30s));
  EXPECT_EQ(page.eval("return document.querySelector('#row-menu [data-action=\"delete\"]').disabled;"), true);
  EXPECT_TRUE(page.shown("#row-menu [data-note=\"delete\"]"));
  EXPECT_EQ(page.text("#row-menu [data-note=\"delete\"]"), "Cần giữ lại ít nhất một tài khoản");
  page.key("Escape");
  EXPECT_FALSE(page.shown("#row-menu"));
  auto refused = app.invoke("delete_runtime_instance", {{"instanceId", "QB-1"}});
  EXPECT_EQ(refused["ok"], false) << refused.dump();
  EXPECT_NE(refused.value("error", "").find("agent.instance.lastOne"), std::string::npos) << refused.dump();
  EXPECT_EQ(page.rows().size(), 1u);
}

TEST(MainPageE2E, SetupNoticeWithoutRuntimeThenRecheck) {
  TempDir tmp;
  DrivenApp app(tmp.path());
  write_registry(app.data(), tmp.path() / "files", app.ports().first, "Bán hàng");
  ASSERT_TRUE(app.start()) << app.why();
  Page page(app);

  ASSERT_TRUE(wait_until([&] { return page.shown("#setup-notice"); }, 120s)) << page.rows().dump();
  EXPECT_EQ(page.text("#setup-notice .notice-text"),
            "Quorbelin chưa được cài đặt đầy đủ trên máy này nên chưa thể khởi động tài khoản. Hãy cài đặt lại rồi nhấn "
            "“Kiểm tra lại”.");
  EXPECT_EQ(page.text("#check-installation"), "Kiểm tra lại");
  EXPECT_EQ(page.eval("return document.querySelector('#instance-rows .row-add').disabled;"), true);
  EXPECT_FALSE(page.shown("#error-notice"));
  page.screenshot("main-page-setup-notice");

  // Once the Runtime is in place the recheck clears the notice. The recheck runs start-up again,
  // and the notice already goes while it runs, with the list hidden and its add button as it was;
  // the list shows again once start-up is over.
  install_fake_runtime(app.data());
  ASSERT_TRUE(page.click("#check-installation"));
  ASSERT_TRUE(wait_until([&] { return !page.shown("#setup-notice") && page.shown("#instance-rows"); }, 120s));
  EXPECT_EQ(page.eval("return document.querySelector('#instance-rows .row-add').disabled;"), false);
  EXPECT_EQ(page.row("QB-1")["name"], "Bán hàng");
}

// The dark scheme follows GTK's dark theme preference. The main window opens 680 pixels wide,
// already inside the page's narrow layout (700 pixels and less), so the default window is the
// narrow board: the count title leaves the title bar and the board's padding shrinks.
TEST(MainPageE2E, DarkSchemeAndNarrowBoard) {
  TempDir tmp;
  DrivenApp app(tmp.path(), false, {{"GTK_THEME", "Adwaita:dark"}});
  install_fake_runtime(app.data());
  write_registry(app.data(), tmp.path() / "files", app.ports().first, "Tài khoản có một cái tên rất dài để xem chữ bị cắt");
  ASSERT_TRUE(app.start()) << app.why();
  Page page(app);
  ASSERT_TRUE(wait_until([&] { auto r = page.rows(); return r.is_array() && r.size() == 1; }, 120s));
  auto look = page.eval(R"JS(
    var name = document.querySelector('#instance-rows .row-name');
    var path = document.querySelector('#instance-rows .row-path-text');
    return { dark: matchMedia('(prefers-color-scheme: dark)').matches,
             body: getComputedStyle(document.body).backgroundColor,
             card: getComputedStyle(document.getElementById('instance-rows')).backgroundColor,
             width: window.innerWidth,
             titleShown: getComputedStyle(document.getElementById('instances-title')).display !== 'none',
             padding: getComputedStyle(document.querySelector('.board')).padding,
             nameCut: name.scrollWidth > name.clientWidth && getComputedStyle(name).textOverflow === 'ellipsis',
             pathCut: path.scrollWidth > path.clientWidth, pathDirection: getComputedStyle(path).direction };
  )JS");
  EXPECT_EQ(look, json({{"dark", true}, {"body", "rgb(28, 28, 31)"}, {"card", "rgb(38, 38, 42)"}, {"width", 680},
                        {"titleShown", false}, {"padding", "16px 16px 20px"}, {"nameCut", true}, {"pathCut", true},
                        {"pathDirection", "rtl"}}))
      << look.dump();
  page.screenshot("main-page-board-dark-narrow");
  auto chrome = page.eval(kChromeScript);
  EXPECT_EQ(chrome, json({{"platform", "linux"}, {"inset", "14px"}, {"brandLeft", 14}, {"width", 680}, {"height", 500},
                          {"note", "Đóng cửa sổ này sẽ dừng mọi tài khoản đang chạy rồi thoát Quorbelin."}}))
      << chrome.dump();
  page.screenshot("main-window-default-dark");
}

}  // namespace
}  // namespace qb::desktop
