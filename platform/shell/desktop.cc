/*
 * Runs the application's window: a GTK toplevel with one WebKit view, fed through custom URI
 * schemes. `Builder::run` makes the state and the plugins, builds router, web context and window,
 * and enters the GTK loop, where the setup hook runs first and `set_ready` then releases the calls
 * queued meanwhile. Each script message gets a `Responder` and goes to the router; answers and
 * channel values may come from other threads and return through `post_to_main`, because GTK and
 * WebKit objects belong to the main thread. When the loop ends, the web side is closed and the
 * rest lives until the process ends.
 */
#include "platform/shell/desktop.h"

#include <fmt/format.h>
#include <gdk/gdk.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include <glib-unix.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>

#include "platform/base/cpus.h"
#include "platform/base/log.h"
#include "platform/shell/asset_handler.h"
#include "platform/shell/automation.h"
#include "platform/shell/core_plugins.h"
#include "platform/shell/init_scripts.h"
#include "platform/shell/scopes.h"
#include "platform/shell/window_plugin.h"

namespace shell {

namespace {

constexpr std::string_view kTarget = "shell::desktop";
// Must equal the detail after "::" in the signal name that `make_window` connects, or messages
// arrive without a receiver.
constexpr const char* kIpcHandler = "ipc";

// Runs `task` on the GLib main context (at once when called there).
void post_to_main(std::function<void()> task) {
  // GLib carries a single pointer, so the task moves to the heap. The destroy callback frees it
  // after the run, and also if the source is dropped without running.
  auto* boxed = new std::function<void()>(std::move(task));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void finish_with(WebKitURISchemeRequest* request, std::string content_type,
                 const std::vector<std::pair<std::string, std::string>>& headers,
                 std::string body) {
  // The body is handed over without a copy: the string moves to the heap, the GBytes points into
  // it, and the free callback deletes it when the last user of the bytes lets go.
  auto* owned = new std::string(std::move(body));
  const gsize size = owned->size();
  GBytes* bytes = g_bytes_new_with_free_func(
      owned->data(), size, [](gpointer data) { delete static_cast<std::string*>(data); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  // The stream holds its own reference to the bytes, so ours can go now. The response and the
  // stream are released the same way at the end.
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, gint64(size));
  webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
  SoupMessageHeaders* soup = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // Headers set here replace the response's own: without its type the page's route data
  // is no route data to the page, and every in-page navigation becomes a reload.
  soup_message_headers_append(soup, "Content-Type", content_type.c_str());
  for (const auto& [name, value] : headers) soup_message_headers_append(soup, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, soup);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// Ends the request with an error the web view reports as a failed load. The error is copied by the
// call, so it is freed here.
void fail_request(WebKitURISchemeRequest* request, GIOErrorEnum code, const std::string& text) {
  GError* error = g_error_new_literal(G_IO_ERROR, code, text.c_str());
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}


}  // namespace

// The application while the loop runs. Lives until the process ends.
class DesktopState final : public App, public WindowHost {
 public:
  // The context is kept by reference and must outlive this object. The pool is taken over.
  DesktopState(const Context& context, ShellOptions options, runtime::ThreadPool pool)
      : context_(context),
        options_(std::move(options)),
        pool_(std::move(pool)),
        state_(std::make_shared<StateManager>()),
        events_(std::make_shared<EventPlugin>()) {}

  runtime::PoolHandle runtime() const override { return pool_.handle(); }
  std::shared_ptr<StateManager> state() const override { return state_; }
  AppHandle handle() const override { return {pool_.handle(), state_}; }
  // Only makes `gtk_main` return; the teardown follows in `Builder::run`. It needs a running loop.
  void exit() override { gtk_main_quit(); }

  // WindowHost
  GtkWindow* window() override { return GTK_WINDOW(window_); }
  const LastPress& last_press() const override { return last_press_; }
  void close() override { exit(); }
  // Starts nothing yet. `on_motion` begins the move once the pointer has gone far enough with the
  // button still down, so a plain click stays a click.
  void arm_move_drag() override { drag_armed_ = true; }

  base::Result<void> build(const CommandHandler& handler,
                           std::vector<std::pair<std::string, std::shared_ptr<Plugin>>> plugins);
  void set_ready();
  void present();
  void shut_down_web();

 private:
  void make_web_context();
  void make_window(const WindowConfig& config);
  void on_message(JSCValue* message, WebKitScriptMessageReply* reply);
  void dispatch(std::string message, std::shared_ptr<Responder> responder);
  void post_channel(std::uint64_t id, std::string json);
  void serve_page(WebKitURISchemeRequest* request);
  void serve_file(WebKitURISchemeRequest* request);
  void run_test_switches();

  // GTK calls plain functions with the user pointer last, so the handlers are static and get the
  // object as `self`.
  static gboolean on_press(GtkWidget*, GdkEventButton* event, gpointer self);
  static gboolean on_motion(GtkWidget*, GdkEventMotion* event, gpointer self);
  static gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);

  const Context& context_;
  const ShellOptions options_;
  runtime::ThreadPool pool_;
  std::shared_ptr<StateManager> state_;
  std::shared_ptr<EventPlugin> events_;
  // Null until `build`, which has the handler and plugins it needs.
  std::unique_ptr<IpcRouter> router_;
  // Empty when the thumbnail scope could not be set up; `serve_file` then refuses every request.
  std::optional<PathScope> asset_scope_;
  std::string window_label_;

  // Main thread only.
  WebKitWebContext* web_context_ = nullptr;
  // Null before `make_window` and again after `shut_down_web`; `present` relies on that.
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  // Kept because a move starts later than its press and must use the press's button and position.
  LastPress last_press_;
  // The size last announced, in unscaled units, by which `on_configure` tells a resize from a mere
  // move.
  int width_ = 0, height_ = 0;
  // Set by `arm_move_drag`; cleared by the next press, by the release, by motion without the
  // button, and when the move starts.
  bool drag_armed_ = false;
  // Our own move, used where no window manager moves windows: the pointer's offset from
  // the window's corner while the button is held.
  bool moving_ = false;
  int move_dx_ = 0, move_dy_ = 0;
  bool ready_ = false;
  bool switches_ran_ = false;
  // Calls that came before `set_ready`, in order of arrival, each with the responder that will
  // answer it.
  std::vector<std::pair<std::string, std::shared_ptr<Responder>>> waiting_;
};

// The web view's storage (local storage: the page's theme) is written by its helper
// processes, which flush it when their connection to this process closes. Closing the
// view and its context and waiting for those processes to end makes a restart right
// after an exit see what the page stored. The wait is bounded: programs the opener
// started are children too and may run on.
void DesktopState::shut_down_web() {
  // Destroying the window destroys the view inside it, so both pointers are cleared. The view goes
  // before the context it was made with.
  gtk_widget_destroy(window_);
  window_ = nullptr;
  view_ = nullptr;
  g_object_unref(web_context_);
  web_context_ = nullptr;
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < start + std::chrono::seconds(5)) {
    // `gtk_main` has returned, so the loop is turned by hand here, without blocking, to let
    // pending teardown work and posted tasks run.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    // Reaps one ended child per pass. A process id means another try at once, 0 means children
    // still run and earns a 20 ms pause, and ECHILD means none are left. With two ended helpers,
    // two passes reap them and the third returns.
    const pid_t ended = waitpid(-1, nullptr, WNOHANG);
    if (ended < 0 && errno == ECHILD) {
      base::log_debug(kTarget, "web processes ended after {} ms",
                      std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - start)
                          .count());
      return;
    }
    if (ended == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  base::log_warn(kTarget, "web processes still running at exit");
}

// Order matters: the router comes before the window, because `make_window` starts the load of a
// page whose calls end in the router, and the web context comes before the view that is
// constructed with it.
base::Result<void> DesktopState::build(
    const CommandHandler& handler,
    std::vector<std::pair<std::string, std::shared_ptr<Plugin>>> plugins) {
  // `front()` on an empty span is undefined, hence the test. Only the first window of the context
  // is used.
  if (context_.windows.empty()) return base::invalid_input("the context has no window");
  const WindowConfig& config = context_.windows.front();
  window_label_ = std::string(config.label);
  // A failure here is not fatal: the scope stays empty and the application runs without files from
  // the asset protocol.
  if (auto scope = PathScope::thumbnails()) {
    asset_scope_ = std::move(*scope);
  } else {
    base::log_warn(kTarget, "the asset protocol serves nothing: {}", scope.error().message());
  }
  router_ = std::make_unique<IpcRouter>(
      *context_.grants, handler, handle(),
      [this](std::uint64_t id, std::string json) { post_channel(id, std::move(json)); });
  // The same object receives the page's subscriptions and, through `on_configure`, emits the
  // resize events, so it is shared rather than made anew.
  router_->add_plugin("event", events_);
  router_->add_plugin("window", make_window_plugin(*this, events_));
  for (auto& [name, plugin] : plugins) router_->add_plugin(std::move(name), std::move(plugin));
  make_web_context();
  make_window(config);
  return {};
}

void DesktopState::make_web_context() {
  const std::string data = options_.web_data_dir.string();
  const std::string cache = (options_.web_data_dir / "cache").string();
  // Stored data goes to the given folder and the cache to its "cache" subfolder, not to the
  // library's default places.
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  web_context_ = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  // The view does not exist yet, so the callback reads `view_` when it is called instead of taking
  // its present value.
  allow_automation(web_context_, [this] { return view_; }, [this] { exit(); });
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  // Done before any load. Secure makes the web view treat these schemes like HTTPS, and
  // CORS-enabled lets pages make cross-origin requests to them.
  for (std::string_view scheme : {kPageScheme, kAssetScheme, kIpcScheme}) {
    const std::string name(scheme);
    webkit_security_manager_register_uri_scheme_as_secure(security, name.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, name.c_str());
  }
  // A lambda without captures converts to the C callback and gets the object as user data. No
  // destroy callback is needed, since the object lives until the process ends.
  webkit_web_context_register_uri_scheme(
      web_context_, std::string(kPageScheme).c_str(),
      [](WebKitURISchemeRequest* r, gpointer self) { static_cast<DesktopState*>(self)->serve_page(r); },
      this, nullptr);
  webkit_web_context_register_uri_scheme(
      web_context_, std::string(kAssetScheme).c_str(),
      [](WebKitURISchemeRequest* r, gpointer self) { static_cast<DesktopState*>(self)->serve_file(r); },
      this, nullptr);
  // Calls travel as script messages; the scheme exists only so that the policy may name it.
  webkit_web_context_register_uri_scheme(
      web_context_, std::string(kIpcScheme).c_str(),
      [](WebKitURISchemeRequest* r, gpointer) {
        fail_request(r, G_IO_ERROR_NOT_SUPPORTED, "calls go through the message channel");
      },
      nullptr, nullptr);
}

void DesktopState::make_window(const WindowConfig& config) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const PageFacts facts{window_label_, os_type(), "/", options_.base_url};
  for (const std::string& source : {bridge_script(facts), opener_links_script(), dialog_boxes_script()}) {
    // Injected at document start, so the bridge is in place before the page's own scripts run, and
    // into the top frame only, so embedded frames do not get it.
    WebKitUserScript* script = webkit_user_script_new(
        source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }
  // Connected before the handler is registered, so that no message can arrive without a receiver.
  // TRUE tells the web view that the reply is taken care of and may come later.
  g_signal_connect(content, "script-message-with-reply-received::ipc",
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* message,
                                  WebKitScriptMessageReply* reply, gpointer self) -> gboolean {
                     static_cast<DesktopState*>(self)->on_message(message, reply);
                     return TRUE;
                   }),
                   this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kIpcHandler,
                                                                          nullptr);
  // These properties can be set only at construction, hence `g_object_new`. The view takes its own
  // reference to the content manager, and ours is dropped below.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_,
                                       "user-content-manager", content,
                                       "is-controlled-by-automation", gboolean(automation_requested()),
                                       nullptr));
  g_object_unref(content);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), std::string(config.title).c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), int(config.width), int(config.height));
  gtk_window_set_decorated(GTK_WINDOW(window_), config.decorations);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  // Handlers connected here run before the view's own: TRUE keeps an event from the page, FALSE
  // lets it through.
  g_signal_connect(view_, "button-press-event", G_CALLBACK(on_press), this);
  g_signal_connect(view_, "motion-notify-event", G_CALLBACK(on_motion), this);
  g_signal_connect(view_, "button-release-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventButton*, gpointer self) -> gboolean {
                     auto* s = static_cast<DesktopState*>(self);
                     s->drag_armed_ = false;
                     const bool was_moving = s->moving_;
                     s->moving_ = false;
                     // A release that ends our own move is kept from the page; the release of an
                     // ordinary click must reach it.
                     return gboolean(was_moving);
                   }),
                   this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
  // TRUE stops GTK from destroying the window itself. The window stays whole until the loop has
  // ended and `shut_down_web` closes it in order.
  g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     static_cast<DesktopState*>(self)->exit();
                     return TRUE;
                   }),
                   this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  const std::string url = fmt::format("{}://localhost/{}", kPageScheme, config.url);
  webkit_web_view_load_uri(view_, url.c_str());
  gtk_widget_show_all(window_);
  gtk_window_present(GTK_WINDOW(window_));
}

