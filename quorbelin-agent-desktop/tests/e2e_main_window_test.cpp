// End to end: the main window of the real program (test variant, driven by WebKitWebDriver under
// a private X server and session bus, the fake Runtime as its instances).
//
//  - Quitting is always reachable: the private session bus has no StatusNotifier host, so the
//    program has no tray, and closing the main window stops every instance and then exits.
//    With a host on the bus (this test owns the watcher's name) closing only hides the window.
//  - The main window stays on its own page: navigations by script and by link, new windows and
//    a real drag and drop of a file (made with the X server's test extension from a window of
//    this test) are refused, while the same drop does reach a Runtime window's page.
//  - Honest on Linux: the windows carry their titles and the class "Quorbelin", and a Runtime
//    window opens no larger than the screen's work area.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "../../quorbelin-agent-core/tests/supervision_fixture.hpp"
#include "../../quorbelin-agent-core/tests/support/loopback.hpp"
#include "support/driven_app.hpp"
#include "support/recording_app.hpp"
#include "support/registry_file.hpp"
#include "support/session.hpp"
#include "support/tray_host.hpp"

// Xlib last: its macros (None, Status, Bool) would otherwise rename names in the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#undef None
#undef Status
#undef Bool

namespace qb::desktop {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::DrivenApp;
using testing::TempDir;
using testing::install_fake_runtime;
using testing::WatcherName;
using testing::read_file;
using testing::wait_for_other_window;
using testing::wait_until;
using testing::write_registry;
using testing::x_window_tree;

constexpr const char* kCloseQuitsNote = "Đóng cửa sổ này sẽ dừng mọi tài khoản đang chạy rồi thoát Quorbelin.";
constexpr const char* kTrayNote =
    "Đóng cửa sổ này thì các tài khoản vẫn tiếp tục chạy trong nền. Muốn thoát hẳn, hãy nhấn biểu tượng Quorbelin "
    "trong khay hệ thống và chọn “Thoát Quorbelin”.";

bool wait_for_instances(DrivenApp& app, std::size_t count) {
  return wait_until([&] {
    auto r = app.invoke("runtime_instances");
    auto v = r.is_object() ? r["value"] : json();
    return v.is_object() && v["initializing"] == false && v["instances"].size() == count;
  }, 120s);
}

std::string board_note(DrivenApp& app) {
  auto r = app.driver().execute(
      "var n = document.getElementById('board-note'); return n && !n.hidden ? n.textContent : null;");
  return r.is_string() ? r.get<std::string>() : std::string();
}

// A listening socket on 127.0.0.1 that counts the requests it receives: a page that navigates
// or opens a window to it sends one at once. (A connection alone is no request: the engine may
// open one ahead of a click it then does not follow.)
class Witness {
 public:
  Witness()
      : server_([this](test_support::LoopbackServer& server, int conn) {
          // Each connection waits on a thread of its own: one the engine opened ahead and never
          // uses must not keep the next one from being read.
          server.serve_apart(conn, [this, &server](int c) {
            char buf[4096];
            if (!server.wait_readable(c)) return;
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) return;
            std::string text(buf, static_cast<size_t>(n));
            std::lock_guard<std::mutex> lock(mutex_);
            requests_.push_back(text.substr(0, text.find('\r')));
          });
        }) {}
  std::uint16_t port() const { return server_.port(); }
  // The request lines received so far.
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> requests_;
  // Last: its threads stop first, before the members they use.
  test_support::LoopbackServer server_;
};

