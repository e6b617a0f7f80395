// The window shell on GTK 3 and WebKitGTK 4.1.
//
// Objects stay in the world that made them. Every GTK, WebKit and JavaScriptCore object here is
// created, used and released on the main thread only; work from other threads is carried over
// with run_on_main first. A JavaScript value belongs to the context (the engine) that made it:
// the answer to a page's call is made in the context of the message that asked, and that
// context is kept (one ref) until the answer has gone, never in a context of our own. Every
// ref taken is given back once, where it was taken. A pending call is answered exactly once:
// by its command, or, when its window closes first, while the window is being destroyed (a
// file dialog the page opened closes with it and answers "nothing chosen"). Nothing is kept or
// evaluated for a window after its view is gone: its signal handlers are disconnected, later
// answers to its calls are dropped, and events only go to the views that still exist.
#include "shell/shell.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <map>
#include <thread>
#include <utility>
#include <vector>

#include "common/json_record.hpp"
#include "common/log.hpp"
#include "main/bridge_scripts.hpp"
#include "main/desktop_state.hpp"
#include "main/pickers.hpp"
#include "shell/automation.hpp"

namespace qb::desktop::shell {
namespace {

constexpr const char* kScriptWorld = "quorbelin-bridge";
constexpr const char* kHandlerName = "quorbelin";
constexpr std::string_view kLocalPrefix = "quorbelin://app/";

// Runs in the isolated world: the only script that can post to the program. It forwards the
// calls the page's bridge announces and hands the answers back.
constexpr const char* kRelayScript = R"JS((function () {
  "use strict";
  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quorbelin;
  if (!handler) return;
  function reply(msg) {
    document.dispatchEvent(new CustomEvent("__quorbelin_reply", { detail: JSON.stringify(msg) }));
  }
  document.addEventListener("__quorbelin_invoke", function (e) {
    var call;
    try { call = JSON.parse(String(e.detail)); } catch (_) { return; }
    if (!call || typeof call.id !== "number") return;
    handler.postMessage(JSON.stringify({ cmd: call.cmd, args: call.args })).then(function (value) {
      var parsed = null;
      try { parsed = value === undefined || value === null ? null : JSON.parse(value); } catch (_) {}
      reply({ id: call.id, ok: true, value: parsed });
    }, function (err) {
      var text = err && typeof err === "object" && "message" in err ? err.message : String(err);
      reply({ id: call.id, ok: false, error: text });
    });
  });
})();
)JS";

std::string json_string(std::string_view s) {
  return nlohmann::json(std::string(s)).dump();
}

bool on_main_thread() { return g_main_context_is_owner(g_main_context_default()); }

struct MainCall {
  std::function<void()> fn;
};

gboolean run_main_call(gpointer data) {
  static_cast<MainCall*>(data)->fn();
  return G_SOURCE_REMOVE;
}

void free_main_call(gpointer data) { delete static_cast<MainCall*>(data); }

class GtkShell;
struct ShellWindow;
struct DialogCall;

// A page's call waiting for its answer (main thread only). It holds a ref on the reply and on
// the JavaScript context the message came from, and gives both back when it is answered.
struct PendingCall {
  WebKitScriptMessageReply* reply = nullptr;
  JSCContext* context = nullptr;
  ShellWindow* window = nullptr;  // null once the window is gone
  void finish(const CommandResult& r);
};

struct ShellWindow {
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* manager = nullptr;
  GtkShell* shell = nullptr;
  // The last pointer press in the page, used to start a window move.
  int press_button = 0, press_x = 0, press_y = 0;
  guint32 press_time = 0;
  std::function<bool(std::string_view)> allow_navigation;
  // The page's calls that wait for an answer, and the file dialogs its calls opened.
  std::vector<std::shared_ptr<PendingCall>> pending;
  std::vector<DialogCall*> dialogs;
};

void PendingCall::finish(const CommandResult& r) {
  if (!reply) return;  // answered already (or its window closed first)
  if (r) {
    JSCValue* v = jsc_value_new_string(context, r->dump().c_str());
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
  } else {
    webkit_script_message_reply_return_error_message(reply, r.error().c_str());
  }
  webkit_script_message_reply_unref(reply);
  reply = nullptr;
  g_object_unref(context);
  context = nullptr;
  if (ShellWindow* w = std::exchange(window, nullptr)) {
    // The window's entry may be the last owner of this call; nothing of it is touched after.
    auto& list = w->pending;
    list.erase(std::remove_if(list.begin(), list.end(), [this](auto& p) { return p.get() == this; }), list.end());
  }
}

// A file dialog a page opened; its window owns it until it is answered or the window closes.
struct DialogCall {
  GtkFileChooserNative* chooser;
  std::function<void(CommandResult)> reply;
  bool multiple;
  ShellWindow* window;
};