// Shows the window again in front, mapped and focused, wherever it was (minimised, hidden
// behind others, unmapped).
void DesktopState::present() {
  // Nothing is left to show once the teardown has begun.
  if (window_ == nullptr) return;
  GtkWindow* window = GTK_WINDOW(window_);
  gtk_window_deiconify(window);
  gtk_widget_show(window_);
  GdkWindow* gdk = gtk_widget_get_window(window_);
  // Stays the "no time known" value when the window is not realized yet or the display is not X11.
  guint32 time = GDK_CURRENT_TIME;
  if (gdk != nullptr) {
    gdk_window_show(gdk);
#ifdef GDK_WINDOWING_X11
    // A window manager lets a window take the focus only with a real time stamp.
    if (GDK_IS_X11_WINDOW(gdk)) time = gdk_x11_get_server_time(gdk);
#endif
  }
  gtk_window_present_with_time(window, time);
  base::log_info(kTarget, "window shown at the request of a second start");
}

void DesktopState::set_ready() {
  // Set before the queue is drained, so that a later message is dispatched directly and not left
  // in a list nobody reads again. The list is moved out first, so the loop walks one that cannot
  // change.
  ready_ = true;
  auto waiting = std::move(waiting_);
  for (auto& [message, responder] : waiting) dispatch(std::move(message), std::move(responder));
}

