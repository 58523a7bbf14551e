// The desktop program for real: zelvo-app under a private Xvfb display, against the
// local double of the vectorising service, driven by a page script (the shell's test
// switch) and by xdotool. Everything runs on this machine: the display listens on no
// TCP port, the double on 127.0.0.1, and the opener only records what it would open.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vips/vips.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/shell/app_id.h"

namespace zelvo_client {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A 2 × 2 PNG.
constexpr std::string_view kPng(
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x02\x00\x00"
    "\x00\x02\x08\x02\x00\x00\x00\xfd\xd4\x9a\x73\x00\x00\x00\x10\x49\x44\x41\x54\x78\x9c\x63"
    "\xf8\xcf\x00\x04\xff\x19\x20\x14\x00\x1b\xf2\x03\xfd\xd6\x96\xf2\x2b\x00\x00\x00\x00\x49"
    "\x45\x4e\x44\xae\x42\x60\x82",
    73);

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_text(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A child process with its standard output (and error) in files, or on a pipe.
struct Child {
  pid_t pid = -1;
  int out_pipe = -1;

  // The exit status once it has exited, waiting at most `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (pid > 0) {
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (std::chrono::steady_clock::now() > until) return std::nullopt;
      std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
  }
  void stop() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      if (!wait_exit(5s)) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
      pid = -1;
    }
    if (out_pipe >= 0) close(out_pipe);
    out_pipe = -1;
  }
};

// `fd3` (when not -1) becomes the child's descriptor 3; with `pipe_out` the child's
// standard output is a pipe kept in `Child::out_pipe`, else the file `out`.
Child spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            const fs::path& cwd, const fs::path& out, bool pipe_out = false, int fd3 = -1) {
  int pipe_fds[2] = {-1, -1};
  if (pipe_out && pipe(pipe_fds) != 0) return {};
  std::vector<char*> args, envp;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(cwd.c_str()) != 0) _exit(126);
    const int log = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (pipe_out) {
      dup2(pipe_fds[1], 1);
      close(pipe_fds[0]);
    } else {
      dup2(log, 1);
    }
    dup2(log, 2);
    if (fd3 >= 0) dup2(fd3, 3);
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  Child child{pid, -1};
  if (pipe_out) {
    close(pipe_fds[1]);
    child.out_pipe = pipe_fds[0];
  }
  return child;
}