// Ends a dialog call: the window forgets it, and the chooser is released once GTK is done
// emitting its signals.
void release_dialog_call(DialogCall* call) {
  auto& list = call->window->dialogs;
  list.erase(std::remove(list.begin(), list.end(), call), list.end());
  g_signal_handlers_disconnect_by_data(call->chooser, call);
  g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, [](gpointer c) -> gboolean {
    g_object_unref(c);
    return G_SOURCE_REMOVE;
  }, call->chooser, nullptr);
  delete call;
}

class GtkShell final : public Shell {
 public:
  GtkShell(AppContext ctx, DesktopState& state, AsyncRuntime& runtime, ShellHandlers handlers,
           ShellOptions options)
      : ctx_(std::move(ctx)), state_(state), runtime_(runtime), h_(std::move(handlers)), options_(options) {}

  Status init();
  void install_picker_backend();

  // AppHandle
  DesktopState& state() override { return state_; }
  AsyncRuntime& runtime() override { return runtime_; }
  Status emit(std::string_view event, const std::string& payload_json) override;
  void request_exit(int code) override;
  void run_on_main(std::function<void()> fn) override;
  bool window_exists(std::string_view label) override;
  std::optional<bool> window_is_minimized(std::string_view label) override;
  std::optional<bool> window_is_visible(std::string_view label) override;
  void show_and_focus(std::string_view label) override;
  void bring_to_front(std::string_view label) override;
  void hide_window(std::string_view label) override;
  void close_window(std::string_view label) override;
  void set_window_title(std::string_view label, std::string_view title) override;
  void reload_window(std::string_view label) override;
  void load_window_url(std::string_view label, std::string_view url) override;
  bool set_tray_locale(Locale locale) override;

  Status create_window(const WindowSettings& settings) override;
  Status create_window_on_main(const WindowSettings& settings);
  Result<bool> create_tray(std::string_view tooltip, std::string_view show_text,
                           std::string_view quit_text) override;
  int run() override;

  // Signal handlers.
  void serve(WebKitURISchemeRequest* request);
  void on_message(ShellWindow* w, JSCValue* value, WebKitScriptMessageReply* reply);
  void on_window_event(ShellWindow* w, WindowEvent ev, bool& prevent);
  void on_window_destroyed(ShellWindow* w);
  void tray_show() { if (h_.on_tray_show) h_.on_tray_show(*this); }
  void tray_quit() { if (h_.on_tray_quit) h_.on_tray_quit(*this); }

 private:
  template <class T>
  T on_main_sync(std::function<T()> fn);
  ShellWindow* find(std::string_view label);
  std::optional<CommandResult> shell_command(ShellWindow* w, const std::string& cmd,
                                             const nlohmann::json& args,
                                             std::function<void(CommandResult)>& reply);
  void exit_request_on_main(int code);
  void build_tray_menu(std::string_view show_text, std::string_view quit_text);

  AppContext ctx_;
  DesktopState& state_;
  AsyncRuntime& runtime_;
  ShellHandlers h_;
  ShellOptions options_;
  WebKitWebContext* web_context_ = nullptr;
  std::map<std::string, std::unique_ptr<ShellWindow>, std::less<>> windows_;  // main thread only
  AppIndicator* tray_ = nullptr;
  GtkWidget* tray_menu_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::atomic<bool> loop_done_{false};
  int exit_code_ = 0;
};

// ---- marshalling ----------------------------------------------------------------------------

void GtkShell::run_on_main(std::function<void()> fn) {
  g_main_context_invoke_full(g_main_context_default(), G_PRIORITY_DEFAULT, run_main_call,
                             new MainCall{std::move(fn)}, free_main_call);
}

template <class T>
T GtkShell::on_main_sync(std::function<T()> fn) {
  if (on_main_thread()) return fn();
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  run_on_main([promise, fn = std::move(fn)] { promise->set_value(fn()); });
  return future.get();
}

