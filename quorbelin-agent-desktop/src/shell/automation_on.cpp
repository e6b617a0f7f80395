#include "shell/automation.hpp"

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/log.hpp"
#include "main/app_context.hpp"
#include "main/desktop_state.hpp"

namespace qb::desktop::shell {
namespace {

WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) {
  auto* main_view = static_cast<std::function<WebKitWebView*()>*>(data);
  return (*main_view)();
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, std::string(kProductName).c_str());
  webkit_application_info_set_version(info, 1, 0, 0);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), data);
}

// A whole decimal number and nothing else; nothing for anything else.
std::optional<unsigned> number(std::string_view digits) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// "<first>-<last>" with 1024 <= first <= last <= 65535; nothing for anything else.
std::optional<InstancePortRange> parse_port_range(std::string_view text) {
  std::size_t dash = text.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto first = number(text.substr(0, dash));
  auto last = number(text.substr(dash + 1));
  if (!first || !last || *first < 1024 || *first > *last || *last > 65535) return std::nullopt;
  return InstancePortRange{static_cast<std::uint16_t>(*first), static_cast<std::uint16_t>(*last)};
}

// True when one of this process's own descriptors is a socket listening on the TCP port.
// /dev/fd lists the open descriptors on Linux and macOS alike.
bool listening_on(std::uint16_t port) {
  DIR* fds = ::opendir("/dev/fd");
  if (!fds) return false;
  bool found = false;
  while (dirent* e = ::readdir(fds)) {
    auto fd = number(e->d_name);
    if (!fd) continue;
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(static_cast<int>(*fd), reinterpret_cast<sockaddr*>(&addr), &len) != 0) continue;
    std::uint16_t bound = 0;
    if (addr.ss_family == AF_INET) bound = ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
    else if (addr.ss_family == AF_INET6) bound = ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
    int accepting = 0;
    socklen_t size = sizeof accepting;
    if (bound == port && ::getsockopt(static_cast<int>(*fd), SOL_SOCKET, SO_ACCEPTCONN, &accepting, &size) == 0 && accepting) {
      found = true;
      break;
    }
  }
  ::closedir(fds);
  return found;
}

}  // namespace

InstancePortRange instance_port_range(bool automation) {
  const char* text = std::getenv("QUORBELIN_TEST_INSTANCE_PORTS");
  if (!automation || !text || !*text) return kInstancePorts;
  if (auto range = parse_port_range(text)) return *range;
  log_line(std::string("test instance ports unusable, the agent's own range stays: ") + text);
  return kInstancePorts;
}

void hold_startup_for_tests(desktop::DesktopState& state, AsyncRuntime& runtime, bool automation) {
  const char* file = std::getenv("QUORBELIN_TEST_HOLD_STARTUP");
  if (!automation || !file || !*file) return;
  // Taken here, on the main thread before the loop runs, so it is certainly held before the
  // start-up task asks for it.
  auto guard = state.update_lock.try_lock();
  if (!guard) {
    log_line("start-up hold not taken: the update lock is held");
    return;
  }
  runtime.spawn([](std::filesystem::path held_while, AsyncMutex::Guard held) -> Task<void> {
    std::error_code ec;
    while (std::filesystem::exists(held_while, ec)) co_await sleep_for(std::chrono::milliseconds(20));
    held.unlock();
  }(file, std::move(*guard)));
}

bool automation_available() { return true; }

Status enable_automation(WebKitWebContext* context, std::function<WebKitWebView*()> main_view) {
  webkit_web_context_set_automation_allowed(context, TRUE);
  // WebKit has opened its inspector server by now, or said on standard error why it could not;
  // the server itself is not to be asked, so the program's own descriptors are.
  if (const char* address = std::getenv("WEBKIT_INSPECTOR_SERVER"); address && *address) {
    std::string_view text = address;
    std::size_t colon = text.rfind(':');
    auto port = colon == std::string_view::npos ? std::nullopt : number(text.substr(colon + 1));
    if (!port || *port == 0 || *port > 65535)
      return fail(std::string("the automation inspector address is unusable: ") + address);
    if (!listening_on(static_cast<std::uint16_t>(*port)))
      return fail(std::string("the automation inspector is not listening on ") + address +
                  ", so no driver can reach this program");
  }
  // The callback lives as long as the process: the context is never destroyed.
  auto* data = new std::function<WebKitWebView*()>(std::move(main_view));
  g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), data);
  return {};
}

}  // namespace qb::desktop::shell