void DesktopState::on_message(JSCValue* message, WebKitScriptMessageReply* reply) {
  // The answer is a value of the message's own context. A value made in a context of our
  // own would belong to a second VM, with a string table of its own, and the web view
  // reads it with the table of the VM it answers for: that corrupts both tables. The
  // context is held until the reply has gone; the web view drops it once nobody does.
  struct Held {
    WebKitScriptMessageReply* reply;
    JSCContext* context;
  };
  // Takes a reference to both objects, because the answer can come long after this handler has
  // returned. The responder and the posted reply share the box, and the last of them to go
  // triggers the release.
  auto* box = new Held{webkit_script_message_reply_ref(reply),
                       JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)))};
  // Both must be used and released on the main thread, whoever answers.
  std::shared_ptr<Held> held(box, [](Held* h) {
    post_to_main([h] {
      webkit_script_message_reply_unref(h->reply);
      g_object_unref(h->context);
      delete h;
    });
  });
  auto responder = std::make_shared<Responder>([held](bool ok, std::string json) {
    // The reply is a two-element JSON array: resolving with 5 sends "[1,5]", rejecting with "x" in
    // quotes sends [0,"x"]. The text is pasted in unescaped, so it must already be valid JSON.
    std::string text = (ok ? "[1," : "[0,") + json + "]";
    // Only the script-engine work waits for the main thread; the text is built by whichever thread
    // answers. The task's copy of `held` keeps the reply alive until it has been sent.
    post_to_main([held, text = std::move(text)] {
      JSCValue* value = jsc_value_new_string(held->context, text.c_str());
      webkit_script_message_reply_return_value(held->reply, value);
      g_object_unref(value);
    });
  });
  std::string text;
  // A message that is not a string leaves the text empty and goes on like the others. The C string
  // belongs to us and is freed with `g_free`.
  if (jsc_value_is_string(message)) {
    char* raw = jsc_value_to_string(message);
    text = raw;
    g_free(raw);
  }
  // Only the application's own pages may call: nothing remote is ever loaded, and a page
  // of another scheme gets no answer but a refusal.
  const char* uri = webkit_web_view_get_uri(view_);
  if (uri == nullptr || !std::string_view(uri).starts_with(std::string(kPageScheme) + "://")) {
    responder->reject(json_string("calls are allowed only from the application's pages"));
    return;
  }
  // The setup hook may still be registering state that commands look up, so calls wait until it is
  // done. The page check above has already passed for queued calls.
  if (!ready_) {
    waiting_.emplace_back(std::move(text), std::move(responder));
    return;
  }
  dispatch(std::move(text), std::move(responder));
}