ShellWindow* GtkShell::find(std::string_view label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

// ---- page scheme --------------------------------------------------------------------------------

void serve_cb(WebKitURISchemeRequest* request, gpointer data) {
  static_cast<GtkShell*>(data)->serve(request);
}

void GtkShell::serve(WebKitURISchemeRequest* request) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto served = serve_app_asset(ctx_, path ? path : "/");
  if (!served) {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "asset not found");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  GBytes* bytes = g_bytes_new(served->body.data(), served->body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, served->body.size());
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  // Setting the header set drops a separately set content type, so both travel together.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", served->content_type.c_str());
  if (!served->csp.empty())
    soup_message_headers_append(headers, "Content-Security-Policy", served->csp.c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// ---- windows --------------------------------------------------------------------------------------

gboolean on_delete_cb(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<ShellWindow*>(data);
  bool prevent = false;
  w->shell->on_window_event(w, WindowEvent::CloseRequested, prevent);
  return prevent ? TRUE : FALSE;
}

gboolean on_focus_in_cb(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<ShellWindow*>(data);
  bool prevent = false;
  w->shell->on_window_event(w, WindowEvent::FocusGained, prevent);
  return FALSE;
}

gboolean on_focus_out_cb(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<ShellWindow*>(data);
  bool prevent = false;
  w->shell->on_window_event(w, WindowEvent::FocusLost, prevent);
  return FALSE;
}

void on_destroy_cb(GtkWidget*, gpointer data) {
  auto* w = static_cast<ShellWindow*>(data);
  w->shell->on_window_destroyed(w);
}

gboolean on_button_press_cb(GtkWidget*, GdkEventButton* ev, gpointer data) {
  auto* w = static_cast<ShellWindow*>(data);
  w->press_button = static_cast<int>(ev->button);
  w->press_x = static_cast<int>(ev->x_root);
  w->press_y = static_cast<int>(ev->y_root);
  w->press_time = ev->time;
  return FALSE;
}

gboolean on_message_cb(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                       gpointer data) {
  auto* w = static_cast<ShellWindow*>(data);
  w->shell->on_message(w, value, reply);
  return TRUE;
}

// The view's own close request (window.close(), or a WebDriver ending its session) goes
// through the same path as the window's close button.
void on_view_close_cb(WebKitWebView*, gpointer data) {
  auto* w = static_cast<ShellWindow*>(data);
  if (w->shell && w->window) gtk_window_close(GTK_WINDOW(w->window));
}

// Top-level navigations and new-window requests go through the window's navigation rule;
// everything else (subresources, responses) keeps WebKit's default handling.
gboolean on_decide_policy_cb(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                             gpointer data) {
  auto* w = static_cast<ShellWindow*>(data);
  if (!w->allow_navigation) return FALSE;
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  std::string url = uri ? uri : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // A page never opens a window of its own; the rule still sees the address (and may, for
    // example, hand it to the system browser).
    (void)w->allow_navigation(url);
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (!w->allow_navigation(url)) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

struct WindowSize {
  int width, height, min_width, min_height;
};

// A window never opens larger than the work area (the screen less panels and docks) of the
// monitor under the pointer, where a centred window appears; its minimum size gives way too,
// or the window could not be made to fit. Main thread only.
WindowSize fit_work_area(const WindowSettings& s) {
  WindowSize size{s.width, s.height, s.min_width, s.min_height};
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return size;
  GdkMonitor* monitor = nullptr;
  if (GdkSeat* seat = gdk_display_get_default_seat(display)) {
    if (GdkDevice* pointer = gdk_seat_get_pointer(seat)) {
      int x = 0, y = 0;
      gdk_device_get_position(pointer, nullptr, &x, &y);
      monitor = gdk_display_get_monitor_at_point(display, x, y);
    }
  }
  if (!monitor) monitor = gdk_display_get_primary_monitor(display);
  if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return size;
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  if (area.width > 0) {
    size.width = std::min(size.width, area.width);
    size.min_width = std::min(size.min_width, area.width);
  }
  if (area.height > 0) {
    size.height = std::min(size.height, area.height);
    size.min_height = std::min(size.min_height, area.height);
  }
  return size;
}

Status GtkShell::create_window(const WindowSettings& s) {
  if (on_main_thread()) return create_window_on_main(s);
  return on_main_sync<Status>([this, s] { return create_window_on_main(s); });
}

Status GtkShell::create_window_on_main(const WindowSettings& s) {
  if (find(s.label)) return fail("a window with the label " + s.label + " already exists");
  auto w = std::make_unique<ShellWindow>();
  w->label = s.label;
  w->shell = this;
  w->allow_navigation = s.allow_navigation;
  w->manager = webkit_user_content_manager_new();

  std::string core(ctx_.bridge_scripts.at(0));
  if (auto pos = core.find(kWindowLabelPlaceholder); pos != std::string::npos)
    core.replace(pos, kWindowLabelPlaceholder.size(), json_string(s.label));
  std::vector<std::string> scripts{core};
  scripts.insert(scripts.end(), ctx_.bridge_scripts.begin() + 1, ctx_.bridge_scripts.end());
  for (auto& text : scripts) {
    WebKitUserScript* script = webkit_user_script_new(
        text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
        nullptr, nullptr);
    webkit_user_content_manager_add_script(w->manager, script);
    webkit_user_script_unref(script);
  }
  if (!s.start_script.empty()) {
    WebKitUserScript* script = webkit_user_script_new(
        s.start_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
        nullptr, nullptr);
    webkit_user_content_manager_add_script(w->manager, script);
    webkit_user_script_unref(script);
  }
  WebKitUserScript* relay = webkit_user_script_new_for_world(
      kRelayScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
      kScriptWorld, nullptr, nullptr);
  webkit_user_content_manager_add_script(w->manager, relay);
  webkit_user_script_unref(relay);
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(w->manager, kHandlerName,
                                                                                kScriptWorld))
    return fail("unable to register the bridge message handler");
  g_signal_connect(w->manager, "script-message-with-reply-received::quorbelin",
                   G_CALLBACK(on_message_cb), w.get());

  w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_,
                                         "user-content-manager", w->manager,
                                         "is-controlled-by-automation", options_.automation ? TRUE : FALSE,
                                         nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(w->view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_access_clipboard(settings, FALSE);

  if (!s.accept_drops) {
    // Without a drop target the view never sees a dropped file or link, so nothing can try to
    // navigate the window to it (the navigation rule would refuse that too).
    gtk_drag_dest_unset(GTK_WIDGET(w->view));
  }

  w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(w->window), s.title.c_str());
  const WindowSize size = fit_work_area(s);
  gtk_window_set_default_size(GTK_WINDOW(w->window), size.width, size.height);
  if (size.min_width > 0 || size.min_height > 0) {
    GdkGeometry g{};
    g.min_width = size.min_width;
    g.min_height = size.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(w->window), nullptr, &g, GDK_HINT_MIN_SIZE);
  }
  if (s.centered) gtk_window_set_position(GTK_WINDOW(w->window), GTK_WIN_POS_CENTER);
  gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));

  g_signal_connect(w->window, "delete-event", G_CALLBACK(on_delete_cb), w.get());
  g_signal_connect(w->window, "focus-in-event", G_CALLBACK(on_focus_in_cb), w.get());
  g_signal_connect(w->window, "focus-out-event", G_CALLBACK(on_focus_out_cb), w.get());
  g_signal_connect(w->window, "destroy", G_CALLBACK(on_destroy_cb), w.get());
  g_signal_connect(w->view, "button-press-event", G_CALLBACK(on_button_press_cb), w.get());
  g_signal_connect(w->view, "close", G_CALLBACK(on_view_close_cb), w.get());
  g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy_cb), w.get());

  webkit_web_view_load_uri(w->view, s.url.c_str());
  gtk_widget_show_all(w->window);
  windows_.emplace(s.label, std::move(w));
  return {};
}

