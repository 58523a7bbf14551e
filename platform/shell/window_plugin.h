#pragma once

// The `window` plugin over the shell's one GTK window: minimize, maximize, unmaximize,
// toggle_maximize, internal_toggle_maximize (the drag area's double press; only for a
// resizable window), is_maximized, close (ends the program), start_dragging (a move drag
// from the last button press on the web view, begun when the pointer moves) and the read-only facts (title, sizes,
// positions, scale factor, states, theme). Commands it cannot serve answer
// "unsupported". Without a window manager that maximises (a bare X server) the plugin
// maximises by itself to the monitor's work area and restores the earlier geometry.
//
// Main thread only, like every GTK call.

#include <gtk/gtk.h>

#include <memory>

#include "platform/shell/core_plugins.h"
#include "platform/shell/ipc_router.h"

namespace shell {

struct LastPress {
  int button = 0;
  double x_root = 0, y_root = 0;
  std::uint32_t time = 0;
  bool seen = false;
};

class WindowHost {
 public:
  virtual ~WindowHost() = default;
  virtual GtkWindow* window() = 0;
  virtual const LastPress& last_press() const = 0;
  // Moves the window with the pointer once it moves with the pressed button still held,
  // so that a press that ends without moving (the first of a double press) leaves the
  // pointer to the page.
  virtual void arm_move_drag() = 0;
  virtual void close() = 0;
};

std::shared_ptr<Plugin> make_window_plugin(WindowHost& host, std::shared_ptr<EventPlugin> events);

}  // namespace shell
