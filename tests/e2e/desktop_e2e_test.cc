// The whole desktop program for real: zelvo-app under a private Xvfb display with a fresh
// HOME, its service base URL at the standalone service double, driven through WebKitGTK's
// WebDriver like a person would use it. A new user saves a key and adds a folder of
// pictures through the first-run guide, waits until the library lists them, finds a
// picture by its description, renames and deletes files on disk and sees the library
// follow, restarts the program and searches again, and adds one more picture that the
// restarted watcher picks up. Screenshots of the results are kept under the build folder.
// The key and the token the service gave for it are in none of the three log outputs.
//
// The test and everything it starts run in a network namespace of their own that holds
// only the loopback device, so nothing can reach beyond 127.0.0.1. Without the rights for
// that, or without Xvfb and WebKitWebDriver, the test is skipped.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <openssl/sha.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/cloud/emulator_testing.h"
#include "platform/shell/app_id.h"
#include "tests/e2e/child_process.h"
#include "tests/e2e/webdriver.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Generous bounds for a loaded machine; they only decide when waiting turns into failure.
constexpr auto kStartTimeout = 120s;
constexpr auto kStepTimeout = 60s;
constexpr auto kIndexTimeout = 180s;

// ---- the private network ------------------------------------------------------------

// Moves this process (and so all it starts) into a new network namespace with the
// loopback device up.
bool enter_private_network(std::string* why) {
  if (::unshare(CLONE_NEWNET) != 0) {
    *why = std::string("cannot make a network namespace: ") + std::strerror(errno);
    return false;
  }
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags |= IFF_UP | IFF_RUNNING;
  up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  if (fd >= 0) ::close(fd);
  if (!up) *why = std::string("cannot bring the loopback device up: ") + std::strerror(errno);
  return up;
}

// ---- pictures made here -------------------------------------------------------------

void put_u32(std::string& out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out += char((value >> shift) & 0xff);
}

void put_chunk(std::string& out, const char* type, const std::string& data) {
  put_u32(out, uint32_t(data.size()));
  std::string body = std::string(type, 4) + data;
  out += body;
  put_u32(out, uint32_t(::crc32(0, reinterpret_cast<const Bytef*>(body.data()), uInt(body.size()))));
}

// A small RGB PNG: a colour with a diagonal band, so that every picture's bytes differ.
// Narrower than the thumbnail width, so the thumbnail the program uploads is these bytes.
std::string make_png(int width, int height, uint8_t r, uint8_t g, uint8_t b) {
  std::string raw;
  for (int y = 0; y < height; ++y) {
    raw += char(0);  // no filter
    for (int x = 0; x < width; ++x) {
      const bool band = std::abs(x - y) < 4;
      raw += char(band ? 255 - r : r);
      raw += char(band ? 255 - g : g);
      raw += char(band ? 255 - b : b);
    }
  }
  uLongf size = compressBound(uLong(raw.size()));
  std::string packed(size, '\0');
  ::compress(reinterpret_cast<Bytef*>(packed.data()), &size,
             reinterpret_cast<const Bytef*>(raw.data()), uLong(raw.size()));
  packed.resize(size);
  std::string png = "\x89PNG\r\n\x1a\n";
  std::string header;
  put_u32(header, uint32_t(width));
  put_u32(header, uint32_t(height));
  header += std::string("\x08\x02\x00\x00\x00", 5);  // 8 bits, RGB, deflate, no interlace
  put_chunk(png, "IHDR", header);
  put_chunk(png, "IDAT", packed);
  put_chunk(png, "IEND", "");
  return png;
}

std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  ::SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : digest) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

struct Picture {
  std::string file;
  std::string label;
  std::string bytes;
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::string find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    const fs::path candidate = fs::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return "";
}

// "<prefix>0042.png".
std::string fmt_name(const std::string& prefix, int i) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "%04d", i);
  return prefix + digits + ".png";
}