// A small window of this test on the private display that offers a file for dragging, and a
// pointer driven through the X server's test extension, so a drop is as real as a person's.
class FileDragger {
 public:
  FileDragger(const std::string& display_name, const std::string& uri) : uri_(uri) {
    ::setenv("DISPLAY", display_name.c_str(), 1);
    if (!gtk_init_check(nullptr, nullptr)) return;
    x_ = XOpenDisplay(display_name.c_str());
    int ev, err, major, minor;
    if (!x_ || !XTestQueryExtension(x_, &ev, &err, &major, &minor)) return;
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), "drag source");
    gtk_window_set_default_size(GTK_WINDOW(window_), kSize, kSize);
    gtk_window_move(GTK_WINDOW(window_), kLeft, kTop);
    GtkWidget* box = gtk_event_box_new();
    gtk_container_add(GTK_CONTAINER(window_), box);
    GtkTargetEntry target{const_cast<gchar*>("text/uri-list"), 0, 0};
    gtk_drag_source_set(box, GDK_BUTTON1_MASK, &target, 1, GdkDragAction(GDK_ACTION_COPY | GDK_ACTION_LINK));
    g_signal_connect(box, "drag-data-get", G_CALLBACK(on_drag_data_get), this);
    gtk_widget_show_all(window_);
    ok_ = wait_pumping([&] { return gtk_widget_get_mapped(window_) != FALSE; }, 10s);
  }
  ~FileDragger() {
    if (window_) gtk_widget_destroy(window_);
    pump(100ms);
    if (x_) XCloseDisplay(x_);
  }
  bool ok() const { return ok_; }
  int served() const { return served_; }

  // Presses on the source, moves in steps to (x, y) on the screen and lets go there, running
  // this side's part of the exchange (the data request) as it comes.
  void drag_to(int x, int y) {
    gdk_window_raise(gtk_widget_get_window(window_));
    const int sx = kLeft + kSize / 2, sy = kTop + kSize / 2;
    move(sx, sy);
    pump(200ms);
    XTestFakeButtonEvent(x_, 1, True, CurrentTime);
    XFlush(x_);
    pump(200ms);
    const int steps = 24;
    for (int i = 1; i <= steps; ++i) {
      move(sx + (x - sx) * i / steps, sy + (y - sy) * i / steps);
      pump(60ms);
    }
    move(x + 1, y + 1);
    pump(400ms);
    XTestFakeButtonEvent(x_, 1, False, CurrentTime);
    XFlush(x_);
    pump(2500ms);
  }

 private:
  static constexpr int kLeft = 10, kTop = 10, kSize = 100;

  // The target asks for the data once the drop is accepted.
  static void on_drag_data_get(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer self) {
    auto* me = static_cast<FileDragger*>(self);
    const gchar* uris[] = {me->uri_.c_str(), nullptr};
    gtk_selection_data_set_uris(data, const_cast<gchar**>(uris));
    ++me->served_;
  }

  void move(int x, int y) {
    XTestFakeMotionEvent(x_, -1, x, y, CurrentTime);
    XFlush(x_);
  }
  static void pump(std::chrono::milliseconds span) {
    auto until = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < until) {
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      std::this_thread::sleep_for(5ms);
    }
  }
  static bool wait_pumping(const std::function<bool()>& pred, std::chrono::seconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (pred()) return true;
      pump(20ms);
    }
    return pred();
  }

  std::string uri_;
  Display* x_ = nullptr;
  GtkWidget* window_ = nullptr;
  bool ok_ = false;
  int served_ = 0;
};

