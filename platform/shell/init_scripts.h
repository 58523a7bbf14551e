#pragma once

// The scripts the shell runs in every page before the page's own, outside the page's
// security policy. They give the page its one way to the native side,
//   window.__ZELVO__ = { invoke(cmd, args) → Promise, convert_file_src(path), os_type,
//                        separator, base_url, window_label }
// where a rejected invoke carries the error value (the display text) and convert_file_src
// turns a file path into its "asset://localhost/…" URL. A channel is passed inside the
// arguments as "__CHANNEL__:<id>"; its messages reach the page through
// `window.__zelvo_channel(id, message)`, which the page defines. Besides that: the drag
// area (a primary press on an element carrying "data-zelvo-drag-region" itself, not on a
// child, drags the window; a double press toggles maximise), the opener's handling of
// external links (target "_blank" or Ctrl/Shift held; http, https, mailto, tel; another
// origin), and the dialog's alert and confirm, which become native dialogs returning
// promises.

#include <cstdint>
#include <string>
#include <string_view>

namespace shell {

struct PageFacts {
  std::string_view window_label;
  std::string_view os_type;
  std::string_view separator;
  std::string_view base_url;
};

// The bridge and the drag area.
std::string bridge_script(const PageFacts& facts);
std::string opener_links_script();
std::string dialog_boxes_script();

// JavaScript that hands `json` (a JSON text) to channel `id`.
std::string channel_delivery_script(std::uint64_t id, std::string_view json);

}  // namespace shell