// One line from a descriptor (blocking).
std::string read_line(int fd) {
  std::string line;
  char c;
  while (read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

std::string find_program(const char* name) {
  for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
    fs::path p = fs::path(dir) / name;
    if (access(p.c_str(), X_OK) == 0) return p.string();
  }
  return {};
}

// The page script: a log line per outcome ("probe: …" on the program's output), where
// the menu "App" and its item "Close" are, and the resize events of the window. Pages
// without a title bar of their own get one with the drag-area marker and a Close button.
std::string probe_script(const fs::path& thumbnail, const fs::path& picture) {
  std::string script = R"JS((async () => {
  const Z = window.__ZELVO__;
  const log = (m) => Z.invoke("plugin:log|log", { level: 3, message: "probe: " + m });
  // The page's own title bar when the embedded pages have one, else a bar of the probe's.
  const label = (text) => {
    for (const el of document.querySelectorAll("body *")) {
      if (el.childElementCount !== 0 || el.textContent.trim() !== text) continue;
      const r = el.getBoundingClientRect();
      if (r.width > 0) return Math.round(r.x + r.width / 2) + " " + Math.round(r.y + r.height / 2);
    }
    return null;
  };
  if (!document.querySelector("[data-zelvo-drag-region]")) {
    const bar = document.createElement("div");
    bar.setAttribute("data-zelvo-drag-region", "");
    bar.style.cssText = "position:fixed;left:0;top:0;width:100%;height:40px;background:#234;z-index:10";
    const close = document.createElement("button");
    close.textContent = "Close";
    close.style.cssText = "position:absolute;right:0;top:0;width:46px;height:40px";
    close.onclick = () => Z.invoke("plugin:window|close", { label: "main" });
    bar.appendChild(close);
    document.body.appendChild(bar);
    document.body.style.paddingTop = "44px";
  }
  // The menu "App" and, once it is open, its item "Close" (page coordinates).
  log("menu App at " + label("App"));
  let closeShown = false;
  new MutationObserver(() => {
    const at = label("Close");
    if (at && !closeShown && label("App")) {
      closeShown = true;
      log("menu Close at " + at);
    }
  }).observe(document.body, { subtree: true, childList: true });
  // The page's own channel sink, if it has one, keeps its channels; this one is far above.
  const ours = 1000000;
  const theirs = window.__zelvo_channel;
  window.__zelvo_channel = async (id, m) => {
    if (id !== ours) return theirs && theirs(id, m);
    const max = await Z.invoke("plugin:window|is_maximized", {});
    log("resize " + m.payload.width + "x" + m.payload.height + " maximized " + max);
  };
  await Z.invoke("plugin:event|listen",
      { event: "zelvo://resize", target: { kind: "Window", label: "main" }, handler: "__CHANNEL__:" + ours });
  // The probe's pictures stay out of the page's layout: a document taller than the window
  // scrolls, and the web view then turns a press and release on a button into no click.
  const box = document.createElement("div");
  box.style.cssText = "position:fixed;left:0;top:0;width:0;height:0;overflow:hidden";
  document.body.appendChild(box);
  const show = (name, path) => new Promise((done) => {
    const img = new Image();
    img.onload = () => done(name + " loaded " + img.naturalWidth + "x" + img.naturalHeight);
    img.onerror = () => done(name + " refused");
    img.src = Z.convert_file_src(path);
    box.appendChild(img);
  });
  log(await show("thumbnail", %THUMB%));
  log(await show("picture", %PICTURE%));
  const attempt = async (name, call) => {
    try { log(name + " ok " + JSON.stringify(await call())); }
    catch (e) { log(name + " failed " + e); }
  };
  await attempt("show_all", () => Z.invoke("show_all", {}));
  await attempt("search", () => Z.invoke("search", { model: { keyword: "red car", top: 3 } }));
  await attempt("os_type", () => Z.invoke("plugin:os|os_type", {}));
  await attempt("version", () => Z.invoke("plugin:os|version", {}));
  await attempt("dialog", () => Z.invoke("plugin:dialog|open",
      { options: { title: "Select directory", multiple: false, directory: true } }));
  await attempt("confirm", () => window.confirm("sure?"));
  await attempt("open_path", () => Z.invoke("plugin:opener|open_path", { path: %PICTURE% }));
  await attempt("open_ftp", () => Z.invoke("plugin:opener|open_url", { url: "ftp://127.0.0.1/x" }));
  const link = document.createElement("a");
  link.href = "https://example.test/notes";
  link.target = "_blank";
  document.body.appendChild(link);
  link.click();
  log("page " + location.pathname + " " + document.title);
  log("theme " + localStorage.getItem("theme"));
  localStorage.setItem("theme", "dark");
  log("ready");
})();
)JS";
  auto put = [&](std::string_view marker, const fs::path& path) {
    script.replace(script.find(marker), marker.size(), "\"" + path.string() + "\"");
  };
  put("%THUMB%", thumbnail);
  put("%PICTURE%", picture);
  put("%PICTURE%", picture);
  return script;
}

struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Geometry&) const = default;
};

class DesktopRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (find_program("Xvfb").empty() || find_program("xdotool").empty()) return;
    std::string pattern = (fs::temp_directory_path() / "zelvo-desktop-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return;
    top_ = new fs::path(pattern);
    int fds[2];
    if (pipe(fds) != 0) return;
    // -displayfd: the server takes a free display number and writes it when it is ready.
    xvfb_ = spawn({find_program("Xvfb"), "-displayfd", "3", "-screen", "0", "1280x800x24",
                   "-nolisten", "tcp", "-noreset"},
                  {}, *top_, *top_ / "xvfb.log", false, fds[1]);
    close(fds[1]);
    const std::string number = read_line(fds[0]);
    close(fds[0]);
    if (number.empty()) return;
    display_ = new std::string(":" + number);
    double_ = spawn({ZELVO_SERVICE_DOUBLE, "--port", "0", "--key", "test-key=test-token"}, {},
                    *top_, *top_ / "double.log", true);
    base_url_ = new std::string(read_line(double_.out_pipe));
  }
  static void TearDownTestSuite() {
    double_.stop();
    xvfb_.stop();
    if (top_) {
      std::error_code ec;
      fs::remove_all(*top_, ec);
    }
  }

  void SetUp() override {
    if (display_ == nullptr || base_url_ == nullptr || base_url_->empty()) {
      GTEST_SKIP() << "needs Xvfb, xdotool and the service double";
    }
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    dir_ = *top_ / name;
    home_ = dir_ / "home";
    thumbnail_ = home_ / ".zelvo" / "thumbnails" / "ab12" / "one thumb.png";
    picture_ = home_ / "pictures" / "one.png";
    write_text(thumbnail_, kPng);
    write_text(picture_, kPng);
    write_text(home_ / ".local" / "share" / std::string(shell::kApplicationId) / "Auth.json",
               R"({"apikey":"test-token"})");
    // The first-run guide is done: its redirect would otherwise race the probe, which
    // reads the page it was started on.
    write_text(home_ / ".local" / "share" / std::string(shell::kApplicationId) / "Guide.json",
               R"({"current":"finished"})");
    write_text(dir_ / "probe.js", probe_script(thumbnail_, picture_));
    fs::create_directories(dir_ / "work");
    fs::create_directories(dir_ / "run");
    fs::permissions(dir_ / "run", fs::perms::owner_all);
    fs::create_directories(ZELVO_ARTIFACTS);
    snapshot_ = fs::path(ZELVO_ARTIFACTS) / ("desktop-" + name + ".png");
    fs::remove(snapshot_);
    start_app();
  }

  void start_app() { app_ = spawn_app(dir_ / "app.log"); }
  Child spawn_app(const fs::path& log) const {
    // Gone before the start, so that no line of an earlier run is read as this one's.
    fs::remove(log);
    std::vector<std::string> env = {"DISPLAY=" + *display_, "HOME=" + home_.string(),
                                    "XDG_RUNTIME_DIR=" + (dir_ / "run").string(),
                                    "PATH=/usr/bin:/bin", "ZELVO_SERVICE_URL=" + *base_url_,
                                    "NO_AT_BRIDGE=1", "GTK_A11Y=none", "LOG_LEVEL=debug",
                                    "ZELVO_TEST_SCRIPT=" + (dir_ / "probe.js").string(),
                                    "ZELVO_TEST_SNAPSHOT=" + snapshot_.string(),
                                    "ZELVO_TEST_OPENER_LOG=" + (dir_ / "opened.txt").string(),
                                    // No session bus: the chooser's settings stay in memory, so
                                    // every start opens it at the chooser's own size.
                                    "GSETTINGS_BACKEND=memory"};
    if (!real_dialogs_) env.push_back("ZELVO_TEST_DIALOG_PATH=" + (home_ / "pictures").string());
    return spawn({ZELVO_APP}, env, dir_ / "work", log);
  }
  void TearDown() override { app_.stop(); }

  std::string output() const { return read_text(dir_ / "app.log"); }

  // Waits (at most a generous while) until the program's output holds `text`.
  bool wait_output(std::string_view text) const {
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < until) {
      if (output().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  // The point "x y" logged after `prefix`, if the line says one.
  std::optional<std::pair<int, int>> logged_point(std::string_view prefix) const {
    const std::string out = output();
    const size_t at = out.find(prefix);
    if (at == std::string::npos) return std::nullopt;
    int x = 0, y = 0;
    if (std::sscanf(out.c_str() + at + prefix.size(), "%d %d", &x, &y) != 2) return std::nullopt;
    return std::pair{x, y};
  }

  std::string xdotool(const std::string& arguments) const {
    const std::string command = "DISPLAY=" + *display_ + " xdotool " + arguments + " 2>/dev/null";
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
      char buffer[256];
      while (fgets(buffer, sizeof buffer, pipe)) out += buffer;
      pclose(pipe);
    }
    return out;
  }

  // The visible top-level window titled exactly `title`, or "".
  std::string visible_window(const std::string& title) const {
    std::string id = xdotool("search --onlyvisible --name '^" + title + "$'");
    return id.substr(0, id.find('\n'));
  }

  std::string window_id() const {
    std::string id = xdotool("search --onlyvisible --name '^zelvo-app$'");
    return id.substr(0, id.find('\n'));
  }

  Geometry geometry(const std::string& window) const {
    std::map<std::string, int> values;
    std::istringstream lines(xdotool("getwindowgeometry --shell " + window));
    for (std::string line; std::getline(lines, line);) {
      const size_t eq = line.find('=');
      if (eq != std::string::npos) values[line.substr(0, eq)] = std::atoi(line.c_str() + eq + 1);
    }
    return {values["X"], values["Y"], values["WIDTH"], values["HEIGHT"]};
  }

  // Waits until the window's geometry is `expected`; the last one seen otherwise.
  Geometry wait_geometry(const std::string& window, const Geometry& expected,
                         std::chrono::seconds within = 20s) const {
    Geometry seen;
    const auto until = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < until) {
      seen = geometry(window);
      if (seen == expected) break;
      std::this_thread::sleep_for(100ms);
    }
    return seen;
  }

  // Clicks the close button at the bar's right end until the program ends: right after a
  // resize the page may not have laid itself out to the new width yet.
  std::optional<int> close_by_button(const std::string& window) {
    for (int attempt = 0; attempt < 10; ++attempt) {
      const Geometry g = geometry(window);
      xdotool(fmt_move(g.x + g.width - 20, g.y + 20) + " click 1");
      if (auto status = app_.wait_exit(3s)) return status;
    }
    return std::nullopt;
  }

  static std::string fmt_move(int x, int y) {
    return "mousemove --sync " + std::to_string(x) + " " + std::to_string(y);
  }

  static inline fs::path* top_ = nullptr;
  static inline std::string* display_ = nullptr;
  static inline std::string* base_url_ = nullptr;
  static inline Child xvfb_, double_;

  fs::path dir_, home_, thumbnail_, picture_, snapshot_;
  Child app_;
  bool real_dialogs_ = false;
};