TEST(MainWindowE2E, WithoutTrayClosingTheWindowStopsEveryInstanceThenQuits) {
  ASSERT_TRUE(std::filesystem::exists(testing::kFakeRuntime)) << testing::kFakeRuntime;
  TempDir tmp;
  // Each fake Runtime lingers after its standard input closes, so a program that did not wait
  // for its instances would end before they record their exit.
  DrivenApp app(tmp.path(), true, {{"FAKE_RUNTIME_STOP_DELAY_MS", "1500"}});
  install_fake_runtime(app.data());
  write_registry(app.data(), tmp.path() / "files", 2, app.ports());
  ASSERT_TRUE(app.start()) << app.why();
  ASSERT_TRUE(wait_for_instances(app, 2));

  // Nothing on the private bus hosts a tray: the program says so, and so does the board.
  EXPECT_EQ(app.invoke("shell.app.has_tray"), json({{"ok", true}, {"value", false}}));
  ASSERT_TRUE(wait_until([&] { return board_note(app) == kCloseQuitsNote; }, 60s)) << board_note(app);

  for (const char* id : {"QB-1", "QB-2"}) {
    auto started = app.invoke("start_runtime_instance", {{"instanceId", id}});
    ASSERT_EQ(started["ok"], true) << id << ": " << started.dump();
  }

  // The window's close request, as its close button sends it.
  app.driver().execute("setTimeout(function () { window.__QUORBELIN__.window.close(); }, 0); return true;");
  ASSERT_TRUE(wait_until([&] { return !read_file(tmp.path() / "exit-status").empty(); }, 180s))
      << "the program did not quit when its main window closed";
  EXPECT_EQ(read_file(tmp.path() / "exit-status"), "0\n");
  for (const char* id : {"QB-1", "QB-2"}) {
    auto record = json::parse(read_file(app.data() / id / "fake-runtime-record.json"), nullptr, false);
    ASSERT_TRUE(record.is_object()) << id;
    EXPECT_EQ(record["stdin_closed"], true) << id;
    // Stopped the orderly way (its standard input closed), before the program ended.
    EXPECT_EQ(record["exit"], json({{"code", 0}, {"reason", "standard input closed"}})) << id << ": " << record.dump();
  }
}

TEST(MainWindowE2E, WithTrayClosingTheWindowOnlyHidesIt) {
  TempDir tmp;
  DrivenApp app(tmp.path(), true);
  install_fake_runtime(app.data());
  write_registry(app.data(), tmp.path() / "files", 1, app.ports());
  WatcherName watcher(app.env().at("DBUS_SESSION_BUS_ADDRESS"));
  ASSERT_TRUE(watcher.owned()) << watcher.why();
  ASSERT_TRUE(app.start()) << app.why();
  ASSERT_TRUE(wait_for_instances(app, 1));
  EXPECT_EQ(app.invoke("shell.app.has_tray"), json({{"ok", true}, {"value", true}}));
  ASSERT_TRUE(wait_until([&] { return board_note(app) == kTrayNote; }, 60s)) << board_note(app);
  auto started = app.invoke("start_runtime_instance", {{"instanceId", "QB-1"}});
  ASSERT_EQ(started["ok"], true) << started.dump();

  app.driver().execute("setTimeout(function () { window.__QUORBELIN__.window.close(); }, 0); return true;");
  // The window goes out of sight; the program and its instance keep running and answering.
  ASSERT_TRUE(wait_until([&] {
    auto r = app.driver().execute("return document.visibilityState;");
    return r == "hidden";
  }, 30s));
  auto listing = app.invoke("runtime_instances");
  ASSERT_EQ(listing["ok"], true) << listing.dump();
  EXPECT_EQ(listing["value"]["instances"][0]["phase"], "running");
  EXPECT_TRUE(read_file(tmp.path() / "exit-status").empty());
  auto record = json::parse(read_file(app.data() / "QB-1" / "fake-runtime-record.json"), nullptr, false);
  EXPECT_FALSE(record.value("stdin_closed", false)) << record.dump();

  // A system quit still stops the instance first.
  pid_t pid = static_cast<pid_t>(std::stol(read_file(app.data() / ".quorbelin-agent.lock")));
  ASSERT_GT(pid, 1);
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  ASSERT_TRUE(wait_until([&] { return !read_file(tmp.path() / "exit-status").empty(); }, 180s));
  EXPECT_EQ(read_file(tmp.path() / "exit-status"), "0\n");
}

