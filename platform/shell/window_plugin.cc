/*
 * Serves window commands that arrive over IPC by turning each into calls on a single GTK window. A
 * request goes from `call` to `run`, which checks the window label and then compares the command
 * name against a chain of tests; the actions come first, then the queries that need the GDK state
 * and scale factor. Maximising goes through `set_maximized`, which leaves the work to a window
 * manager that advertises support and otherwise moves and resizes the window itself. `emulated_`
 * and `restore_` carry that second mode from one command to the next.
 */
#include "platform/shell/window_plugin.h"

#include <fmt/format.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include "platform/base/log.h"

namespace shell {

namespace {

using nlohmann::json;
constexpr std::string_view kTarget = "shell::window";

class WindowPlugin final : public Plugin {
 public:
  WindowPlugin(WindowHost& host, std::shared_ptr<EventPlugin> events)
      : host_(host), events_(std::move(events)) {}

  // Success and error both leave through this one `answer`, so `run` only returns its result and
  // never touches the responder.
  void call(PluginRequest request) override {
    answer(*request.responder, run(request));
  }

 private:
  base::Result<json> run(const PluginRequest& request);
  bool wm_maximizes();
  bool maximized();
  void set_maximized(bool on);

  // Held by reference, so the host must outlive the plugin.
  WindowHost& host_;
  std::shared_ptr<EventPlugin> events_;
  // Our own maximise, used when no window manager does it.
  bool emulated_ = false;
  // Position and size from just before the emulated maximise; meaningful only while `emulated_` is
  // true.
  GdkRectangle restore_{};
};

// Asked again on each call instead of being cached here. On a display other than X11 there is no
// such hint to query, and the answer is true.
bool WindowPlugin::wm_maximizes() {
#ifdef GDK_WINDOWING_X11
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(host_.window()));
  if (GDK_IS_X11_DISPLAY(display)) {
    return gdk_x11_screen_supports_net_wm_hint(
        gdk_display_get_default_screen(display),
        gdk_atom_intern_static_string("_NET_WM_STATE_MAXIMIZED_VERT"));
  }
#endif
  return true;
}

// GTK knows nothing of the emulated maximise, which is a plain move and resize, so its flag alone
// would answer false in that mode.
bool WindowPlugin::maximized() {
  return emulated_ || gtk_window_is_maximized(host_.window());
}

void WindowPlugin::set_maximized(bool on) {
  GtkWindow* window = host_.window();
  if (wm_maximizes()) {
    on ? gtk_window_maximize(window) : gtk_window_unmaximize(window);
    return;
  }
  // Repeating the current state must do nothing: a second emulated maximise would save the
  // enlarged geometry in `restore_` and lose the size to go back to.
  if (on == emulated_) return;
  if (on) {
    gtk_window_get_position(window, &restore_.x, &restore_.y);
    gtk_window_get_size(window, &restore_.width, &restore_.height);
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
    GdkMonitor* monitor =
        gdk_display_get_monitor_at_window(display, gtk_widget_get_window(GTK_WIDGET(window)));
    GdkRectangle area{};
    if (monitor != nullptr) gdk_monitor_get_workarea(monitor, &area);
    gtk_window_move(window, area.x, area.y);
    gtk_window_resize(window, area.width, area.height);
  } else {
    gtk_window_move(window, restore_.x, restore_.y);
    gtk_window_resize(window, restore_.width, restore_.height);
  }
  emulated_ = on;
}

base::Result<json> WindowPlugin::run(const PluginRequest& request) {
  // The label is optional: a missing or non-string one is accepted, and only a string that differs
  // from `request.window` is refused.
  if (auto label = request.args.find("label");
      label != request.args.end() && label->is_string() && *label != request.window) {
    return base::not_found(fmt::format("window not found: {}", label->get<std::string>()));
  }
  GtkWindow* window = host_.window();
  const std::string& c = request.command;
  base::log_debug(kTarget, "window command {}", c);
  // The comma operator runs the action first and then yields JSON null, the reply of a command
  // that has no value to return.
  if (c == "minimize") return gtk_window_iconify(window), json(nullptr);
  if (c == "maximize") return set_maximized(true), json(nullptr);
  if (c == "unmaximize") return set_maximized(false), json(nullptr);
  if (c == "toggle_maximize") return set_maximized(!maximized()), json(nullptr);
  if (c == "internal_toggle_maximize") {
    if (gtk_window_get_resizable(window)) set_maximized(!maximized());
    return json(nullptr);
  }
  if (c == "is_maximized") return json(maximized());
  if (c == "close") return host_.close(), json(nullptr);
  if (c == "start_dragging") {
    const LastPress& press = host_.last_press();
    if (!press.seen) return base::invalid_input("no button press to drag from");
    host_.arm_move_drag();
    return json(nullptr);
  }
  // The GdkWindow exists only once the widget is realized; before that the state is zero and the
  // minimized, fullscreen and on-top queries answer false.
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  const GdkWindowState state = gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
  const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window));
  // GTK returns null when no title is set, and the reply must still be a string.
  if (c == "title") return json(gtk_window_get_title(window) ? gtk_window_get_title(window) : "");
  if (c == "scale_factor") return json(double(scale));
  if (c == "is_focused") return json(bool(gtk_window_is_active(window)));
  if (c == "is_visible") return json(bool(gtk_widget_is_visible(GTK_WIDGET(window))));
  if (c == "is_decorated") return json(bool(gtk_window_get_decorated(window)));
  if (c == "is_resizable" || c == "is_maximizable") return json(bool(gtk_window_get_resizable(window)));
  if (c == "is_minimizable" || c == "is_closable" || c == "is_enabled") return json(true);
  if (c == "is_minimized") return json((state & GDK_WINDOW_STATE_ICONIFIED) != 0);
  if (c == "is_fullscreen") return json((state & GDK_WINDOW_STATE_FULLSCREEN) != 0);
  if (c == "is_always_on_top") return json((state & GDK_WINDOW_STATE_ABOVE) != 0);
  if (c == "inner_size" || c == "outer_size") {
    // GTK measures in logical pixels and the reply is in device pixels: 800x600 at scale 2 is
    // answered as 1600x1200. Positions below are scaled the same way.
    int width = 0, height = 0;
    gtk_window_get_size(window, &width, &height);
    return json{{"width", width * scale}, {"height", height * scale}};
  }
  if (c == "inner_position" || c == "outer_position") {
    int x = 0, y = 0;
    gtk_window_get_position(window, &x, &y);
    return json{{"x", x * scale}, {"y", y * scale}};
  }
  if (c == "theme") {
    // `g_object_get` writes a whole gboolean, which is an int, through this pointer, so a C++
    // `bool` would be too small.
    gboolean dark = FALSE;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
    return json(dark ? "dark" : "light");
  }
  return base::invalid_input(fmt::format("unsupported window command {}", c));
}

}  // namespace

std::shared_ptr<Plugin> make_window_plugin(WindowHost& host, std::shared_ptr<EventPlugin> events) {
  return std::make_shared<WindowPlugin>(host, std::move(events));
}

}  // namespace shell
