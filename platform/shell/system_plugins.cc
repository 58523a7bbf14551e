/*
 * Connects the page's dialog, opener, shell, store, fs and http commands to GTK, GLib and the
 * plugin objects passed in. The dialog and http plugins answer a request's responder themselves,
 * possibly long after call() has returned, while the rest wrap functions that return a result.
 * Dialogs answer from GTK signal handlers and http work from a pool thread, so whatever these need
 * later is owned by the pending call. Two environment variables switch dialogs and launches to a
 * test mode; they are read when the plugin is made.
 */
#include "platform/shell/system_plugins.h"

#include <fmt/format.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>

#include "platform/base/log.h"
#include "platform/shell/scopes.h"

namespace shell {

namespace {

using nlohmann::json;
constexpr std::string_view kTarget = "shell::plugins";

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  // An empty variable counts as unset, so it does not turn a test switch on.
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

std::string text_or(const json& object, std::string_view key, std::string fallback) {
  if (!object.is_object()) return fallback;
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : fallback;
}

bool flag(const json& object, std::string_view key) {
  if (!object.is_object()) return false;
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

GtkWindow* active_window() {
  GList* windows = gtk_window_list_toplevels();
  GtkWindow* found = nullptr;
  for (GList* it = windows; it != nullptr; it = it->next) {
    // No break: the last visible window in GTK's list wins. With none visible the result is null,
    // and the dialogs open without a parent.
    if (gtk_widget_get_visible(GTK_WIDGET(it->data))) found = GTK_WINDOW(it->data);
  }
  // Frees only the list; the windows in it belong to GTK.
  g_list_free(windows);
  return found;
}

// ---- dialog ----

struct ChooserCall {
  // Keeps the responder alive after the request is gone, since the answer comes only when the user
  // closes the dialog.
  std::shared_ptr<Responder> responder;
  bool multiple;
};

json chosen_paths(GtkFileChooser* chooser) {
  json paths = json::array();
  GSList* files = gtk_file_chooser_get_filenames(chooser);
  for (GSList* it = files; it != nullptr; it = it->next) {
    paths.push_back(static_cast<const char*>(it->data));
  }
  // The caller owns both the list and its strings; each string was copied into the JSON before.
  g_slist_free_full(files, g_free);
  return paths;
}

void on_chooser_response(GtkDialog* dialog, gint response, gpointer data) {
  // Takes back the object allocated in open_chooser, so it is freed on return. The handler must
  // therefore run only once per dialog, which it destroys at the end.
  std::unique_ptr<ChooserCall> call(static_cast<ChooserCall*>(data));
  // Cancelling or closing the dialog answers null. For one chosen file "/a/b" the answer is
  // ["/a/b"] when multiple is set and "/a/b" otherwise.
  json result = nullptr;
  if (response == GTK_RESPONSE_ACCEPT) {
    json paths = chosen_paths(GTK_FILE_CHOOSER(dialog));
    if (!paths.empty()) result = call->multiple ? paths : paths.front();
  }
  answer(*call->responder, result);
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

// The chooser's own size comes from the font and the size it had when last closed, and may
// be taller than a small screen, with its path bar off the top edge: once it is shown it
// is kept within the work area of its monitor and centred there.
void fit_on_screen(GtkWidget* widget, gpointer) {
  GtkWindow* window = GTK_WINDOW(widget);
  GdkDisplay* display = gtk_widget_get_display(widget);
  GdkWindow* own = gtk_widget_get_window(widget);
  // Falls back from the window's own monitor to the primary one, which may not exist, and then to
  // the first.
  GdkMonitor* monitor = own ? gdk_display_get_monitor_at_window(display, own) : nullptr;
  if (monitor == nullptr) monitor = gdk_display_get_primary_monitor(display);
  if (monitor == nullptr) monitor = gdk_display_get_monitor(display, 0);
  if (monitor == nullptr) return;
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  int width = 0, height = 0;
  gtk_window_get_size(window, &width, &height);
  // Only shrinks, to nine tenths of the area. On a 1366 by 768 area a chooser of 1000 by 800
  // becomes 1000 by 691 and moves to 183, 38 from the area's corner.
  width = std::min(width, area.width * 9 / 10);
  height = std::min(height, area.height * 9 / 10);
  gtk_window_resize(window, width, height);
  gtk_window_move(window, area.x + (area.width - width) / 2, area.y + (area.height - height) / 2);
}

void open_chooser(const PluginRequest& request, bool save) {
  const json options = request.args.contains("options") ? request.args["options"] : json::object();
  const bool directory = flag(options, "directory");
  // A save names one target, so multiple is ignored for it; directory is likewise ignored below
  // when saving.
  const bool multiple = !save && flag(options, "multiple");
  const std::string title = text_or(options, "title", save ? "Save" : "Open");
  const GtkFileChooserAction action = save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                      : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                  : GTK_FILE_CHOOSER_ACTION_OPEN;
  const bool folder = action == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
  GtkWidget* dialog = gtk_file_chooser_dialog_new(title.c_str(), active_window(), action, "_Cancel",
                                                  GTK_RESPONSE_CANCEL,
                                                  save     ? "_Save"
                                                  : folder ? "_Select"
                                                           : "_Open",
                                                  GTK_RESPONSE_ACCEPT, nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), multiple);
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), TRUE);
  // Opened on a folder, never on the recently used files: there a path typed into the
  // location bar (Ctrl+L) and confirmed with Enter chooses nothing.
  std::string start = text_or(options, "defaultPath", "");
  if (start.empty()) start = g_get_home_dir();
  gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), start.c_str());
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  auto* call = new ChooserCall{request.responder, multiple};
  g_signal_connect(dialog, "response", G_CALLBACK(on_chooser_response), call);
  // Must be connected before gtk_widget_show, which maps the dialog; a later handler would miss
  // the signal.
  g_signal_connect(dialog, "map", G_CALLBACK(fit_on_screen), nullptr);
  gtk_widget_show(dialog);
}