TEST_F(DesktopRun, ShowsTheSearchPageAndAnswersIt) {
  ASSERT_TRUE(wait_output("probe: ready")) << output();
  const std::string out = output();
  EXPECT_NE(out.find("probe: thumbnail loaded 2x2"), std::string::npos) << out;
  EXPECT_NE(out.find("probe: picture refused"), std::string::npos) << out;
  EXPECT_NE(out.find("probe: show_all ok []"), std::string::npos) << out;
  EXPECT_NE(out.find("probe: search ok []"), std::string::npos) << out;
  EXPECT_NE(out.find("probe: os_type ok \"linux\""), std::string::npos) << out;
  EXPECT_NE(out.find("probe: version failed plugin:os|version not allowed on window main"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("probe: dialog ok \"" + (home_ / "pictures").string() + "\""),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("probe: confirm ok true"), std::string::npos) << out;
  EXPECT_NE(out.find("probe: open_path ok null"), std::string::npos) << out;
  EXPECT_NE(out.find("probe: open_ftp failed not allowed to open url ftp://127.0.0.1/x"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("probe: page /index.html"), std::string::npos) << out;
  EXPECT_EQ(read_text(dir_ / "opened.txt"),
            "open_path " + picture_.string() + "\nopen_url https://example.test/notes\n");

  // The picture of the window, kept beside the build as the test's artifact.
  ASSERT_TRUE(wait_output("snapshot written to")) << output();
  static const bool vips_ready = VIPS_INIT("desktop_test") == 0;
  ASSERT_TRUE(vips_ready);
  VipsImage* shot = vips_image_new_from_file(snapshot_.c_str(), nullptr);
  ASSERT_NE(shot, nullptr) << snapshot_;
  double deviation = 0;
  ASSERT_EQ(vips_deviate(shot, &deviation, nullptr), 0);
  EXPECT_EQ(vips_image_get_width(shot), 800);
  EXPECT_EQ(vips_image_get_height(shot), 600);
  EXPECT_GT(deviation, 1.0) << "a blank window";
  g_object_unref(shot);

  EXPECT_NE(out.find("probe: theme null"), std::string::npos) << out;

  // The menu's Close item ends the program; pages without the menu (the placeholder
  // export) get the probe's Close button.
  const std::string window = window_id();
  ASSERT_FALSE(window.empty());
  const Geometry g = geometry(window);
  if (auto app_menu = logged_point("probe: menu App at ")) {
    xdotool(fmt_move(g.x + app_menu->first, g.y + app_menu->second) + " click 1");
    ASSERT_TRUE(wait_output("probe: menu Close at ")) << output();
    auto item = logged_point("probe: menu Close at ");
    ASSERT_TRUE(item);
    xdotool(fmt_move(g.x + item->first, g.y + item->second) + " click 1");
    EXPECT_EQ(app_.wait_exit(30s), std::optional<int>(0)) << output();
  } else {
    EXPECT_EQ(close_by_button(window), std::optional<int>(0)) << output();
  }

  // The web view's local storage (the page's theme) survives a restart.
  start_app();
  ASSERT_TRUE(wait_output("probe: ready")) << output();
  EXPECT_NE(output().find("probe: theme dark"), std::string::npos) << output();
}

// Two programs on one profile would both index a new picture: the second start says so,
// brings the first one's window back to the front (here: mapped again after it was
// unmapped, as a minimised window is) and ends, and the first goes on.
TEST_F(DesktopRun, ASecondStartOnTheSameProfileShowsTheFirstWindowAndEnds) {
  ASSERT_TRUE(wait_output("probe: ready")) << output();
  const std::string window = window_id();
  ASSERT_FALSE(window.empty());
  xdotool("windowunmap --sync " + window);
  ASSERT_EQ(visible_window("zelvo-app"), "");
  Child second = spawn_app(dir_ / "second.log");
  const std::optional<int> status = second.wait_exit(30s);
  if (!status) second.stop();
  EXPECT_EQ(status, std::optional<int>(1));
  const std::string said = read_text(dir_ / "second.log");
  EXPECT_NE(said.find("Zelvo is already running with the profile " + (home_ / ".zelvo").string() +
                      " (process " + std::to_string(app_.pid) +
                      "). Use its window, or close it before starting Zelvo again."),
            std::string::npos)
      << said;
  EXPECT_EQ(said.find("probe:"), std::string::npos) << said;
  EXPECT_TRUE(wait_output("window shown at the request of a second start")) << output();
  std::string shown;
  for (int i = 0; i < 100 && shown.empty(); ++i) {
    shown = visible_window("zelvo-app");
    if (shown.empty()) std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(shown, window);
  EXPECT_FALSE(app_.wait_exit(1s).has_value()) << output();
  // Once the first has ended, a start takes the profile.
  app_.stop();
  start_app();
  EXPECT_TRUE(wait_output("probe: ready")) << output();
}

TEST_F(DesktopRun, TheBarDragsTheWindowAndADoubleClickMaximisesIt) {
  ASSERT_TRUE(wait_output("probe: ready")) << output();
  const std::string window = window_id();
  ASSERT_FALSE(window.empty());
  const Geometry start = geometry(window);
  ASSERT_EQ(start.width, 800);

  // Press on the bar's own surface, move with the button held, release.
  xdotool(fmt_move(start.x + 450, start.y + 20) + " sleep 0.3 mousedown 1 sleep 0.5 " +
          fmt_move(start.x + 500, start.y + 50) + " sleep 0.3 " +
          fmt_move(start.x + 550, start.y + 80) + " sleep 0.3 mouseup 1");
  const Geometry moved = wait_geometry(window, {start.x + 100, start.y + 60, 800, 600});
  EXPECT_EQ(moved, (Geometry{start.x + 100, start.y + 60, 800, 600}));

  // On a loaded machine the window manager may still hold the move that the first press
  // began when the second comes, and the page then sees two single presses, as a person
  // would find who then double-clicks again.
  const Geometry full{0, 0, 1280, 800};
  Geometry seen;
  for (int attempt = 0; attempt < 3 && seen != full; ++attempt) {
    xdotool(fmt_move(moved.x + 450, moved.y + 20) + " sleep 0.3 click --repeat 2 --delay 100 1");
    seen = wait_geometry(window, full, 10s);
  }
  EXPECT_EQ(seen, full);
  EXPECT_TRUE(wait_output("probe: resize 1280x800 maximized true")) << output();
}

// The library follows its folder: pictures added and removed while the program was closed
// are found at the next start, and pictures moved into or out of the watched folder while
// it runs gain or lose their rows. The page script lists the library every half second.
TEST_F(DesktopRun, TheLibraryFollowsItsFolderAcrossARestartAndMoves) {
  app_.stop();
  const fs::path pictures = home_ / "pictures", elsewhere = home_ / "elsewhere";
  write_text(home_ / ".local" / "share" / std::string(shell::kApplicationId) / "ImgDirStore.json",
             R"({")" + pictures.string() + R"(":{"name":"pictures","root":")" + pictures.string() +
                 R"(","enableRename":false,"createTime":"2026-01-01T00:00:00.000Z"}})");
  write_text(dir_ / "probe.js", R"JS((async () => {
  const Z = window.__ZELVO__;
  let last = null;
  for (;;) {
    try {
      const rows = await Z.invoke("show_all", {});
      const names = rows.filter((r) => r.idxed).map((r) => r.name).sort().join(",");
      if (names !== last) {
        last = names;
        await Z.invoke("plugin:log|log", { level: 3, message: "library: [" + names + "]" });
      }
    } catch (e) {}
    await new Promise((r) => setTimeout(r, 500));
  }
})();
)JS");
  write_text(pictures / "two.png", kPng);
  start_app();
  EXPECT_TRUE(wait_output("library: [one.png,two.png]")) << output();

  // Closed: one picture deleted, one added.
  app_.stop();
  fs::remove(pictures / "two.png");
  write_text(pictures / "three.png", kPng);
  start_app();
  EXPECT_TRUE(wait_output("library: [one.png,three.png]")) << output();

  // Running: one moved in from outside the folder, one moved out.
  write_text(elsewhere / "four.png", kPng);
  fs::rename(elsewhere / "four.png", pictures / "four.png");
  EXPECT_TRUE(wait_output("library: [four.png,one.png,three.png]")) << output();
  fs::rename(pictures / "one.png", elsewhere / "one.png");
  EXPECT_TRUE(wait_output("library: [four.png,three.png]")) << output();
}