void GtkShell::on_window_event(ShellWindow* w, WindowEvent ev, bool& prevent) {
  if (h_.on_window_event) h_.on_window_event(*this, w->label, ev, prevent);
}

// Runs while the window is being destroyed, before its view goes: the page's dialogs close and
// answer "nothing chosen", its other waiting calls are answered with an error (each exactly
// once; a later answer from its command finds it answered and is dropped), and no handler of
// the window, its view or its manager can reach the ShellWindow afterwards.
void GtkShell::on_window_destroyed(ShellWindow* w) {
  bool prevent = false;
  std::string label = w->label;
  on_window_event(w, WindowEvent::Destroyed, prevent);
  while (!w->dialogs.empty()) {
    DialogCall* call = w->dialogs.back();
    gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(call->chooser));
    auto reply = std::move(call->reply);
    release_dialog_call(call);
    reply(CommandResult(JsonValue(nullptr)));
  }
  auto pending = std::move(w->pending);
  for (auto& call : pending) {
    call->window = nullptr;
    call->finish(fail(std::string("the window closed before the call was answered")));
  }
  g_signal_handlers_disconnect_by_data(w->manager, w);
  g_signal_handlers_disconnect_by_data(w->view, w);
  g_signal_handlers_disconnect_by_data(w->window, w);
  g_object_unref(w->manager);
  windows_.erase(label);
}

bool GtkShell::window_exists(std::string_view label) {
  std::string l(label);
  return on_main_sync<bool>([this, l] { return find(l) != nullptr; });
}

std::optional<bool> GtkShell::window_is_minimized(std::string_view label) {
  std::string l(label);
  return on_main_sync<std::optional<bool>>([this, l]() -> std::optional<bool> {
    auto* w = find(l);
    if (!w) return std::nullopt;
    GdkWindow* gw = gtk_widget_get_window(w->window);
    if (!gw) return false;
    return (gdk_window_get_state(gw) & GDK_WINDOW_STATE_ICONIFIED) != 0;
  });
}

