/*
 * Connects WebKit's automation signals to the caller's two callbacks. allow_automation listens for
 * sessions on the context, each started session is then given a handler for its view request, and
 * that handler returns the view the caller supplies. One Hooks object passes through all these
 * signals as their user data, so it must outlive the connections.
 */
#include "platform/shell/automation.h"

#include <cstdlib>
#include <string_view>
#include <utility>

#include "platform/base/log.h"

namespace shell {

namespace {

constexpr std::string_view kTarget = "shell::automation";

struct Hooks {
  std::function<WebKitWebView*()> view;
  std::function<void()> close;
  // Keeps the close handler to one connection. Without it a second view request would connect
  // again, and one "close" signal would call the callback twice.
  bool close_connected = false;
};

WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) {
  auto* hooks = static_cast<Hooks*>(data);
  WebKitWebView* view = hooks->view();
  // Returns before the flag is set, so a later request that does get a view still connects the
  // close handler.
  if (view == nullptr) return nullptr;
  if (!hooks->close_connected) {
    hooks->close_connected = true;
    // The unary plus turns the lambda into a plain function pointer, which G_CALLBACK can cast.
    g_signal_connect(view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer d) {
                       static_cast<Hooks*>(d)->close();
                     }),
                     hooks);
  }
  return view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  base::log_info(kTarget, "automation session started");
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "zelvo-app");
  webkit_application_info_set_version(info, 0, 1, 0);
  webkit_automation_session_set_application_info(session, info);
  // Gives up the reference from the constructor; the session holds its own.
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), data);
}

}  // namespace

bool automation_requested() {
  static const bool requested = [] {
    const char* value = std::getenv("ZELVO_TEST_AUTOMATION");
    return value != nullptr && std::string_view(value) == "1";
  }();
  return requested;
}

void allow_automation(WebKitWebContext* context, std::function<WebKitWebView*()> view,
                      std::function<void()> close) {
  if (!automation_requested()) return;
  // Lives as long as the context, which lives until the process ends.
  auto* hooks = new Hooks{std::move(view), std::move(close)};
  webkit_web_context_set_automation_allowed(context, TRUE);
  g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), hooks);
}

}  // namespace shell