// An XPath text literal for `text` (which holds no double quote).
std::string lit(const std::string& text) { return "\"" + text + "\""; }

// ---- the fixture --------------------------------------------------------------------

class Desktop : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!enter_private_network(&why)) GTEST_SKIP() << why;
    xvfb_program_ = find_program("Xvfb");
    driver_program_ = find_program("WebKitWebDriver");
    if (xvfb_program_.empty() || driver_program_.empty()) {
      GTEST_SKIP() << "needs Xvfb and WebKitWebDriver (packages xvfb and webkit2gtk-driver)";
    }
    std::string pattern = (fs::temp_directory_path() / "zelvo-e2e-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    home_ = root_ / "home";
    run_dir_ = root_ / "run";
    pictures_ = home_ / "Pictures" / "trip";
    fs::create_directories(pictures_);
    fs::create_directories(run_dir_);
    ::chmod(run_dir_.c_str(), 0700);
    artifacts_ = fs::path(ZELVO_E2E_ARTIFACTS);
    fs::create_directories(artifacts_);

    // Keys the test alone knows: they must show up in no log.
    const std::string nonce = fs::path(root_).filename().string().substr(10);
    key_ = "e2e-key-" + nonce + "-typed";
    token_ = "e2e-token-" + nonce + "-answered";

    pictures_made_ = {{"red.png", "red car", make_png(64, 48, 200, 30, 30)},
                      {"blue.png", "blue sea", make_png(64, 48, 30, 60, 200)},
                      {"green.png", "green forest", make_png(64, 48, 30, 160, 40)},
                      {"yellow.png", "yellow taxi", make_png(64, 48, 230, 210, 20)}};
    for (size_t i = 0; i < 3; ++i) write_file(pictures_ / pictures_made_[i].file, pictures_made_[i].bytes);

    start_service();
  }

  void TearDown() override {
    if (HasFailure() && wd_ && wd_->has_session()) {
      if (auto png = wd_->screenshot()) write_file(artifacts_ / "desktop-failure.png", *png);
    }
    // Where a stuck program stands, for the one who reads the failure.
    const std::string gdb = find_program("gdb");
    if (HasFailure() && app_pid_ > 0 && !gdb.empty()) {
      std::string error;
      auto dump = ChildProcess::start({.argv = {gdb, "-p", std::to_string(app_pid_), "-batch", "-ex",
                                                "thread apply all bt"},
                                       .env = {"PATH=/usr/bin:/bin"},
                                       .out = root_ / "program-threads.txt",
                                       .err = root_ / "program-threads.txt"},
                                      &error);
      if (dump) dump->wait(120s);
    }
    if (driver_) stop_driver();
    service_.reset();
    xvfb_.reset();
    if (root_.empty()) return;
    if (HasFailure()) {
      std::cerr << "kept for a look: " << root_ << "\n";
    } else {
      std::error_code ec;
      fs::remove_all(root_, ec);
    }
  }

  void start_display(int run) {
    std::string error;
    const fs::path log = root_ / ("xvfb-" + std::to_string(run) + ".log");
    xvfb_ = ChildProcess::start({.argv = {xvfb_program_, "-displayfd", "3", "-nolisten", "tcp",
                                          "-screen", "0", "1280x800x24"},
                                 .env = {"PATH=/usr/bin:/bin"},
                                 .err = log,
                                 .pipe_fd = 3},
                                &error);
    ASSERT_TRUE(xvfb_) << error;
    auto display = xvfb_->read_pipe_line(30s);
    ASSERT_TRUE(display) << "Xvfb gave no display: " << read_file(log);
    display_ = ":" + *display;
  }

  void start_service() {
    std::vector<std::string> argv = {ZELVO_SERVICE_DOUBLE, "--key", key_ + "=" + token_};
    for (const Picture& picture : pictures_made_) {
      argv.push_back("--label");
      argv.push_back(sha256_hex(picture.bytes) + "=" + picture.label);
    }
    std::string error;
    service_ = ChildProcess::start({.argv = argv,
                                    .env = {"PATH=/usr/bin:/bin"},
                                    .out = root_ / "service.out",
                                    .err = root_ / "service.err"},
                                   &error);
    ASSERT_TRUE(service_) << error;
    ASSERT_TRUE(until(30s, [&] { return read_file(root_ / "service.out").find('\n') != std::string::npos; }))
        << "the service double did not start: " << read_file(root_ / "service.err");
    const std::string out = read_file(root_ / "service.out");
    base_url_ = out.substr(0, out.find('\n'));
    ASSERT_TRUE(base_url_.starts_with("http://127.0.0.1:")) << base_url_;
  }

  // The program's environment, whole: nothing of the test's own leaks into it.
  std::vector<std::string> program_env() const {
    return {"PATH=/usr/local/bin:/usr/bin:/bin",
            "HOME=" + home_.string(),
            "DISPLAY=" + display_,
            "LANG=C.UTF-8",
            "XDG_RUNTIME_DIR=" + run_dir_.string(),
            // No session bus and no accessibility bus: nothing to wait for.
            "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (run_dir_ / "no-bus").string(),
            "NO_AT_BRIDGE=1",
            "GTK_A11Y=none",
            "WEBKIT_DISABLE_DMABUF_RENDERER=1",
            "LOG_LEVEL=debug",
            "ZELVO_SERVICE_URL=" + base_url_,
            "ZELVO_TEST_AUTOMATION=1",
            "ZELVO_TEST_DIALOG_PATH=" + pictures_.string(),
            "ZELVO_TEST_OPENER_LOG=" + (root_ / "opener.log").string()};
  }

  // Starts WebKitWebDriver, which starts the program for its session.
  void start_program(int run) {
    // A display of its own for each start: nothing of the last run's X clients is left.
    ASSERT_NO_FATAL_FAILURE(start_display(run));
    const int port = cloud::testing::free_port();
    out_log_ = root_ / ("program-" + std::to_string(run) + ".out");
    err_log_ = root_ / ("program-" + std::to_string(run) + ".err");
    std::string error;
    driver_ = ChildProcess::start({.argv = {driver_program_, "--port=" + std::to_string(port)},
                                   .env = program_env(),
                                   .cwd = root_,
                                   .out = out_log_,
                                   .err = err_log_},
                                  &error);
    ASSERT_TRUE(driver_) << error;
    wd_.emplace(port);
    // The driver listens shortly after it starts.
    Answer<void> session = std::unexpected("not tried");
    const auto deadline = Clock::now() + kStartTimeout;
    while (Clock::now() < deadline) {
      session = wd_->new_session(ZELVO_APP);
      if (session || session.error().find("Connection") == std::string::npos) break;
      std::this_thread::sleep_for(200ms);
    }
    ASSERT_TRUE(session) << session.error() << "\n" << logs_of_run();
    for (int pid : children_of(driver_->pid())) {
      std::error_code ec;
      if (fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "exe", ec).filename() == "zelvo-app") {
        app_pid_ = pid;
      }
    }
    ASSERT_GT(app_pid_, 0) << "the driver started no zelvo-app";
  }

  // Closes the window through the page's own menu, as a person would, and waits until the
  // program has ended by itself.
  void close_program() {
    click("//header//button[normalize-space()='App']");
    // The program may end before the driver has answered the click.
    const std::string close = element("//div[@role='menu']//button[normalize-space()='Close']");
    ASSERT_FALSE(close.empty());
    (void)wd_->click(close);
    const bool ended = until(kStepTimeout, [&] { return !fs::exists(fs::path("/proc") / std::to_string(app_pid_) / "exe"); });
    EXPECT_TRUE(ended) << "the program did not end after Close";
    (void)wd_->delete_session();
    stop_driver();
  }

  void stop_driver() {
    driver_->stop();
    driver_.reset();
    wd_.reset();
    app_pid_ = -1;
    xvfb_.reset();
  }

  std::string logs_of_run() const {
    return "program stdout:\n" + read_file(out_log_).substr(0, 20000) + "\nprogram stderr:\n" +
           read_file(err_log_).substr(0, 20000);
  }

  // Polls `done` until it holds or `timeout` passes.
  static bool until(std::chrono::milliseconds timeout, const std::function<bool()>& done) {
    const auto deadline = Clock::now() + timeout;
    while (true) {
      if (done()) return true;
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(150ms);
    }
  }

  // The element at `xpath` once it is there.
  std::string element(const std::string& xpath) {
    std::string found, last_error;
    until(kStepTimeout, [&] {
      auto answer = wd_->find(xpath);
      if (!answer) {
        last_error = answer.error();
        return false;
      }
      if (*answer) found = **answer;
      return !found.empty();
    });
    EXPECT_FALSE(found.empty()) << "no element at " << xpath << " " << last_error;
    return found;
  }

  // Clicks the element at `xpath`, finding it again when the page redrew it meanwhile.
  void click(const std::string& xpath) {
    std::string last_error;
    const bool clicked = until(kStepTimeout, [&] {
      auto found = wd_->find(xpath);
      if (!found || !*found) {
        last_error = found ? "not there" : found.error();
        return false;
      }
      auto done = wd_->click(**found);
      if (!done) last_error = done.error();
      return done.has_value();
    });
    ASSERT_TRUE(clicked) << "cannot click " << xpath << ": " << last_error;
  }

  // Types into the element at `xpath`, finding it again when the page redrew it meanwhile.
  void type(const std::string& xpath, const std::string& text) {
    std::string last_error;
    const bool typed = until(kStepTimeout, [&] {
      auto found = wd_->find(xpath);
      if (!found || !*found) {
        last_error = found ? "not there" : found.error();
        return false;
      }
      auto done = wd_->type(**found, text);
      if (!done) last_error = done.error();
      return done.has_value();
    });
    ASSERT_TRUE(typed) << "cannot type into " << xpath << ": " << last_error;
  }

  Json page(const std::string& script) {
    auto value = wd_->script(script);
    EXPECT_TRUE(value) << value.error();
    return value ? *value : Json();
  }

  std::string heading() {
    Json text = page("const h = document.querySelector('main h1'); return h ? h.textContent : null;");
    return text.is_string() ? text.get<std::string>() : "";
  }

  bool toast_shown(const std::string& description) {
    Json texts = page(
        "return [...document.querySelectorAll('[role=status]')].map(t => t.textContent);");
    if (!texts.is_array()) return false;
    for (const Json& text : texts) {
      if (text.is_string() && text.get<std::string>().find(description) != std::string::npos) return true;
    }
    return false;
  }

  // Clicks "Continue" until the guide shows `next_heading` (the step's own save may still
  // be on its way when the first click comes).
  void continue_to(const std::string& next_heading) {
    const bool reached = until(kStepTimeout, [&] {
      click("//main//button[normalize-space()='Continue']");
      return until(3s, [&] { return heading() == next_heading; });
    });
    ASSERT_TRUE(reached) << "the guide shows " << heading() << ", not " << next_heading;
  }

  struct Row {
    std::string name, description, badge, path;
    bool operator<(const Row& o) const { return name < o.name; }
  };

  // The library's rows, shown anew: the page loads them once each time it is shown.
  std::vector<Row> library_rows() {
    click("//header//button[normalize-space()='Directory']");
    until(kStepTimeout, [&] { return page("return document.querySelector('[data-page=imgdir]') !== null") == true; });
    click("//header//button[normalize-space()='Library']");
    until(kStepTimeout, [&] { return heading() == "Image Library"; });
    // The answer of show_all: wait for it briefly; an empty library stays "No Content".
    until(2s, [&] { return page("return document.querySelectorAll('main li').length") != 0; });
    Json rows = page(
        "return [...document.querySelectorAll('main li')].map(li => {"
        "  const p = li.querySelectorAll('p');"
        "  return [p[0].textContent, p[1].textContent, li.querySelector('span').textContent, li.title];"
        "});");
    std::vector<Row> out;
    for (const Json& row : rows) {
      out.push_back({row[0].get<std::string>(), row[1].get<std::string>(), row[2].get<std::string>(),
                     row[3].get<std::string>()});
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // Waits until the library lists exactly `names` (each indexed, with its path as tooltip).
  void expect_library(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    std::vector<Row> rows;
    const bool listed = until(kIndexTimeout, [&] {
      rows = library_rows();
      if (rows.size() != names.size()) return false;
      for (size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].name != names[i] || rows[i].badge != "indexed") return false;
      }
      return true;
    });
    std::string shown;
    for (const Row& row : rows) shown += row.name + " (" + row.badge + ") ";
    ASSERT_TRUE(listed) << "the library lists " << shown << "\n" << logs_of_run();
    for (const Row& row : rows) {
      EXPECT_EQ(row.path, (pictures_ / row.name).string());
      EXPECT_EQ(row.description, "a picture of " + label_of_name(row.name));
    }
  }

  std::string label_of_name(const std::string& name) const {
    for (const Picture& picture : pictures_made_) {
      if (picture.file == name) return picture.label;
    }
    if (name == "scarlet.png") return "red car";
    return "";
  }

  struct Card {
    std::string name, caption;
  };

  // Searches from the search page and waits for the cards.
  std::vector<Card> search(const std::string& keyword) {
    click("//header//button[normalize-space()='Search']");
    const std::string box = "//input[@placeholder='please input description...']";
    element(box);
    page("document.getElementById('keyword').select();");
    type(box, "\xEE\x80\x83");            // Backspace over the selection
    type(box, keyword + "\xEE\x80\x87");  // the text and Enter
    std::vector<Card> cards;
    // A search lost to a redraw is asked again by the caller.
    until(15s, [&] {
      Json shown = page(
          "if (document.body.textContent.includes('Searching...')) return null;"
          "return [...document.querySelectorAll('[data-testid=result-card]')].map(c => {"
          "  const p = c.querySelectorAll('p'); return [p[0].textContent, p[1].textContent]; });");
      if (!shown.is_array() || shown.empty()) return false;
      cards.clear();
      for (const Json& card : shown) cards.push_back({card[0].get<std::string>(), card[1].get<std::string>()});
      return true;
    });
    return cards;
  }

  void expect_first(const std::string& keyword, const std::string& name, size_t count) {
    std::vector<Card> cards;
    // The page shows the last answer; ask until the first card is the awaited picture.
    const bool found = until(kStepTimeout, [&] {
      cards = search(keyword);
      return !cards.empty() && cards[0].name == name && cards.size() == count;
    });
    std::string shown;
    for (const Card& card : cards) shown += card.name + " [" + card.caption + "] ";
    ASSERT_TRUE(found) << "search " << keyword << " shows " << shown;
    EXPECT_TRUE(cards[0].caption.starts_with("a picture of " + label_of_name(name) + " | "))
        << cards[0].caption;
  }

  void keep_screenshot(const std::string& name) {
    auto png = wd_->screenshot();
    ASSERT_TRUE(png) << png.error();
    ASSERT_TRUE(png->starts_with("\x89PNG")) << "the screenshot is no PNG";
    write_file(artifacts_ / name, *png);
  }

  // The three log outputs of the run that just ended: standard output, the shell's log
  // folder and the data folder's logs. Each holds records; none holds the key or token.
  void expect_logs_without_key(int run) {
    const fs::path outputs[] = {
        out_log_,
        home_ / ".local" / "share" / std::string(shell::kApplicationId) / "logs" / "zelvo-app.log",
        home_ / ".zelvo" / "logs" / "zelvo-app.log"};
    for (const fs::path& output : outputs) {
      const std::string text = read_file(output);
      EXPECT_NE(text.find("][DEBUG][zelvo_client::"), std::string::npos)
          << "run " << run << ": no debug record of the program in " << output;
      EXPECT_EQ(text.find(key_), std::string::npos) << "run " << run << ": the key is in " << output;
      EXPECT_EQ(text.find(token_), std::string::npos) << "run " << run << ": the token is in " << output;
    }
    const std::string errors = read_file(err_log_);
    EXPECT_EQ(errors.find(key_), std::string::npos) << "the key is on standard error";
    EXPECT_EQ(errors.find(token_), std::string::npos) << "the token is on standard error";
  }

  // A profile that has been through the guide: the key saved, the guide done and the
  // pictures folder stored, so that the program indexes the folder when it starts.
  void prepare_profile() {
    const fs::path store = home_ / ".local" / "share" / std::string(shell::kApplicationId);
    fs::create_directories(store);
    write_file(store / "Auth.json", Json{{"apikey", token_}}.dump());
    write_file(store / "Guide.json", R"({"current":"finished"})");
    write_file(store / "ImgDirStore.json", Json{{pictures_.string(),
                                                 {{"name", "trip"},
                                                  {"root", pictures_.string()},
                                                  {"enableRename", false},
                                                  {"createTime", "2026-01-01T00:00:00.000Z"}}}}
                                               .dump());
  }

  // Whether the program still runs (a crashed one is gone or a zombie of the driver's).
  bool program_alive() const {
    std::ifstream status(fs::path("/proc") / std::to_string(app_pid_) / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("State:")) return line.find('Z') == std::string::npos;
    }
    return false;
  }

  fs::path root_, home_, run_dir_, pictures_, artifacts_, out_log_, err_log_;
  std::string xvfb_program_, driver_program_, display_, base_url_, key_, token_;
  std::vector<Picture> pictures_made_;
  std::optional<ChildProcess> xvfb_, service_, driver_;
  std::optional<WebDriver> wd_;
  int app_pid_ = -1;
};

