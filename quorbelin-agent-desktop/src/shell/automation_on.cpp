#include "shell/automation.hpp"

#include "main/app_context.hpp"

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

}  // namespace

bool automation_available() { return true; }

void enable_automation(WebKitWebContext* context, std::function<WebKitWebView*()> main_view) {
  webkit_web_context_set_automation_allowed(context, TRUE);
  // The callback lives as long as the process: the context is never destroyed.
  auto* data = new std::function<WebKitWebView*()>(std::move(main_view));
  g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), data);
}

}  // namespace qb::desktop::shell
