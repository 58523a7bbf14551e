#pragma once

// Runs a case of a test executable in a child process of it, under a time limit, for the
// tests of waits that must end: a hang then fails the test instead of stopping the suite.
// The child is this executable run with `--gtest_filter=<child_test>` and `<variable>=<name>`
// in its environment (plus `extra_env`, which replaces the same variables of this process);
// that test runs the case the variable names and prints "RESULT <outcome>" on a line.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace runtime::testing {

// What the child printed after RESULT, "hung" when it ran past `limit` (it is killed
// then), or how it ended without a result.
inline std::string run_child_case(std::string_view child_test, std::string_view variable,
                                  std::string_view name, std::chrono::seconds limit,
                                  std::vector<std::string> extra_env = {}) {
  static std::atomic<unsigned> serial{0};
  const std::filesystem::path out =
      std::filesystem::temp_directory_path() /
      ("child-case-" + std::to_string(::getpid()) + "-" + std::to_string(serial.fetch_add(1)));
  extra_env.push_back(std::string(variable) + "=" + std::string(name));
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    bool replaced = false;
    for (const std::string& extra : extra_env) {
      replaced |= entry.substr(0, entry.find('=')) == extra.substr(0, extra.find('='));
    }
    if (!replaced) env.push_back(*e);
  }
  for (std::string& extra : extra_env) env.push_back(extra.data());
  env.push_back(nullptr);
  std::string exe = "/proc/self/exe";
  std::string filter = "--gtest_filter=" + std::string(child_test);
  char* argv[] = {exe.data(), filter.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return "cannot start the child";
  const auto until = std::chrono::steady_clock::now() + limit;
  int status = 0;
  bool hung = false;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= until) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      hung = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::ifstream in(out);
  const std::string text{std::istreambuf_iterator<char>(in), {}};
  std::filesystem::remove(out);
  if (hung) return "hung";
  const auto at = text.rfind("\nRESULT ");
  if (at == std::string::npos) return "the child ended with status " + std::to_string(status);
  const auto end = text.find('\n', at + 1);
  return text.substr(at + 8, end == std::string::npos ? std::string::npos : end - at - 8);
}

}  // namespace runtime::testing