// On a bare X server the shell maximises by itself; the bar's close button still ends the
// program.
TEST_F(DesktopRun, AMaximisedWindowClosesByItsButton) {
  ASSERT_TRUE(wait_output("probe: ready")) << output();
  const std::string window = window_id();
  ASSERT_FALSE(window.empty());
  const Geometry start = geometry(window);
  xdotool(fmt_move(start.x + 450, start.y + 20) + " sleep 0.3 click --repeat 2 --delay 100 1");
  EXPECT_EQ(wait_geometry(window, {0, 0, 1280, 800}), (Geometry{0, 0, 1280, 800}));
  EXPECT_EQ(close_by_button(window), std::optional<int>(0)) << output();
}

// The real folder picker on a 1280 x 800 screen: it opens within the screen, and a path
// typed into its location bar (Ctrl+L) and confirmed with Enter is the chosen folder.
TEST_F(DesktopRun, TheFolderPickerFitsTheScreenAndTakesATypedPath) {
  app_.stop();
  const fs::path chosen = home_ / "pictures" / "trip 2024";
  fs::create_directories(chosen);
  write_text(dir_ / "probe.js", R"JS((async () => {
  const Z = window.__ZELVO__;
  const log = (m) => Z.invoke("plugin:log|log", { level: 3, message: "probe: " + m });
  try {
    const chosen = await Z.invoke("plugin:dialog|open",
        { options: { title: "Select directory", multiple: false, directory: true } });
    log("dialog ok " + JSON.stringify(chosen));
  } catch (e) {
    log("dialog failed " + e);
  }
})();
)JS");
  real_dialogs_ = true;
  start_app();
  std::string dialog;
  for (int i = 0; i < 600 && dialog.empty(); ++i) {
    dialog = visible_window("Select directory");
    if (dialog.empty()) std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(dialog.empty()) << output();
  // Its size settles once it is shown.
  std::this_thread::sleep_for(1s);
  const Geometry g = geometry(dialog);
  EXPECT_GE(g.x, 0);
  EXPECT_GE(g.y, 0);
  EXPECT_LE(g.x + g.width, 1280) << g.width;
  EXPECT_LE(g.y + g.height, 800) << g.height;
  EXPECT_GT(g.height, 300);

  xdotool("windowfocus --sync " + dialog);
  xdotool("key --clearmodifiers ctrl+l");
  std::this_thread::sleep_for(500ms);
  xdotool("type --delay 20 '" + chosen.string() + "'");
  std::this_thread::sleep_for(500ms);
  xdotool("key Return");
  EXPECT_TRUE(wait_output("probe: dialog ok \"" + chosen.string() + "\"")) << output();
}

}  // namespace
}  // namespace zelvo_client