void on_message_response(GtkDialog* dialog, gint response, gpointer data) {
  // Frees the heap-allocated shared pointer that show_message attached, once the answer is sent.
  std::unique_ptr<std::shared_ptr<Responder>> responder(
      static_cast<std::shared_ptr<Responder>*>(data));
  // Closing the window by other means gives a different response and so counts as no.
  const bool yes = response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES;
  // A plain message answers "Ok" however it was closed; only "ask" and "confirm" report a boolean.
  answer(**responder,
         g_object_get_data(G_OBJECT(dialog), "zelvo-message") ? json("Ok") : json(yes));
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

void show_message(const PluginRequest& request) {
  const std::string& c = request.command;
  const std::string message = text_or(request.args, "message", "");
  const std::string title = text_or(request.args, "title", "");
  const GtkButtonsType buttons = c == "message" ? GTK_BUTTONS_OK
                                 : c == "ask"   ? GTK_BUTTONS_YES_NO
                                                : GTK_BUTTONS_OK_CANCEL;
  // The text goes in through "%s" because the argument is a printf format: a message such as "50%
  // done" would otherwise be misread.
  GtkWidget* dialog = gtk_message_dialog_new(active_window(), GTK_DIALOG_MODAL, GTK_MESSAGE_INFO,
                                             buttons, "%s", message.c_str());
  if (!title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  if (c == "message") g_object_set_data(G_OBJECT(dialog), "zelvo-message", GINT_TO_POINTER(1));
  g_signal_connect(dialog, "response", G_CALLBACK(on_message_response),
                   new std::shared_ptr<Responder>(request.responder));
  gtk_widget_show_all(dialog);
}

class DialogPlugin final : public Plugin {
 public:
  explicit DialogPlugin(std::optional<std::string> test_path) : test_path_(std::move(test_path)) {}

  void call(PluginRequest request) override {
    const std::string& c = request.command;
    const bool chooser = c == "open" || c == "save";
    // Unknown commands are refused before the test switch is looked at, so both modes report the
    // same error.
    if (!chooser && c != "message" && c != "ask" && c != "confirm") {
      return answer(*request.responder,
                    base::invalid_input(fmt::format("the dialog plugin has no command {}", c)));
    }
    if (test_path_) return answer_for_test(request);
    chooser ? open_chooser(request, c == "save") : show_message(request);
  }

 private:
  void answer_for_test(const PluginRequest& request) {
    const std::string& c = request.command;
    base::log_info(kTarget, "dialog {} answered by the test switch", c);
    if (c == "message") return answer(*request.responder, json("Ok"));
    if (c == "ask" || c == "confirm") return answer(*request.responder, json(true));
    const json options =
        request.args.contains("options") ? request.args["options"] : json::object();
    if (c == "open" && flag(options, "multiple")) {
      return answer(*request.responder, json::array({*test_path_}));
    }
    answer(*request.responder, json(*test_path_));
  }

  const std::optional<std::string> test_path_;
};

// ---- opener and shell ----

// Launches through the desktop's handlers, or records the launch for tests.
class Launcher {
 public:
  Launcher() : record_(env("ZELVO_TEST_OPENER_LOG")) {}

  // uri is what gets opened; shown is the readable form used in the record and in the error.
  base::Result<json> launch(std::string_view command, const std::string& uri,
                            std::string_view shown) {
    if (record_) {
      // Keeps lines from parallel launches through this object apart; the file is opened anew for
      // each one and appended to.
      std::lock_guard lock(mu_);
      std::ofstream out(*record_, std::ios::app);
      out << command << ' ' << shown << '\n';
      if (!out) return base::io_error("cannot record the launch in " + *record_);
      return json(nullptr);
    }
    // GLib fills this in only on failure; it has to be null beforehand and freed afterwards, once
    // its message has been copied.
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
      std::string text = error ? error->message : "unknown error";
      if (error) g_error_free(error);
      return base::io_error(fmt::format("cannot open {}: {}", shown, text));
    }
    return json(nullptr);
  }

 private:
  const std::optional<std::string> record_;
  std::mutex mu_;
};

// Needs an absolute path, which path_argument ensures; gives an empty text when GLib cannot
// convert it.
std::string file_uri(const std::string& path) {
  char* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  std::string out = uri ? uri : "";
  g_free(uri);
  return out;
}

// The result has its links followed, so the opener works on a link's target, and a relative path
// is refused.
base::Result<std::string> path_argument(const json& args) {
  auto it = args.find("path");
  if (it == args.end() || !it->is_string()) return base::invalid_input("path must be a text");
  QUARN_ASSIGN_OR_RETURN(auto resolved, resolve_path(it->get<std::string>()));
  return resolved.string();
}

base::Result<json> opener_call(Launcher& launcher, const PluginRequest& request) {
  const std::string& c = request.command;
  if (c == "open_url") {
    auto url = request.args.find("url");
    if (url == request.args.end() || !url->is_string())
      return base::invalid_input("url must be a text");
    // The rewritten URL is launched, not the page's text, so what was checked is what gets opened.
    QUARN_ASSIGN_OR_RETURN(auto admitted, admit_opener_url(url->get<std::string>()));
    return launcher.launch(c, admitted, admitted);
  }
  if (c == "open_path") {
    QUARN_ASSIGN_OR_RETURN(auto path, path_argument(request.args));
    return launcher.launch(c, file_uri(path), path);
  }
  if (c == "reveal_item_in_dir") {
    // A copy, because the request is const. The first entry of a non-empty "paths" replaces "path"
    // and the rest are ignored: ["/a/x", "/b/y"] opens "/a".
    json args = request.args;
    if (auto paths = args.find("paths");
        paths != args.end() && paths->is_array() && !paths->empty()) {
      args["path"] = paths->front();
    }
    QUARN_ASSIGN_OR_RETURN(auto path, path_argument(args));
    // The file manager's own "show this item" needs a session bus; the folder that
    // holds the item is the portable answer.
    const std::string folder = std::filesystem::path(path).parent_path().string();
    // Opens the folder but passes the item as the shown text, so the record and errors name the
    // item itself.
    return launcher.launch(c, file_uri(folder), path);
  }
  return base::invalid_input(fmt::format("the opener plugin has no command {}", c));
}

}  // namespace

