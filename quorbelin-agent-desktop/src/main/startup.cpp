// The agent program's entry: loads the stored state in a fixed order, builds DesktopState,
// builds the application context on a thread with an 8 MiB stack, builds the window shell and
// hands the main thread to its event loop. A failure before the loop runs (or in the setup
// hook) ends the process with one report on standard error and status 101.
#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/async.hpp"
#include "common/log.hpp"
#include "main/app_context.hpp"
#include "main/commands.hpp"
#include "main/desktop_state.hpp"
#include "main/dispatcher.hpp"
#include "main/instance_bridge.hpp"
#include "main/lifecycle.hpp"
#include "main/startup.hpp"
#include "paths/paths.hpp"
#include "shell/automation.hpp"
#include "shell/shell.hpp"
#include "shell/single_instance.hpp"
#include "test_hooks/test_hooks.hpp"

namespace qb::desktop {
namespace {

constexpr int kFatalExitCode = 101;
constexpr size_t kContextStackSize = 8 * 1024 * 1024;

[[noreturn]] void fatal(const std::string& report) {
  log_raw_line(report);
  std::_Exit(kFatalExitCode);
}

struct ContextJob {
  AssetTable assets;
  std::optional<Result<AppContext>> result;
};

void* build_context_thread(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  job->result.emplace(build_app_context(std::move(job->assets)));
  return nullptr;
}

// The context is one large fixed structure, so it is built on a thread of its own with a
// generous stack rather than on the main thread.
AppContext build_context_on_big_stack() {
  ContextJob job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStackSize);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, build_context_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) fatal("unable to create thread with 8MiB stack: " + SysError{rc}.text());
  pthread_setname_np(thread, "app-context");
  pthread_join(thread, nullptr);
  if (!job.result || !*job.result)
    fatal("internal error: entered unreachable code at quorbelin-agent-desktop/src/main: " +
          (job.result ? job.result->error() : std::string("no context")));
  return std::move(**job.result);
}

shell::WindowSettings main_window_settings() {
  shell::WindowSettings s;
  s.label = std::string(kMainLabel);
  s.title = "Quorbelin";
  s.url = std::string(kAppOrigin) + "/index.html";
  s.width = 680;
  s.height = 500;
  s.min_width = 620;
  s.min_height = 460;
  s.centered = true;
  s.allow_navigation = main_window_navigation_allowed;
  // The board has no place for a dropped file or link; a drop would only try to navigate.
  s.accept_drops = false;
  return s;
}

DesktopWindowEvent to_desktop_event(shell::WindowEvent e) {
  switch (e) {
    case shell::WindowEvent::FocusGained: return DesktopWindowEvent::FocusGained;
    case shell::WindowEvent::FocusLost: return DesktopWindowEvent::FocusLost;
    case shell::WindowEvent::CloseRequested: return DesktopWindowEvent::CloseRequested;
    case shell::WindowEvent::Destroyed: return DesktopWindowEvent::Destroyed;
  }
  return DesktopWindowEvent::FocusLost;
}

}  // namespace

int run_desktop_app(const StartupOptions& options) {
  // The agent's data folder, and the Runtime root inside it.
  auto data_dir = agent_data_dir();
  if (!data_dir) fatal(data_dir.error());
  std::filesystem::path root = runtime_root(*data_dir);

  // The instance manager: it loads (or first creates) the access token, then the instance
  // registry.
  auto manager = build_runtime_instance_manager(*data_dir, shell::instance_port_range(options.automation));
  if (!manager) fatal("failed to initialize the local Quorbelin Runtime instances: " + manager.error().debug());

  // The machine-wide network manager; the stored setting is not written back here.
  auto network = create_network_manager(*data_dir, root, *(*manager)->access_token());
  if (!network) fatal("failed to initialize the machine-wide network manager: " + network.error().debug());

  // The locale preference: every problem with the file leaves it empty, silently.
  std::optional<Locale> stored_locale = read_stored_locale(*data_dir);

  // The shared state, which owns both managers from here on.
  auto state = std::make_unique<DesktopState>(*data_dir, root, stored_locale);
  state->network = std::make_shared<NetworkManager>(std::move(*network));
  state->instances = std::move(*manager);

  // The dispatcher's table of commands, built once for the life of the process.
  static const CommandTable table = build_command_table();

  // The application context: the embedded page, its policy, the icon and the permissions.
  AppContext context = build_context_on_big_stack();
  bool has_icon = !context.icon_rgba.empty();

  // One agent per data folder: a second launch hands over to the first and ends here.
  auto hand_off = shell::claim_single_instance(*data_dir, options.args);
  if (!hand_off) fatal("failed to build Quorbelin desktop application: " + hand_off.error());
  if (hand_off->handed_over) return 0;

  static AsyncRuntime runtime(4);
  shell::ShellHandlers handlers;
  handlers.dispatch = [](AppHandle& app, Invoke invoke) {
    return dispatch_app_command(table, app, std::move(invoke));
  };
  handlers.setup = [has_icon](AppHandle& app) -> Status {
    auto& sh = static_cast<shell::Shell&>(app);
    QB_TRY(sh.create_window(main_window_settings()));
    if (!has_icon) fatal("Quorbelin desktop icon must be configured");
    // A Chinese choice lasts only until the next start: the main window always speaks
    // Vietnamese, and the tray starts in Vietnamese too.
    if (app.state().preferences.current().locale == Locale::zh_CN)
      (void)app.state().preferences.save(Locale::vi);
    auto tray = sh.create_tray("Quorbelin", tray_text(Locale::vi, "tray.show"),
                               tray_text(Locale::vi, "tray.quit"));
    if (!tray) return fail(tray.error());
    app.state().has_tray = *tray;
    app.runtime().spawn(startup_task(&app));
    return {};
  };
  handlers.on_exit_requested = [](AppHandle& app, shell::ExitRequest& req) {
    if (on_exit_requested(app, req.code)) req.hold();
  };
  handlers.on_reopen = [](AppHandle& app) { reopen_desktop_window(app); };
  handlers.on_window_event = [](AppHandle& app, std::string_view label, shell::WindowEvent e, bool& prevent) {
    on_window_event(app, label, to_desktop_event(e), prevent);
  };
  handlers.on_tray_show = [](AppHandle& app) { show_main_window(app); };
  handlers.on_tray_quit = [](AppHandle& app) { app.request_exit(0); };
  handlers.tray_texts = [](Locale l) {
    return std::make_pair(tray_text(l, "tray.show"), tray_text(l, "tray.quit"));
  };

  auto built = shell::build_shell(std::move(context), *state, runtime, std::move(handlers),
                                  shell::ShellOptions{options.automation});
  if (!built) fatal("failed to build Quorbelin desktop application: " + built.error());
  // Only the automation-enabled test variant has test hooks (the normal program's version does
  // nothing), and it installs them only when started for automation. They replace the file
  // dialog the shell has just installed, so they come after it.
  if (options.automation && shell::automation_available()) install_test_hooks();
  shell::hold_startup_for_tests(*state, runtime, options.automation);
  // The shared state and the shell live until the process ends; they are never torn down.
  DesktopState* kept_state = state.release();
  (void)kept_state;
  shell::Shell* sh = built->release();
  hand_off->primary->listen([sh](std::vector<std::string>, std::string) {
    sh->run_on_main([sh] { reopen_desktop_window(*sh); });
  });

  // The event loop owns the main thread until an exit goes ahead.
  int code = sh->run();
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace qb::desktop