std::optional<bool> GtkShell::window_is_visible(std::string_view label) {
  std::string l(label);
  return on_main_sync<std::optional<bool>>([this, l]() -> std::optional<bool> {
    auto* w = find(l);
    if (!w) return std::nullopt;
    return gtk_widget_get_visible(w->window) != FALSE;
  });
}

void GtkShell::show_and_focus(std::string_view label) {
  run_on_main([this, l = std::string(label)] {
    if (auto* w = find(l)) {
      gtk_widget_show(w->window);
      gtk_window_present(GTK_WINDOW(w->window));
    }
  });
}

void GtkShell::bring_to_front(std::string_view label) {
  run_on_main([this, l = std::string(label)] {
    if (auto* w = find(l)) {
      gtk_window_deiconify(GTK_WINDOW(w->window));
      gtk_widget_show(w->window);
      gtk_window_present(GTK_WINDOW(w->window));
    }
  });
}

void GtkShell::hide_window(std::string_view label) {
  run_on_main([this, l = std::string(label)] {
    if (auto* w = find(l)) gtk_widget_hide(w->window);
  });
}

void GtkShell::close_window(std::string_view label) {
  run_on_main([this, l = std::string(label)] {
    if (auto* w = find(l)) gtk_widget_destroy(w->window);
  });
}

void GtkShell::set_window_title(std::string_view label, std::string_view title) {
  run_on_main([this, l = std::string(label), t = std::string(title)] {
    if (auto* w = find(l)) gtk_window_set_title(GTK_WINDOW(w->window), t.c_str());
  });
}

void GtkShell::reload_window(std::string_view label) {
  run_on_main([this, l = std::string(label)] {
    if (auto* w = find(l)) webkit_web_view_reload(w->view);
  });
}

// The load goes through the view's decide-policy signal like a navigation the page starts, so
// the window's navigation rule decides it too.
void GtkShell::load_window_url(std::string_view label, std::string_view url) {
  run_on_main([this, l = std::string(label), u = std::string(url)] {
    if (auto* w = find(l)) webkit_web_view_load_uri(w->view, u.c_str());
  });
}

// ---- events -------------------------------------------------------------------------------------

Status GtkShell::emit(std::string_view event, const std::string& payload_json) {
  if (event.empty() || event.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-/:_") !=
                           std::string_view::npos)
    return fail("invalid event name: " + std::string(event));
  std::string script = "window.__QUORBELIN__&&window.__QUORBELIN__.__emit(" + json_string(event) + "," +
                       payload_json + ");";
  run_on_main([this, script] {
    for (auto& [label, w] : windows_)
      webkit_web_view_evaluate_javascript(w->view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                          nullptr, nullptr);
  });
  return {};
}

// ---- calls from pages -----------------------------------------------------------------------------

void GtkShell::on_message(ShellWindow* w, JSCValue* value, WebKitScriptMessageReply* reply) {
  // The answer is a JSON text made in the message's own context; a value of any other context
  // (another engine) must never reach this reply. The call may be answered later from another
  // thread; the answer is carried back here first.
  auto call_state = std::make_shared<PendingCall>();
  call_state->reply = webkit_script_message_reply_ref(reply);
  call_state->context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  call_state->window = w;
  w->pending.push_back(call_state);
  std::function<void(CommandResult)> answer = [this, call_state](CommandResult r) {
    if (on_main_thread()) {
      call_state->finish(r);
      return;
    }
    run_on_main([call_state, r = std::move(r)] { call_state->finish(r); });
  };

  nlohmann::json call;
  if (jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    // Depth-limited: a page could otherwise send a nesting deep enough to exhaust the stack
    // when the call is copied or written.
    call = json::parse_dom(text ? text : "").value_or(nlohmann::json());
    g_free(text);
  }
  if (!call.is_object() || !call.contains("cmd") || !call["cmd"].is_string()) {
    answer(fail(std::string("malformed IPC call")));
    return;
  }
  std::string cmd = call["cmd"].get<std::string>();
  nlohmann::json args = call.contains("args") ? call["args"] : nlohmann::json::object();

  // The caller's window is the manager that received the message; its origin is the page the
  // view shows now. Neither comes from the message itself.
  const char* uri = webkit_web_view_get_uri(w->view);
  std::string page = uri ? uri : "";
  CallOrigin origin = page.rfind(kLocalPrefix, 0) == 0 ? CallOrigin::local_page() : CallOrigin::remote(page);
  if (auto allowed = ctx_.grants.check(cmd, w->label, origin); !allowed) {
    answer(fail(allowed.error()));
    return;
  }
  if (auto handled = shell_command(w, cmd, args, answer)) {
    answer(std::move(*handled));
    return;
  }
  if (!answer) return;  // a shell command that answers later took the reply
  Invoke invoke{cmd, std::move(args), false, w->label, answer};
  if (!h_.dispatch || !h_.dispatch(*this, std::move(invoke))) answer(fail("Command " + cmd + " not found"));
}