TEST_F(Desktop, GuideLibrarySearchFileChangesAndRestart) {
  // First start: the search page sends the new user to the guide's first step.
  ASSERT_NO_FATAL_FAILURE(start_program(1));
  ASSERT_TRUE(until(kStartTimeout, [&] { return heading() == "1.Guide - Add your apikey"; }))
      << "the guide does not show; the page says: " << page("return document.body.innerText") << "\n"
      << logs_of_run();

  // The key, checked against the service double.
  ASSERT_NO_FATAL_FAILURE(type("//input[@placeholder='Enter your API Key']", key_));
  ASSERT_NO_FATAL_FAILURE(click("//button[normalize-space()='Save API Key']"));
  ASSERT_TRUE(until(kStepTimeout, [&] { return toast_shown("API Key saved successfully"); }))
      << page("return document.body.innerText");
  ASSERT_NO_FATAL_FAILURE(continue_to("2.Guide - Add your image directory"));

  // The folder, from the folder picker (which answers the pictures folder).
  ASSERT_NO_FATAL_FAILURE(click("//main//button[normalize-space()='Add Directory']"));
  ASSERT_NO_FATAL_FAILURE(click("//div[@role='dialog']//button[normalize-space()='Select']"));
  ASSERT_TRUE(until(kStepTimeout, [&] {
    return page("return document.querySelector('[placeholder=\"Directory path\"]').value") == pictures_.string() &&
           page("return document.querySelector('[placeholder=\"Directory name\"]').value") == "trip";
  }));
  ASSERT_NO_FATAL_FAILURE(click("//div[@role='dialog']//button[normalize-space()='Add Directory']"));
  ASSERT_TRUE(until(kStepTimeout, [&] { return toast_shown("Image directory added successfully"); }));
  // The path's own text: the same cell also shows the folder's indexing status once the
  // page's progress poll has seen the indexing start.
  ASSERT_NO_FATAL_FAILURE(
      element("//main//td/span[normalize-space()=" + lit(pictures_.string()) + "]"));
  ASSERT_NO_FATAL_FAILURE(continue_to("3.Guide - All done!"));
  ASSERT_NO_FATAL_FAILURE(click("//main//button[normalize-space()='Start Searching']"));
  ASSERT_NO_FATAL_FAILURE(element("//input[@placeholder='please input description...']"));

  // The folder is indexed in the background; the library lists its pictures.
  ASSERT_NO_FATAL_FAILURE(expect_library({"blue.png", "green.png", "red.png"}));
  ASSERT_NO_FATAL_FAILURE(expect_first("red car", "red.png", 3));
  ASSERT_NO_FATAL_FAILURE(keep_screenshot("desktop-search-red-car.png"));

  // Changes on disk reach the library through the folder's watcher.
  fs::rename(pictures_ / "red.png", pictures_ / "scarlet.png");
  fs::remove(pictures_ / "green.png");
  ASSERT_NO_FATAL_FAILURE(expect_library({"blue.png", "scarlet.png"}));
  ASSERT_NO_FATAL_FAILURE(expect_first("red car", "scarlet.png", 2));

  ASSERT_NO_FATAL_FAILURE(close_program());
  ASSERT_NO_FATAL_FAILURE(expect_logs_without_key(1));

  // Second start: the guide is finished, the table and the folder are kept, and the
  // folder is watched again.
  EXPECT_NE(read_file(home_ / ".local" / "share" / std::string(shell::kApplicationId) / "Guide.json")
                .find("finished"),
            std::string::npos);
  ASSERT_NO_FATAL_FAILURE(start_program(2));
  ASSERT_NO_FATAL_FAILURE(element("//input[@placeholder='please input description...']"));
  ASSERT_NO_FATAL_FAILURE(expect_first("blue sea", "blue.png", 2));
  ASSERT_NO_FATAL_FAILURE(expect_first("red car", "scarlet.png", 2));
  ASSERT_NO_FATAL_FAILURE(keep_screenshot("desktop-search-after-restart.png"));

  write_file(pictures_ / "yellow.png", pictures_made_[3].bytes);
  ASSERT_NO_FATAL_FAILURE(expect_library({"blue.png", "scarlet.png", "yellow.png"}));
  ASSERT_NO_FATAL_FAILURE(expect_first("yellow taxi", "yellow.png", 3));
  ASSERT_NO_FATAL_FAILURE(keep_screenshot("desktop-search-yellow-taxi.png"));

  ASSERT_NO_FATAL_FAILURE(close_program());
  ASSERT_NO_FATAL_FAILURE(expect_logs_without_key(2));
}

