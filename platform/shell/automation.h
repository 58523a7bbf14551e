#pragma once

// The automation switch: with ZELVO_TEST_AUTOMATION=1 in its environment the program lets
// a WebDriver client drive its one web view. The driver starts the program itself, with
// WEBKIT_INSPECTOR_SERVER naming the 127.0.0.1 port through which it then connects; the
// session's one browsing context is the window's web view, already showing the
// application's page. Without the switch automation stays off, whatever the environment
// says otherwise.
//
// Main thread only.

#include <webkit2/webkit2.h>

#include <functional>

namespace shell {

// Whether ZELVO_TEST_AUTOMATION is "1"; read once.
bool automation_requested();

// When requested, allows automation on `context` (before any web view of it exists) and
// answers each session's request for a browsing context with the view that `view` gives.
// A driver that closes that browsing context closes the window through `close`.
void allow_automation(WebKitWebContext* context, std::function<WebKitWebView*()> view,
                      std::function<void()> close);

}  // namespace shell