std::shared_ptr<Plugin> make_dialog_plugin() {
  return std::make_shared<DialogPlugin>(env("ZELVO_TEST_DIALOG_PATH"));
}

std::shared_ptr<Plugin> make_opener_plugin() {
  auto launcher = std::make_shared<Launcher>();
  return std::make_shared<FunctionPlugin>(
      [launcher](const PluginRequest& request) { return opener_call(*launcher, request); });
}

std::shared_ptr<Plugin> make_shell_plugin() {
  auto launcher = std::make_shared<Launcher>();
  return std::make_shared<FunctionPlugin>(
      [launcher](const PluginRequest& request) -> base::Result<json> {
        if (request.command != "open") {
          return base::invalid_input(
              fmt::format("the shell plugin has no command {}", request.command));
        }
        auto path = request.args.find("path");
        if (path == request.args.end() || !path->is_string())
          return base::invalid_input("path must be a text");
        // Although called "path", the argument must be a URL that passes the same check as
        // open_url.
        QUARN_ASSIGN_OR_RETURN(auto admitted, admit_opener_url(path->get<std::string>()));
        return launcher->launch("shell_open", admitted, admitted);
      });
}

std::shared_ptr<Plugin> make_store_adapter(std::shared_ptr<StorePlugin> store) {
  return std::make_shared<FunctionPlugin>(
      [store](const PluginRequest& request) { return store->call(request.command, request.args); });
}