// How long the navigation run lasts: two minutes, or ZELVO_E2E_SOAK_SECONDS (the bench
// command runs it for half an hour).
std::chrono::seconds soak_length() {
  const char* text = std::getenv("ZELVO_E2E_SOAK_SECONDS");
  const int seconds = text != nullptr ? std::atoi(text) : 0;
  return std::chrono::seconds(seconds > 0 ? seconds : 120);
}

// A day of use, compressed: a library of a thousand pictures, and a person who goes from
// page to page and searches while the folder changes under the program (pictures written,
// renamed and deleted in bursts). Every call of the page is answered through the web
// view's message channel, so a fault there ends the program within rounds. At the end the
// library lists exactly the folder's pictures.
TEST_F(Desktop, AThousandPicturesThroughPageChangesSearchesAndFolderEvents) {
  prepare_profile();
  std::set<std::string> names;
  for (const auto& made : pictures_made_) {
    if (fs::exists(pictures_ / made.file)) names.insert(made.file);
  }
  for (int i = 0; i < 1000; ++i) {
    const std::string name = fmt_name("p", i);
    write_file(pictures_ / name,
               make_png(48, 32, uint8_t(i % 251), uint8_t(i / 251 * 50), uint8_t(i * 7 % 256)));
    names.insert(name);
  }
  ASSERT_NO_FATAL_FAILURE(start_program(1));
  ASSERT_NO_FATAL_FAILURE(element("//input[@placeholder='please input description...']"));

  // The folder's changes, in bursts with quiet between them, so that the watcher's
  // collected changes are sent as they would be for a person saving files.
  std::atomic<bool> stop{false};
  std::mutex names_mu;
  std::thread changes([&] {
    int burst = 0;
    while (!stop.load()) {
      {
        std::lock_guard lock(names_mu);
        for (int i = 0; i < 3; ++i) {
          const std::string name = fmt_name("new", burst * 3 + i);
          write_file(pictures_ / name, make_png(40, 30, uint8_t(burst * 13), uint8_t(i * 80), 99));
          names.insert(name);
        }
        // The oldest pictures still there: one renamed, one deleted.
        auto victim = names.upper_bound("p");
        if (victim != names.end() && victim->starts_with("p")) {
          const std::string renamed = "r" + *victim;
          fs::rename(pictures_ / *victim, pictures_ / renamed);
          names.erase(victim);
          names.insert(renamed);
        }
        victim = names.upper_bound("p");
        if (victim != names.end() && victim->starts_with("p")) {
          fs::remove(pictures_ / *victim);
          names.erase(victim);
        }
      }
      ++burst;
      for (int i = 0; i < 80 && !stop.load(); ++i) std::this_thread::sleep_for(100ms);
    }
  });

  const auto until_end = Clock::now() + soak_length();
  int rounds = 0;
  bool alive = program_alive();
  const char* keywords[] = {"red car", "blue sea", "green forest", "unknown"};
  // Each step only while the program is up: a crash ends the run at once.
  const auto step = [&](const std::function<void()>& act) {
    if (alive && !HasFatalFailure()) act();
    alive = alive && program_alive();
  };
  while (Clock::now() < until_end && alive && !HasFatalFailure()) {
    step([&] { click("//header//button[normalize-space()='Directory']"); });
    step([&] {
      until(kStepTimeout, [&] {
        return page("return document.querySelector('[data-page=imgdir]') !== null") == true;
      });
    });
    step([&] { click("//header//button[normalize-space()='Library']"); });
    step([&] { until(kStepTimeout, [&] { return heading() == "Image Library"; }); });
    step([&] {
      until(5s, [&] { return page("return document.querySelectorAll('main li').length") != 0; });
    });
    step([&] { search(keywords[rounds % 4]); });
    if (alive) ++rounds;
  }
  stop = true;
  changes.join();
  ASSERT_TRUE(alive && program_alive()) << "the program ended after " << rounds << " rounds\n"
                                        << logs_of_run();
  ASSERT_FALSE(HasFatalFailure()) << "after " << rounds << " rounds\n" << logs_of_run();
  std::cerr << rounds << " rounds of page changes and searches\n";

  std::vector<std::string> shown;
  const std::vector<std::string> expected(names.begin(), names.end());
  const bool settled = until(kIndexTimeout, [&] {
    shown.clear();
    for (const Row& row : library_rows()) {
      if (row.badge == "indexed") shown.push_back(row.name);
    }
    return shown == expected;
  });
  EXPECT_TRUE(settled) << "the library lists " << shown.size() << " pictures, the folder holds "
                       << expected.size() << "\n"
                       << logs_of_run();
  ASSERT_NO_FATAL_FAILURE(close_program());
}

}  // namespace
}  // namespace e2e