void on_dialog_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* call = static_cast<DialogCall*>(data);
  JsonValue result = nullptr;
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    if (call->multiple) {
      result = JsonValue::array();
      for (GSList* f = files; f; f = f->next) result.push_back(static_cast<char*>(f->data));
    } else if (files) {
      result = static_cast<char*>(files->data);
    }
    g_slist_free_full(files, g_free);
  }
  auto reply = std::move(call->reply);
  release_dialog_call(call);
  reply(CommandResult(std::move(result)));
}

std::optional<CommandResult> GtkShell::shell_command(ShellWindow* w, const std::string& cmd,
                                                     const nlohmann::json& args,
                                                     std::function<void(CommandResult)>& reply) {
  namespace sc = shell_command;
  GtkWindow* win = GTK_WINDOW(w->window);
  if (cmd == sc::kWindowClose) {
    gtk_window_close(win);
    return JsonValue(nullptr);
  }
  if (cmd == sc::kWindowMinimize) {
    gtk_window_iconify(win);
    return JsonValue(nullptr);
  }
  if (cmd == sc::kWindowToggleMaximize) {
    if (gtk_window_is_maximized(win)) gtk_window_unmaximize(win);
    else gtk_window_maximize(win);
    return JsonValue(nullptr);
  }
  if (cmd == sc::kWindowIsMaximized) return JsonValue(gtk_window_is_maximized(win) != FALSE);
  if (cmd == sc::kWindowStartDragging) {
    if (w->press_button > 0)
      gtk_window_begin_move_drag(win, w->press_button, w->press_x, w->press_y, w->press_time);
    return JsonValue(nullptr);
  }
  if (cmd == sc::kAppName) return JsonValue(ctx_.package.name);
  if (cmd == sc::kAppVersion) return JsonValue(ctx_.package.version_text());
  if (cmd == sc::kAppHasTray) return JsonValue(tray_ != nullptr);
  if (cmd == sc::kEventListen || cmd == sc::kEventUnlisten) return JsonValue(nullptr);
  if (cmd == sc::kClipboardWriteText) {
    if (!args.is_object() || !args.contains("text") || !args["text"].is_string())
      return CommandResult(fail(std::string("invalid args `text` for command `clipboard.write_text`")));
    std::string text = args["text"].get<std::string>();
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.c_str(),
                           static_cast<gint>(text.size()));
    return JsonValue(nullptr);
  }
  if (cmd == sc::kClipboardReadText) {
    auto* pending = new std::function<void(CommandResult)>(std::move(reply));
    reply = nullptr;
    gtk_clipboard_request_text(
        gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
        [](GtkClipboard*, const gchar* text, gpointer data) {
          auto* r = static_cast<std::function<void(CommandResult)>*>(data);
          (*r)(CommandResult(text ? JsonValue(text) : JsonValue(nullptr)));
          delete r;
        },
        pending);
    return std::nullopt;
  }
  if (cmd == sc::kDialogOpen || cmd == sc::kDialogSave) {
    nlohmann::json opts = args.is_object() && args.contains("options") && args["options"].is_object()
                              ? args["options"]
                              : nlohmann::json::object();
    bool save = cmd == sc::kDialogSave;
    bool directory = !save && opts.value("directory", false);
    bool multiple = !save && opts.value("multiple", false);
    std::string title = opts.contains("title") && opts["title"].is_string() ? opts["title"].get<std::string>() : "";
    if (title.empty())
      title = picker_title(save ? DialogKind::SaveFile : directory ? DialogKind::Directory : DialogKind::OpenFile,
                           state_.preferences.current().locale);
    GtkFileChooserAction action = save ? GTK_FILE_CHOOSER_ACTION_SAVE
                                       : (directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                    : GTK_FILE_CHOOSER_ACTION_OPEN);
    GtkFileChooserNative* chooser =
        gtk_file_chooser_native_new(title.c_str(), win, action, nullptr, nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), multiple);
    if (opts.contains("filters") && opts["filters"].is_array()) {
      for (auto& f : opts["filters"]) {
        if (!f.is_object() || !f.contains("extensions") || !f["extensions"].is_array()) continue;
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, f.value("name", std::string()).c_str());
        for (auto& ext : f["extensions"])
          if (ext.is_string()) gtk_file_filter_add_pattern(filter, ("*." + ext.get<std::string>()).c_str());
        gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), filter);
      }
    }
    if (opts.contains("defaultPath") && opts["defaultPath"].is_string()) {
      std::filesystem::path p = opts["defaultPath"].get<std::string>();
      std::error_code ec;
      if (std::filesystem::is_directory(p, ec)) {
        gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), p.c_str());
      } else {
        if (p.has_parent_path()) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), p.parent_path().c_str());
        if (save && p.has_filename()) gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), p.filename().c_str());
      }
    }
    auto* call = new DialogCall{chooser, std::move(reply), multiple, w};
    reply = nullptr;
    w->dialogs.push_back(call);
    g_signal_connect(chooser, "response", G_CALLBACK(on_dialog_response), call);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
    return std::nullopt;
  }
  return std::nullopt;
}

