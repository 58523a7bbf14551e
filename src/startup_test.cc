/*
 * Tests start-up from outside by running a separate probe program, because environment variables,
 * log outputs and the exit status belong to a whole process. The fixture gives the probe a
 * temporary home and working folder; `run` starts it with a chosen environment and collects its
 * status and both output streams. Tests plant files before the run and read the log files after
 * it. Only the last test calls the start-up code within the test process.
 */
#include "src/startup.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/env_file.h"
#include "platform/shell/app_id.h"

namespace zelvo_client {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// A file that cannot be opened reads as empty text, so a test that looks for a line in it fails in
// the ordinary way.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_text(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  // The temporary stream is closed at the end of this statement, so the content is written out
  // before a probe starts.
  std::ofstream(path, std::ios::binary) << text;
}

std::vector<std::string> lines_with(const std::string& text, std::string_view part) {
  std::vector<std::string> found;
  std::istringstream in(text);
  // `getline` drops the line feed, which lets lines from different outputs be compared as whole
  // strings.
  for (std::string line; std::getline(in, line);) {
    if (line.find(part) != std::string::npos) found.push_back(line);
  }
  return found;
}

struct Exit {
  int status = -1;  // the exit status, or -1 when the process did not exit by itself
  std::string out;
  std::string err;
};

// The start-up probe in a fresh home folder, started in a working folder three levels
// below the test's own folder, with only the variables the test gives.
class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // `mkdtemp` replaces the six X characters in place, hence a writable string that is read back
    // afterwards.
    std::string pattern = (fs::temp_directory_path() / "zelvo-startup-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    top_ = pattern;
    home_ = top_ / "home";
    work_ = top_ / "w" / "x" / "y";
    fs::create_directories(home_);
    fs::create_directories(work_);
  }
  void TearDown() override {
    // With an error code, a failed removal does not throw out of the clean-up.
    std::error_code ec;
    fs::remove_all(top_, ec);
  }

  fs::path data_log() const { return home_ / ".zelvo" / "logs" / std::string(kLogFileName); }
  fs::path shell_log() const {
    return home_ / ".local" / "share" / std::string(shell::kApplicationId) / "logs" /
           std::string(kLogFileName);
  }

  // Runs the probe to its end and returns what it left. `env` is the whole environment apart from
  // HOME and PATH, so nothing set for the test runner leaks in. Both vectors are taken by value
  // because they are extended here.
  Exit run(std::vector<std::string> env, std::vector<std::string> args = {}) {
    env.push_back("HOME=" + home_.string());
    env.push_back("PATH=/usr/bin:/bin");
    args.insert(args.begin(), ZELVO_STARTUP_PROBE);
    // These arrays point into the strings of `args` and `env`, so neither vector may change after
    // this. `execve` needs a null pointer at the end of both.
    std::vector<char*> argv, envp;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    for (auto& var : env) envp.push_back(var.data());
    envp.push_back(nullptr);
    // The path strings are made before the fork, which leaves the child with plain system calls
    // and no allocation before `execve`.
    const std::string out_path = (top_ / "stdout").string();
    const std::string err_path = (top_ / "stderr").string();
    const std::string cwd = work_.string();

    pid_t pid = fork();
    if (pid == 0) {
      int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (out < 0 || err < 0 || chdir(cwd.c_str()) != 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) {
        // `_exit` keeps the child from flushing stream buffers copied from the test process or
        // running its exit handlers. The statuses 126 and 127 tell a failed set-up from a failed
        // `execve`, and differ from the 0 and 1 the tests expect.
        _exit(126);
      }
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    Exit result;
    int status = 0;
    // The output files are read only after this wait, when the probe has finished writing.
    if (pid < 0 || waitpid(pid, &status, 0) != pid) {
      ADD_FAILURE() << "cannot run the probe";
      return result;
    }
    // A probe killed by a signal keeps the status -1 and so fails both the checks for 0 and those
    // for 1.
    if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
    result.out = read_text(out_path);
    result.err = read_text(err_path);
    return result;
  }

  fs::path top_, home_, work_;
};

