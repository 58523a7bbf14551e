/*
 * Produces the page scripts as text. The link and dialog scripts are constant, the bridge is a
 * template filled with the facts of one page, and channel deliveries are built per message. The
 * link and dialog scripts look up the bridge's `invoke` only when a click or call happens, so the
 * bridge has to be in the page by then.
 */
#include "platform/shell/init_scripts.h"

#include <fmt/format.h>

#include <cstdint>
#include <nlohmann/json.hpp>

namespace shell {

namespace {

// Gives a complete JavaScript literal, quotes included, so the template's markers stand without
// quotes. A quote inside becomes \" and a backslash is doubled; invalid UTF-8 is replaced, where
// the default would throw.
std::string js_text(std::string_view text) {
  return nlohmann::json(std::string(text)).dump(-1, ' ', false,
                                                nlohmann::json::error_handler_t::replace);
}

// The reply is the text "[1,<value>]" or "[0,<error value>]", so that the page rejects
// with exactly the error value the native side chose.
constexpr std::string_view kBridge = R"JS((() => {
  if (window.__ZELVO__) return;
  const label = %LABEL%;
  async function invoke(cmd, args) {
    const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.ipc;
    if (!handler) throw "the native channel is not available";
    const reply = await handler.postMessage(JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args }));
    const [ok, value] = JSON.parse(reply);
    if (ok) return value;
    throw value;
  }
  function convert_file_src(path, protocol = "asset") {
    const joined = String(path).split("/").map((p) => encodeURIComponent(p)).join("/");
    return protocol + "://localhost" + (joined.startsWith("/") ? "" : "/") + joined;
  }
  Object.defineProperty(window, "__ZELVO__", {
    value: Object.freeze({ invoke, convert_file_src, os_type: %OS%, separator: %SEP%,
                           base_url: %BASE%, window_label: label }),
  });
  document.addEventListener("mousedown", (event) => {
    const el = event.target;
    if (event.button !== 0 || !(el instanceof Element) || !el.hasAttribute("data-zelvo-drag-region")) return;
    event.preventDefault();
    event.stopImmediatePropagation();
    const cmd = event.detail === 2 ? "internal_toggle_maximize" : "start_dragging";
    invoke("plugin:window|" + cmd, { label }).catch(() => {});
  }, true);
})();
)JS";

// Listens in the capture phase on window, ahead of handlers on the page's elements. A click that
// fails a condition is left to the page. A mailto: link has the origin "null", so it counts as
// foreign to an http page.
constexpr std::string_view kOpenerLinks = R"JS((() => {
  const schemes = ["http:", "https:", "mailto:", "tel:"];
  window.addEventListener("click", (event) => {
    if (event.defaultPrevented || event.button !== 0) return;
    const link = event.target instanceof Element ? event.target.closest("a") : null;
    if (!link || !link.href) return;
    const blank = link.target === "_blank";
    if (!blank && !event.ctrlKey && !event.shiftKey) return;
    let url;
    try { url = new URL(link.href, window.location.href); } catch (e) { return; }
    if (!schemes.includes(url.protocol) || url.origin === window.location.origin) return;
    event.preventDefault();
    window.__ZELVO__.invoke("plugin:opener|open_url", { url: url.href }).catch(() => {});
  }, true);
})();
)JS";

// Null and undefined become an empty text, while 0 stays "0". Callers must await `confirm`, since
// the promise itself is truthy.
constexpr std::string_view kDialogBoxes = R"JS((() => {
  window.alert = (message) =>
    window.__ZELVO__.invoke("plugin:dialog|message", { message: String(message ?? "") });
  window.confirm = (message) =>
    window.__ZELVO__.invoke("plugin:dialog|confirm", { message: String(message ?? "") });
})();
)JS";

// Changes the first occurrence only, which suffices because each marker stands once in the bridge;
// an absent marker leaves the text alone.
void replace(std::string& text, std::string_view marker, const std::string& value) {
  const size_t at = text.find(marker);
  if (at != std::string::npos) text.replace(at, marker.size(), value);
}

}  // namespace

std::string bridge_script(const PageFacts& facts) {
  std::string script(kBridge);
  replace(script, "%LABEL%", js_text(facts.window_label));
  replace(script, "%OS%", js_text(facts.os_type));
  replace(script, "%SEP%", js_text(facts.separator));
  replace(script, "%BASE%", js_text(facts.base_url));
  return script;
}

std::string opener_links_script() {
  return std::string(kOpenerLinks);
}

std::string dialog_boxes_script() {
  return std::string(kDialogBoxes);
}

// `json` is inserted as an expression, without quoting, so it must be one complete JSON text.
// Until the page defines its receiver the message is dropped.
std::string channel_delivery_script(std::uint64_t id, std::string_view json) {
  return fmt::format("window.__zelvo_channel && window.__zelvo_channel({}, {});", id, json);
}

}  // namespace shell