// ---- tray -----------------------------------------------------------------------------------

// The tray needs a StatusNotifier watcher on the session bus; without a bus or a watcher the
// program runs without a tray rather than showing an icon nobody can see.
bool status_notifier_available() {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) {
    if (err) g_error_free(err);
    return false;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"),
      G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &err);
  bool has = false;
  if (reply) {
    gboolean b = FALSE;
    g_variant_get(reply, "(b)", &b);
    has = b;
    g_variant_unref(reply);
  }
  if (err) g_error_free(err);
  g_object_unref(bus);
  return has;
}

void GtkShell::build_tray_menu(std::string_view show_text, std::string_view quit_text) {
  GtkWidget* menu = gtk_menu_new();
  GtkWidget* show = gtk_menu_item_new_with_label(std::string(show_text).c_str());
  GtkWidget* sep = gtk_separator_menu_item_new();
  GtkWidget* quit = gtk_menu_item_new_with_label(std::string(quit_text).c_str());
  g_signal_connect_swapped(show, "activate", G_CALLBACK(+[](gpointer d) { static_cast<GtkShell*>(d)->tray_show(); }), this);
  g_signal_connect_swapped(quit, "activate", G_CALLBACK(+[](gpointer d) { static_cast<GtkShell*>(d)->tray_quit(); }), this);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), show);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), sep);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), quit);
  gtk_widget_show_all(menu);
  app_indicator_set_menu(tray_, GTK_MENU(menu));
  app_indicator_set_secondary_activate_target(tray_, show);
  tray_menu_ = menu;
}

Result<bool> GtkShell::create_tray(std::string_view tooltip, std::string_view show_text,
                                   std::string_view quit_text) {
  if (!status_notifier_available()) return false;
  // AppIndicator takes icons by file, so the default icon is written once per run next to the
  // program's other runtime files.
  const char* runtime_dir = g_get_user_runtime_dir();
  std::filesystem::path dir = std::filesystem::path(runtime_dir ? runtime_dir : g_get_tmp_dir()) /
                              ("quorbelin-" + std::to_string(getuid()));
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  GdkPixbuf* pix = gdk_pixbuf_new_from_data(reinterpret_cast<const guchar*>(ctx_.icon_rgba.data()),
                                            GDK_COLORSPACE_RGB, TRUE, 8, ctx_.icon_width, ctx_.icon_height,
                                            ctx_.icon_width * 4, nullptr, nullptr);
  std::string icon_path = (dir / "quorbelin-tray.png").string();
  bool have_image = gdk_pixbuf_save(pix, icon_path.c_str(), "png", nullptr, nullptr);
  g_object_unref(pix);
  tray_ = app_indicator_new_with_path("quorbelin-main", have_image ? "quorbelin-tray" : "",
                                      APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                      have_image ? dir.c_str() : nullptr);
  if (!tray_) return fail(std::string("unable to create the tray icon"));
  app_indicator_set_title(tray_, std::string(tooltip).c_str());
  app_indicator_set_status(tray_, APP_INDICATOR_STATUS_ACTIVE);
  build_tray_menu(show_text, quit_text);
  return true;
}

bool GtkShell::set_tray_locale(Locale locale) {
  if (!h_.tray_texts) return false;
  auto texts = h_.tray_texts(locale);
  return on_main_sync<bool>([this, texts] {
    if (!tray_) return false;
    build_tray_menu(texts.first, texts.second);
    return true;
  });
}

// ---- life cycle -----------------------------------------------------------------------------

void GtkShell::request_exit(int code) {
  if (loop_done_) {
    // The loop is gone; nothing is left to hold the exit back.
    std::_Exit(0);
  }
  run_on_main([this, code] { exit_request_on_main(code); });
}

void GtkShell::exit_request_on_main(int code) {
  ExitRequest req{code};
  if (h_.on_exit_requested) h_.on_exit_requested(*this, req);
  if (req.held) return;
  exit_code_ = code;
  if (loop_) g_main_loop_quit(loop_);
}