void DesktopState::dispatch(std::string message, std::shared_ptr<Responder> responder) {
  router_->handle(message, window_label_, std::move(responder));
}

// May be called from any thread: the id and the text travel by value into the task, and only the
// task touches the view. The script's result is not asked for.
void DesktopState::post_channel(std::uint64_t id, std::string json) {
  post_to_main([this, id, json = std::move(json)] {
    const std::string script = channel_delivery_script(id, json);
    webkit_web_view_evaluate_javascript(view_, script.c_str(), gssize(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  });
}

// The request is finished once on either path, by the asset or by an error; without that the page
// would wait for it. A null path counts as "/".
void DesktopState::serve_page(WebKitURISchemeRequest* request) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto response = serve_asset(*context_.assets, context_.security, path ? path : "/");
  if (!response) {
    base::log_error(kTarget, "cannot serve {}: {}", path ? path : "/", response.error().message());
    fail_request(request, G_IO_ERROR_FAILED, response.error().message());
    return;
  }
  finish_with(request, std::move(response->content_type), response->headers,
              std::move(response->body));
}

void DesktopState::serve_file(WebKitURISchemeRequest* request) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  if (!asset_scope_) return fail_request(request, G_IO_ERROR_PERMISSION_DENIED, "asset protocol off");
  // The path from the URL is not opened directly. Only the path that the scope returns on
  // admission is read below.
  auto admitted = asset_scope_->admit_url_path(path ? path : "");
  if (!admitted) {
    base::log_debug(kTarget, "asset refused: {}", admitted.error().message());
    return fail_request(request, G_IO_ERROR_PERMISSION_DENIED, admitted.error().message());
  }
  std::ifstream in(*admitted, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A failed open sets the fail bit without the end-of-file bit and lands here. Reading through
  // buffer iterators leaves the stream's flags alone, so an empty file passes and is served with
  // an empty body.
  if (!in.good() && !in.eof()) {
    return fail_request(request, G_IO_ERROR_NOT_FOUND, "cannot read " + admitted->string());
  }
  if (!in.is_open()) return fail_request(request, G_IO_ERROR_NOT_FOUND, "cannot read " + admitted->string());
  // Worked out from the name and the content, and copied into a string of its own, before the
  // bytes are moved into the response.
  const std::string type(asset_content_type(admitted->filename().string(), bytes));
  // The asset scheme is another origin than the page's, so a script can read such a file only with
  // the allow-origin header.
  finish_with(request, type, {{"Cross-Origin-Opener-Policy", std::string(context_.security.opener_policy)},
                              {"Access-Control-Allow-Origin", "*"}},
              std::move(bytes));
}

gboolean DesktopState::on_press(GtkWidget*, GdkEventButton* event, gpointer self) {
  auto* s = static_cast<DesktopState*>(self);
  if (event->type == GDK_BUTTON_PRESS || event->type == GDK_2BUTTON_PRESS) {
    // Root coordinates do not depend on where the window stands, so they can be compared with
    // later motion events.
    s->last_press_ = {int(event->button), event->x_root, event->y_root, event->time, true};
    // A new press cancels an older request to move. The press goes on to the page, which may ask
    // for a move again.
    s->drag_armed_ = false;
  }
  return FALSE;
}

namespace {

// A bare X server has no window manager to carry out a move drag; the toolkit's stand-in
// then keeps a pointer grab that swallows the page's later clicks.
bool wm_moves_windows(GtkWidget* widget) {
#ifdef GDK_WINDOWING_X11
  GdkDisplay* display = gtk_widget_get_display(widget);
  if (GDK_IS_X11_DISPLAY(display)) {
    // Asks whether the running window manager announces support for moves started by a client.
    // Displays other than X11 count as able.
    return gdk_x11_screen_supports_net_wm_hint(gdk_display_get_default_screen(display),
                                               gdk_atom_intern_static_string("_NET_WM_MOVERESIZE"));
  }
#endif
  return true;
}

}  // namespace

gboolean DesktopState::on_motion(GtkWidget* widget, GdkEventMotion* event, gpointer self) {
  auto* s = static_cast<DesktopState*>(self);
  if (s->moving_) {
    // The release may not have reached us. Motion with none of the three buttons down ends the
    // move, so the window does not stick to the pointer.
    if ((event->state & (GDK_BUTTON1_MASK | GDK_BUTTON2_MASK | GDK_BUTTON3_MASK)) == 0) {
      s->moving_ = false;
      return FALSE;
    }
    gtk_window_move(GTK_WINDOW(s->window_), int(event->x_root) - s->move_dx_,
                    int(event->y_root) - s->move_dy_);
    return TRUE;
  }
  if (!s->drag_armed_) return FALSE;
  const LastPress& press = s->last_press_;
  // The button masks are consecutive bits, so button 3 shifts the first mask by 2 and gives the
  // third. A number outside 1 to 5 gives 0, which disarms the drag just below.
  const guint held = press.button >= 1 && press.button <= 5 ? GDK_BUTTON1_MASK << (press.button - 1) : 0;
  if ((event->state & held) == 0) {
    s->drag_armed_ = false;
    return FALSE;
  }
  // Below the threshold the drag stays armed and the page still gets the motion.
  if (!gtk_drag_check_threshold(widget, int(press.x_root), int(press.y_root), int(event->x_root),
                                int(event->y_root))) {
    return FALSE;
  }
  // Cleared before the move starts, so one request gives one move.
  s->drag_armed_ = false;
  if (!wm_moves_windows(widget)) {
    int x = 0, y = 0;
    gtk_window_get_position(GTK_WINDOW(s->window_), &x, &y);
    // A press at (500, 300) on a window at (400, 250) gives the offset (100, 50). With the pointer
    // at (530, 310), the window goes to (430, 260), so the grabbed spot stays under the pointer.
    s->move_dx_ = int(press.x_root) - x;
    s->move_dy_ = int(press.y_root) - y;
    s->moving_ = true;
    gtk_window_move(GTK_WINDOW(s->window_), int(event->x_root) - s->move_dx_,
                    int(event->y_root) - s->move_dy_);
    return TRUE;
  }
  // From here the window manager does the moving. It gets the position of the press, not the
  // present one, so the distance already covered is not lost.
  gtk_window_begin_move_drag(GTK_WINDOW(s->window_), press.button, int(press.x_root),
                             int(press.y_root), event->time);
  return TRUE;
}

gboolean DesktopState::on_configure(GtkWidget*, GdkEventConfigure* event, gpointer self) {
  auto* s = static_cast<DesktopState*>(self);
  // The event also comes when the window only moves, so an unchanged size is passed over.
  if (event->width != s->width_ || event->height != s->height_) {
    s->width_ = event->width;
    s->height_ = event->height;
    // The page is told device pixels: a width of 800 at scale 2 is sent as 1600.
    const int scale = gtk_widget_get_scale_factor(s->window_);
    s->events_->emit("zelvo://resize", {{"width", event->width * scale}, {"height", event->height * scale}});
  }
  return FALSE;
}

// FALSE leaves the decision to the web view's default; TRUE says that it was made here. Requests
// for a new window are all ignored.
gboolean DesktopState::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                        WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);  // external links go to the opener
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  auto* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string_view target = uri ? uri : "";
  // Only the page scheme and the blank page may be navigated to. A missing address reads as empty
  // and is refused.
  if (target.starts_with(std::string(kPageScheme) + ":") || target == "about:blank") return FALSE;
  // What follows a "?" is kept out of the log; without one, `find` returns `npos` and the whole
  // address is logged.
  base::log_warn(kTarget, "navigation refused: {}", target.substr(0, target.find('?')));
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void DesktopState::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  // Comes after every finished load; `run_test_switches` itself sees to it that only the first one
  // counts.
  if (event == WEBKIT_LOAD_FINISHED) static_cast<DesktopState*>(self)->run_test_switches();
}