TEST_F(StartupTest, NoEnvFileLeavesNoTraceInAnyOutput) {
  // The search climbs from the working folder, so a file above the test's folder would be found as
  // well and the premise would not hold.
  if (auto found = base::find_env_file(top_)) GTEST_SKIP() << "a .env lies above: " << *found;
  // At the most detailed level, a warning logged after the outputs exist would show.
  Exit exit = run({"LOG_LEVEL=trace"});
  ASSERT_EQ(exit.status, 0) << exit.err;
  // Shows that detailed output was really on, without which the missing warning would prove
  // little.
  EXPECT_THAT(exit.out, HasSubstr("probe debug"));
  EXPECT_THAT(exit.out, HasSubstr("ready"));
  for (const auto& output : {exit.out, read_text(data_log()), read_text(shell_log())}) {
    EXPECT_THAT(output, Not(HasSubstr(".env")));
    EXPECT_THAT(output, Not(HasSubstr("fount")));
  }
}

TEST_F(StartupTest, EnvFileNearestAboveTheWorkingFolderIsLoaded) {
  struct Case {
    const char* name;
    std::vector<std::pair<fs::path, std::string>> files;  // relative to the test folder
    std::vector<std::string> env;
    std::vector<std::string> expected;  // as the probe prints the variables
  };
  const fs::path two_up = fs::path("w") / ".env";
  const fs::path here = fs::path("w") / "x" / "y" / ".env";
  // The second case shows that the nearest file replaces the one above and is not merged with it:
  // `FROM_UP` stays unset. The last shows that reading stops at the malformed line, keeping `L1`
  // and `L2` but not `L4`.
  const std::vector<Case> cases = {
      {"two folders up", {{two_up, "FROM_UP=up\nSHARED=up\n"}}, {}, {"FROM_UP=up", "SHARED=up"}},
      {"the working folder's wins",
       {{two_up, "FROM_UP=up\nSHARED=up\n"}, {here, "SHARED=here\n"}},
       {},
       {"FROM_UP unset", "SHARED=here"}},
      {"a set variable is kept",
       {{here, "SHARED=file\nFROM_UP=file\n"}},
       {"SHARED=outer"},
       {"SHARED=outer", "FROM_UP=file"}},
      {"a bad third line",
       {{here, "L1=one\nL2=two\nthis is no entry\nL4=four\n"}},
       {},
       {"L1=one", "L2=two", "L4 unset"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The framework has already called `SetUp` once. Rebuilding the folders for each case keeps an
    // earlier case's `.env` from being found by a later one; the framework's own `TearDown`
    // removes the last set.
    TearDown();
    SetUp();
    for (const auto& [path, text] : c.files) write_text(top_ / path, text);
    // The arguments name the variables the probe is to print.
    Exit exit = run(c.env, {"FROM_UP", "SHARED", "L1", "L2", "L4"});
    ASSERT_EQ(exit.status, 0) << exit.err;
    // The added line feed ties the match to the end of the value, so `SHARED=up` would not accept
    // `SHARED=upper`.
    for (const auto& line : c.expected) EXPECT_THAT(exit.out, HasSubstr(line + "\n"));
    EXPECT_THAT(exit.out, HasSubstr("ready"));
  }
}

TEST_F(StartupTest, LevelTextIsParsedWhole) {
  struct Case {
    // No value means that LOG_LEVEL is left out of the environment altogether.
    std::optional<std::string> level;
    bool starts;
    bool info = false;
    bool debug = false;
  };
  // A level admits its own messages and the more severe ones: `debug` shows both probe lines,
  // `info` one, `warn` neither. Surrounding spaces are not trimmed, so `info ` is refused.
  const std::vector<Case> cases = {
      {std::nullopt, true, true, false},
      {"debug", true, true, true},
      {"Debug", true, true, true},
      {"DEBUG", true, true, true},
      {"warn", true, false, false},
      {"\xff", true, true, false},  // not UTF-8: "info"
      {"verbose", false},
      {" info", false},
      {"info ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level.value_or("(unset)"));
    std::vector<std::string> env;
    if (c.level) env.push_back("LOG_LEVEL=" + *c.level);
    Exit exit = run(env);
    if (!c.starts) {
      EXPECT_EQ(exit.status, 1);
      // Compared whole, so the refused text must come back unchanged and nothing else may reach
      // standard error. Reading `*c.level` is valid because the unset case starts normally.
      EXPECT_EQ(exit.err,
                "attempted to convert a string that doesn't match an existing log level: " +
                    *c.level + "\n");
      EXPECT_THAT(exit.out, Not(HasSubstr("ready")));
      continue;
    }
    ASSERT_EQ(exit.status, 0) << exit.err;
    // Equality with the flag checks for absence as well as presence.
    EXPECT_EQ(exit.out.find("probe info") != std::string::npos, c.info);
    EXPECT_EQ(exit.out.find("probe debug") != std::string::npos, c.debug);
  }
}

TEST_F(StartupTest, ThreeOutputsCarryTheSameLines) {
  Exit exit = run({});
  ASSERT_EQ(exit.status, 0) << exit.err;
  const std::regex format(
      R"(\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\]\[INFO\]\[zelvo_client::server\] probe info)");
  auto printed = lines_with(exit.out, "probe info");
  ASSERT_EQ(printed.size(), 1u) << exit.out;
  // `regex_match` has to cover the whole line, so extra text before or after the entry fails.
  EXPECT_TRUE(std::regex_match(printed[0], format)) << printed[0];
  // Equality with the printed list demands exactly one such line in the file, with the same time
  // stamp.
  EXPECT_EQ(lines_with(read_text(data_log()), "probe info"), printed);
  EXPECT_EQ(lines_with(read_text(shell_log()), "probe info"), printed);
}

TEST_F(StartupTest, LogFilesPastTheLimitAreStartedAfresh) {
  // Past 50,000 bytes a file is replaced; below it (though past 40,000) it grows.
  write_text(data_log(), std::string(60'000, 'x') + "\n");
  write_text(shell_log(), std::string(45'000, 'y') + "\n");
  Exit exit = run({});
  ASSERT_EQ(exit.status, 0) << exit.err;
  const std::string data = read_text(data_log());
  // The old content began with `x`, so a leading bracket means it is gone and a new log entry
  // comes first.
  EXPECT_THAT(data, StartsWith("["));
  EXPECT_THAT(data, HasSubstr("probe info"));
  const std::string shell = read_text(shell_log());
  // These 45,001 bytes are under the limit, so they remain and the new entries follow them.
  EXPECT_THAT(shell, StartsWith(std::string(45'000, 'y') + "\n["));
  EXPECT_THAT(shell, HasSubstr("probe info"));
}

TEST_F(StartupTest, StopsWithTheStepsMessage) {
  struct Case {
    const char* name;
    fs::path plain_file;  // below the home folder, if any
    std::vector<std::string> args;
    std::string message_start;
  };
  // A plain file where a folder is needed makes the step fail whatever the user's permissions,
  // even for root.
  const std::vector<Case> cases = {
      {"db is a plain file", ".zelvo/db", {"--setup"}, "Failed to init db: Internal(\""},
      {"the data folder is a plain file", ".zelvo", {}, "Failed to get logs dir: Internal(\""},
      {"logs is a plain file", ".zelvo/logs", {}, "Failed to open log files: "},
      {"no room for the context thread's stack",
       "",
       {"--tight-memory"},
       "unable to create thread with 8MiB stack: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    // An empty path means that nothing is planted; joined to `home_` it would name the folder
    // itself.
    if (!c.plain_file.empty()) write_text(home_ / c.plain_file, "not a folder");
    Exit exit = run({}, c.args);
    EXPECT_EQ(exit.status, 1);
    // Just the start is compared, since the rest is the text of the underlying error.
    EXPECT_THAT(exit.err, StartsWith(c.message_start));
    EXPECT_THAT(exit.out, Not(HasSubstr("ready")));
  }
}

TEST(ContextThread, BuildsTheApplicationContext) {
  auto context = build_context_on_thread();
  // Stops the test on failure, since the lines below dereference the context.
  ASSERT_TRUE(context.has_value()) << context.error();
  ASSERT_EQ(context->windows.size(), 1u);
  EXPECT_EQ(context->windows[0].label, "main");
}

}  // namespace
}  // namespace zelvo_client