// The platform's open, save and folder dialog for run_native_picker. It always runs on the main
// thread: a caller there shows it at once (a nested loop keeps the program responsive), any
// other caller waits until the main loop has shown and closed it.
Result<std::optional<std::vector<std::string>>> show_native_picker_on_main(const PickerDialog& d) {
  GtkFileChooserAction action = d.kind == DialogKind::Directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                : d.kind == DialogKind::SaveFile ? GTK_FILE_CHOOSER_ACTION_SAVE
                                                                 : GTK_FILE_CHOOSER_ACTION_OPEN;
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(d.title.c_str(), nullptr, action, nullptr, nullptr);
  if (!chooser) return fail("the file chooser could not be created");
  GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
  gtk_file_chooser_set_select_multiple(fc, d.multiple ? TRUE : FALSE);
  if (d.filter_name) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, d.filter_name->c_str());
    for (auto& ext : d.extensions) gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
    gtk_file_chooser_add_filter(fc, filter);
  }
  if (d.start_folder) gtk_file_chooser_set_current_folder(fc, d.start_folder->c_str());
  if (d.proposed_name && d.kind == DialogKind::SaveFile) gtk_file_chooser_set_current_name(fc, d.proposed_name->c_str());
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  gint response = gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser));
  std::optional<std::vector<std::string>> paths;
  if (response == GTK_RESPONSE_ACCEPT) {
    paths.emplace();
    GSList* files = gtk_file_chooser_get_filenames(fc);
    for (GSList* f = files; f; f = f->next) paths->push_back(static_cast<char*>(f->data));
    g_slist_free_full(files, g_free);
  }
  g_object_unref(chooser);
  return paths;
}

Status GtkShell::init() {
  web_context_ = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(web_context_, std::string(kAppScheme).c_str(), serve_cb, this, nullptr);
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(web_context_);
  webkit_security_manager_register_uri_scheme_as_secure(sm, std::string(kAppScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, std::string(kAppScheme).c_str());

  GdkPixbuf* icon = gdk_pixbuf_new_from_data(reinterpret_cast<const guchar*>(ctx_.icon_rgba.data()),
                                             GDK_COLORSPACE_RGB, TRUE, 8, ctx_.icon_width, ctx_.icon_height,
                                             ctx_.icon_width * 4, nullptr, nullptr);
  gtk_window_set_default_icon(icon);
  g_object_unref(icon);

  install_picker_backend();
  if (options_.automation) {
    QB_TRY(enable_automation(web_context_, [this]() -> WebKitWebView* {
      auto* w = find("main");
      return w ? w->view : nullptr;
    }));
  }
  return {};
}

// The native dialog for run_native_picker.
void GtkShell::install_picker_backend() {
  set_picker_backend([this](const PickerDialog& d) {
    using Answer = Result<std::optional<std::vector<std::string>>>;
    return on_main_sync<Answer>([d] { return show_native_picker_on_main(d); });
  });
}

int GtkShell::run() {
  loop_ = g_main_loop_new(nullptr, FALSE);
  // The setup hook runs once the loop is running, like a "ready" event.
  g_idle_add_full(G_PRIORITY_HIGH,
                  [](gpointer d) -> gboolean {
                    auto* self = static_cast<GtkShell*>(d);
                    if (auto st = self->h_.setup ? self->h_.setup(*self) : Status{}; !st) {
                      log_raw_line("Failed to setup app: error encountered during setup hook: " + st.error());
                      std::_Exit(101);
                    }
                    return G_SOURCE_REMOVE;
                  },
                  this, nullptr);
  // A system quit (SIGTERM, SIGINT, SIGHUP) is an exit request like the tray's quit item, so
  // the running instances are stopped first.
  for (int sig : {SIGTERM, SIGINT, SIGHUP})
    g_unix_signal_add(sig, [](gpointer d) -> gboolean {
      static_cast<GtkShell*>(d)->request_exit(0);
      return G_SOURCE_CONTINUE;
    }, this);
  g_main_loop_run(loop_);
  loop_done_ = true;
  return exit_code_;
}

}  // namespace

Result<std::unique_ptr<Shell>> build_shell(AppContext context, DesktopState& state, AsyncRuntime& runtime,
                                           ShellHandlers handlers, ShellOptions options) {
  // The program's name, before GTK starts: it names the windows' class ("Quorbelin") for the
  // window manager, the task switcher and the file dialogs, instead of the executable's name.
  g_set_prgname("Quorbelin");
  g_set_application_name("Quorbelin");
  if (!gtk_init_check(nullptr, nullptr)) return fail(std::string("unable to initialise GTK: no display"));
  if (options.automation && !automation_available()) options.automation = false;
  auto shell = std::make_unique<GtkShell>(std::move(context), state, runtime, std::move(handlers), options);
  QB_TRY(shell->init());
  return std::unique_ptr<Shell>(std::move(shell));
}

}  // namespace qb::desktop::shell