TEST(MainWindowE2E, StaysOnItsOwnPageAndRefusesNewWindowsAndDrops) {
  ASSERT_TRUE(std::filesystem::exists(testing::kFakeRuntime)) << testing::kFakeRuntime;
  TempDir tmp;
  DrivenApp app(tmp.path());
  install_fake_runtime(app.data());
  write_registry(app.data(), tmp.path() / "files", 1, app.ports());
  ASSERT_TRUE(app.start()) << app.why();
  ASSERT_TRUE(wait_for_instances(app, 1));
  auto& driver = app.driver();
  const std::string main_handle = driver.window_handles().at(0);
  const std::string page = driver.current_url();
  ASSERT_EQ(page, "quorbelin://app/index.html");

  // Navigations by script and by link, to loopback and to a file, and new windows: none leaves
  // the page or opens anything, and nothing reaches the witness.
  Witness witness;
  ASSERT_NE(witness.port(), 0);
  const std::string away = "http://127.0.0.1:" + std::to_string(witness.port());
  std::ofstream(tmp.path() / "dropped.html") << "<!doctype html><title>dropped</title><p>dropped</p>";
  const std::string file_uri = "file://" + (tmp.path() / "dropped.html").string();
  // Targets for real clicks (a person's gesture, which the popup blocker lets through): a link,
  // a link to a new window, and a button that opens a window.
  auto made = driver.execute(R"JS(
    var away = arguments[0];
    function place(el, top) {
      el.id = 'qb-target-' + top;
      el.textContent = 'target ' + top;
      el.style.position = 'fixed'; el.style.left = '200px'; el.style.top = top + 'px'; el.style.zIndex = '99';
      el.style.background = 'yellow'; el.style.padding = '4px';
      document.body.appendChild(el);
    }
    var link = document.createElement('a'); link.href = away + '/by-click'; place(link, 100);
    var blank = document.createElement('a'); blank.href = away + '/blank'; blank.target = '_blank'; place(blank, 140);
    var button = document.createElement('button'); place(button, 180);
    button.addEventListener('click', function () { window.__opened = window.open(away + '/by-open'); });
    var own = document.createElement('button'); place(own, 220);
    own.addEventListener('click', function () { window.__openedOwn = window.open('quorbelin://app/index.html'); });
    return true;)JS", json::array({away}));
  ASSERT_EQ(made, true) << made.dump();
  struct Attempt {
    std::string what, script, click;
  } attempts[] = {
      {"script to loopback", "location.href = arguments[0] + '/by-script';", ""},
      {"script to a file", "location.href = arguments[1];", ""},
      {"clicked link", "", "#qb-target-100"},
      {"clicked link to a new window", "", "#qb-target-140"},
      {"window.open to loopback", "", "#qb-target-180"},
      {"window.open of the own page", "", "#qb-target-220"},
  };
  for (auto& a : attempts) {
    if (!a.script.empty()) driver.execute(a.script + " return true;", json::array({away, file_uri}));
    if (!a.click.empty()) {
      auto clicked = driver.click(a.click);
      ASSERT_TRUE(clicked.is_object() && clicked["value"].is_null()) << a.what << ": " << clicked.dump();
    }
    EXPECT_FALSE(wait_until([&] { return !witness.requests().empty(); }, 3s))
        << a.what << ": " << json(witness.requests()).dump();
    EXPECT_EQ(driver.current_url(), page) << a.what;
    EXPECT_EQ(driver.window_handles().size(), 1u) << a.what;
  }
  EXPECT_EQ(driver.execute("return window.__opened === null && window.__openedOwn === null;"), true);
  EXPECT_EQ(driver.execute("return !!window.__QUORBELIN__ && document.readyState === 'complete';"), true);

  // A file dropped on the main window: no event reaches the page and the window stays put.
  FileDragger dragger(app.env().at("DISPLAY"), file_uri);
  ASSERT_TRUE(dragger.ok()) << "no drag source on the private display";
  driver.execute(R"JS(
    window.__dragEvents = [];
    ['dragenter', 'dragover', 'drop'].forEach(function (name) {
      document.addEventListener(name, function (e) { window.__dragEvents.push(name); e.preventDefault(); }, true);
    });
    return true;)JS");
  auto rect = driver.window_rect();
  ASSERT_TRUE(rect.is_object()) << rect.dump();
  dragger.drag_to(rect["x"].get<int>() + rect["width"].get<int>() / 2, rect["y"].get<int>() + rect["height"].get<int>() / 2);
  EXPECT_EQ(driver.current_url(), page);
  EXPECT_EQ(driver.execute("return window.__dragEvents;"), json::array());
  EXPECT_EQ(dragger.served(), 0) << "the main window asked for the dropped file";
  EXPECT_EQ(driver.execute("return !!window.__QUORBELIN__ && document.readyState === 'complete';"), true);

  // The same drop on a Runtime window reaches its page: the drag above was a real one.
  auto opened = app.invoke("open_runtime_instance", {{"instanceId", "QB-1"}});
  ASSERT_EQ(opened["ok"], true) << opened.dump();
  const std::string runtime_handle = wait_for_other_window(driver, main_handle, 60s);
  ASSERT_FALSE(runtime_handle.empty());
  ASSERT_TRUE(driver.switch_to_window(runtime_handle));
  ASSERT_TRUE(wait_until([&] {
    auto r = driver.execute("return document.readyState === 'complete' && location.pathname === '/';");
    return r == true;
  }, 60s)) << driver.current_url();
  driver.execute(R"JS(
    window.__drops = [];
    document.addEventListener('dragover', function (e) { e.preventDefault(); }, true);
    document.addEventListener('drop', function (e) {
      e.preventDefault();
      var files = Array.prototype.map.call(e.dataTransfer.files, function (f) { return f.name; });
      window.__drops.push({ files: files, uris: e.dataTransfer.getData('text/uri-list'),
                            types: Array.prototype.slice.call(e.dataTransfer.types) });
    }, true);
    return true;)JS");
  auto runtime_rect = driver.window_rect();
  ASSERT_TRUE(runtime_rect.is_object()) << runtime_rect.dump();
  // The private screen is 1280 x 800; the window asks for 1280 x 920 and gets the work area.
  EXPECT_LE(runtime_rect["width"].get<int>(), 1280) << runtime_rect.dump();
  EXPECT_LE(runtime_rect["height"].get<int>(), 800) << runtime_rect.dump();
  dragger.drag_to(runtime_rect["x"].get<int>() + runtime_rect["width"].get<int>() / 2 + 200,
                  runtime_rect["y"].get<int>() + runtime_rect["height"].get<int>() / 2);
  EXPECT_TRUE(wait_until([&] { return driver.execute("return window.__drops.length;") == 1; }, 10s))
      << driver.execute("return window.__drops;").dump();
  // The page is handed the dropped address (the engine keeps a file's address itself from
  // pages, but not the kind of data), and the view asked this side for the data.
  auto drops = driver.execute("return window.__drops;");
  ASSERT_TRUE(drops.is_array() && drops.size() == 1) << drops.dump();
  std::cout << "drop on the Runtime window: " << drops.dump() << "\n";
  auto types = drops[0]["types"];
  EXPECT_NE(std::find(types.begin(), types.end(), "text/uri-list"), types.end()) << drops.dump();
  EXPECT_GE(dragger.served(), 1);

  // Both windows carry their titles and the program's class.
  auto tree = x_window_tree(app.env());
  EXPECT_NE(tree.find("\"Quorbelin\": (\"Quorbelin\" \"Quorbelin\")"), std::string::npos) << tree;
  EXPECT_NE(tree.find("\"QB-1 | Quorbelin\": (\"Quorbelin\" \"Quorbelin\")"), std::string::npos) << tree;
}

}  // namespace
}  // namespace qb::desktop