// Test switches: ZELVO_TEST_SCRIPT names a script run in the first loaded page (tests
// drive the page through it); ZELVO_TEST_SNAPSHOT names a PNG file that receives the web
// view's picture shortly after that load.
void DesktopState::run_test_switches() {
  if (switches_ran_) return;
  // Set before the script starts, so a navigation caused by that script does not run it again. An
  // empty variable counts as unset.
  switches_ran_ = true;
  if (const char* script_path = std::getenv("ZELVO_TEST_SCRIPT"); script_path && *script_path) {
    std::ifstream in(script_path, std::ios::binary);
    std::string script((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    webkit_web_view_evaluate_javascript(view_, script.c_str(), gssize(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  }
  if (const char* png = std::getenv("ZELVO_TEST_SNAPSHOT"); png && *png) {
    auto* target = new std::string(png);
    // The picture is taken 1.5 seconds after the load, giving the page time to draw. The timer
    // callback frees the pair, and the snapshot callback frees the path.
    g_timeout_add(1500, [](gpointer data) -> gboolean {
      auto* pair = static_cast<std::pair<DesktopState*, std::string*>*>(data);
      webkit_web_view_get_snapshot(
          pair->first->view_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE,
          nullptr,
          [](GObject* view, GAsyncResult* result, gpointer file) {
            auto* path = static_cast<std::string*>(file);
            GError* error = nullptr;
            cairo_surface_t* surface =
                webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, &error);
            if (surface != nullptr) {
              cairo_surface_write_to_png(surface, path->c_str());
              cairo_surface_destroy(surface);
              base::log_info(kTarget, "snapshot written to {}", *path);
            } else {
              base::log_error(kTarget, "snapshot failed: {}", error ? error->message : "");
              if (error) g_error_free(error);
            }
            delete path;
          },
          pair->second);
      // The snapshot is still under way here. It needs only the path, which the pair does not own,
      // so the pair can go.
      delete pair;
      return G_SOURCE_REMOVE;
    }, new std::pair<DesktopState*, std::string*>(this, target));
  }
}

// The factory is only stored here. `run` calls the factories in the order they were added, once
// the runtime and the state exist.
Builder& Builder::plugin(std::string name, PluginFactory factory) {
  plugins_.emplace_back(std::move(name), std::move(factory));
  return *this;
}

// Wraps a finished plugin in a factory that ignores the application, so that `run` has a single
// path for both forms.
Builder& Builder::plugin(std::string name, std::shared_ptr<Plugin> plugin) {
  return this->plugin(std::move(name), [plugin](App&) -> base::Result<std::shared_ptr<Plugin>> {
    return plugin;
  });
}

// There is one handler; a second call replaces the first.
Builder& Builder::invoke_handler(CommandHandler handler) {
  handler_ = std::move(handler);
  return *this;
}

// The hook runs inside the loop, before any call of the page is dispatched. A second call replaces
// the first hook.
Builder& Builder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}

// Callable only on an rvalue, because it uses the builder up: the setup hook is moved out. Errors
// are returned only from before the loop; a normal end gives 0.
base::Result<int> Builder::run(const Context& context, ShellOptions options) && {
  if (!gtk_init_check(nullptr, nullptr)) return base::io_error("cannot open the display");
  size_t threads = options.worker_threads;
  // Zero asks for one worker per available CPU.
  if (threads == 0) threads = base::available_cpus();
  auto pool = runtime::ThreadPool::create({.name = "zelvo-runtime", .worker_threads = threads});
  if (!pool) return base::io_error("cannot start the runtime: " + pool.error().message);
  // Never destroyed: plugins and tasks may reach it until the process ends.
  auto* app = new DesktopState(context, std::move(options), std::move(*pool));
  std::vector<std::pair<std::string, std::shared_ptr<Plugin>>> plugins;
  for (auto& [name, factory] : plugins_) {
    // The factory can use the runtime and the state, but window, view and router do not exist yet.
    // The first failure ends the start, and later factories are not called.
    auto plugin = factory(*app);
    if (!plugin) {
      return base::io_error(fmt::format("plugin {} failed to initialise: {}", name,
                                        plugin.error().message()));
    }
    plugins.emplace_back(name, std::move(*plugin));
  }
  // Without a handler every call is declined, so the page gets the "not found" answer instead of a
  // call to an empty function.
  CommandHandler handler = handler_ ? handler_ : [](Invoke) { return false; };
  QUARN_TRY(app->build(handler, std::move(plugins)));
  struct Start {
    DesktopState* app;
    SetupHook hook;
  };
  // An idle source runs only once the loop does, so the hook may already use `exit`. High priority
  // puts it before GTK's drawing work. The source runs once, and its destroy callback frees the
  // `Start`.
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer data) -> gboolean {
        auto* start = static_cast<Start*>(data);
        if (start->hook) {
          if (auto done = start->hook(*start->app); !done) {
            std::fprintf(stderr, "error while running setup hook: %s\n", done.error().message().c_str());
            std::fflush(stderr);
            // Ends the process without destructors or exit handlers while pool threads may be
            // running. It may skip flushing the streams too, hence the explicit flush.
            std::_Exit(1);
          }
        }
        start->app->set_ready();
        return G_SOURCE_REMOVE;
      },
      new Start{app, std::move(setup_)}, [](gpointer data) { delete static_cast<Start*>(data); });
  // GLib delivers the signal as an ordinary source of the main loop, not inside a signal handler,
  // so `present` may call GTK. The source is kept for further signals.
  g_unix_signal_add(
      SIGUSR2,
      [](gpointer self) -> gboolean {
        static_cast<DesktopState*>(self)->present();
        return G_SOURCE_CONTINUE;
      },
      app);
  gtk_main();
  // Runs after the loop so that no handler is still using the view, and before the return so that
  // the page's stored data is written.
  app->shut_down_web();
  return 0;
}

}  // namespace shell