std::shared_ptr<Plugin> make_fs_adapter(std::shared_ptr<FsWatchPlugin> fs) {
  return std::make_shared<FunctionPlugin>([fs](const PluginRequest& request) -> base::Result<json> {
    // Stays empty except for "watch", the one command here that streams events; an error in
    // reading its channel returns before the plugin is called.
    WatchEventSink sink;
    if (request.command == "watch") {
      QUARN_ASSIGN_OR_RETURN(Channel channel, channel_argument(request, "onEvent"));
      sink = [channel = std::move(channel)](json event) { channel.send(event); };
    }
    return fs->call(request.command, request.args, sink);
  });
}

namespace {

class HttpAdapter final : public Plugin {
 public:
  HttpAdapter(std::shared_ptr<HttpPlugin> http, runtime::PoolHandle runtime)
      : http_(std::move(http)), runtime_(std::move(runtime)) {}

  void call(PluginRequest request) override {
    BodyChannel body;
    if (request.command == "fetch_read_body") {
      auto channel = channel_argument(request, "streamChannel");
      if (!channel) return answer(*request.responder, std::unexpected(channel.error()));
      body = [channel = *channel](std::string piece) {
        json bytes = json::array();
        // Through unsigned char a byte 0xFF becomes 255; where plain char is signed it would be
        // -1. Numbers are sent because a body need not be valid UTF-8 text.
        for (unsigned char c : piece) bytes.push_back(int(c));
        channel.send(bytes);
      };
    }
    // Sends and body reads wait on the network: never on the receiving thread.
    (void)runtime_.spawn_blocking(
        [http = http_, request = std::move(request), body = std::move(body)] {
          // Runs on a pool thread, perhaps after call() has returned, so the task owns the
          // request, the body function and a share of the plugin.
          answer(*request.responder, http->call(request.command, request.args, body));
        });
  }

 private:
  std::shared_ptr<HttpPlugin> http_;
  runtime::PoolHandle runtime_;
};

}  // namespace

std::shared_ptr<Plugin> make_http_adapter(std::shared_ptr<HttpPlugin> http,
                                          runtime::PoolHandle runtime) {
  return std::make_shared<HttpAdapter>(std::move(http), std::move(runtime));
}

}  // namespace shell
