#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <unordered_set>

#include "platform/columnar/array.h"
#include "quarn-file/reader.h"
#include "quarn/cleanup.h"
#include "quarn/transaction_testing.h"

extern char** environ;

namespace quarn {
namespace {

using namespace quarn::testing;

struct ChildRun {
  int status = 0;
  std::vector<std::string> lines;
};

// The child in its serving mode: one start of the binary, then a fork per run.
class ChildServer {
 public:
  explicit ChildServer(const std::string& folder) {
    int to_child[2], from_child[2];
    if (pipe(to_child) != 0 || pipe(from_child) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    posix_spawn_file_actions_addclose(&actions, to_child[1]);
    posix_spawn_file_actions_addclose(&actions, from_child[0]);
    std::string path = QUARN_COMMIT_CRASH_CHILD;
    std::vector<std::string> args = {path, "--serve", folder};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int spawned = posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(to_child[0]);
    close(from_child[1]);
    if (spawned != 0) {
      pid_ = -1;
      close(to_child[1]);
      close(from_child[0]);
      return;
    }
    requests_ = fdopen(to_child[1], "w");
    answers_ = fdopen(from_child[0], "r");
  }
  ~ChildServer() {
    if (requests_) fclose(requests_);
    if (answers_) fclose(answers_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  bool started() const { return pid_ > 0; }

  // Runs one child to its end (or its kill) and collects what it wrote. `row_bytes` pads
  // each row; `plain_path` commits by rename.
  ChildRun run(size_t kill_at, int commits, int first, const std::string& out, size_t row_bytes = 0,
               bool plain_path = false) {
    ChildRun run;
    run.status = -1;
    std::fprintf(requests_, "%zu %d %d %s %zu %d\n", kill_at, commits, first, out.c_str(),
                 row_bytes, plain_path ? 1 : 0);
    std::fflush(requests_);
    if (std::fscanf(answers_, "%d", &run.status) != 1) return run;
    std::ifstream in(out);
    for (std::string line; std::getline(in, line);) run.lines.push_back(line);
    return run;
  }

 private:
  pid_t pid_ = -1;
  FILE* requests_ = nullptr;
  FILE* answers_ = nullptr;
};

class CommitCrash : public TableFixture {
 protected:
  // Every committed row is in the latest version: its fragment is listed, and the data
  // file of a row not seen before holds it.
  void expect_committed_rows(const std::map<std::string, int>& committed,
                             std::unordered_set<std::string>& verified) {
    auto opened = DatasetBuilder::from_uri(uri_).load();
    ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
    std::unordered_set<std::string> listed;
    for (const Fragment& f : *opened->manifest->fragments) listed.insert(f.files.at(0).path);
    for (const auto& [path, value] : committed) {
      ASSERT_TRUE(listed.contains(path))
          << "row " << value << " lost at version " << opened->version();
      if (!verified.insert(path).second) continue;
      const quarn_core::Schema& schema = opened->manifest->schema;
      auto reader =
          quarn_file::FileReader::open(*store_, base_.child("data").child(path), schema, 0, 0, 1);
      ASSERT_TRUE(reader.has_value()) << reader.error().to_string();
      auto batch = (*reader)->read_range(0, 1, schema);
      ASSERT_TRUE(batch.has_value()) << batch.error().to_string();
      EXPECT_EQ(columnar::as<columnar::Int32Array>(*(*batch)->column(0))->value(0), value);
    }
  }
};

// A child commits in a loop and is killed before one store call of its run, each run
// another call, round after round: every gap between two store calls of opening and of two
// commits (data file, transaction file, listing, manifest reads and the manifest put) is
// hit. After each kill the table must open at its latest version with every row a commit
// reported.
TEST_F(CommitCrash, KilledCommitsNeverLoseCommittedRows) {
  ManifestWriteConfig legacy;
  legacy.use_legacy_format = true;
  create({}, std::nullopt, std::nullopt, legacy);
  const std::string out = (dir_ / "child.out").string();
  const std::string folder = dir_.string();
  std::map<std::string, int> committed;
  std::unordered_set<std::string> verified;
  int next_value = 0;

  auto record = [&](const ChildRun& run) {
    for (const std::string& line : run.lines) {
      std::istringstream words(line);
      std::string first, second;
      words >> first >> second;
      if (first == "calls") continue;
      committed[second] = std::stoi(first);
    }
  };

  ChildServer server(folder);
  ASSERT_TRUE(server.started()) << "cannot start " << QUARN_COMMIT_CRASH_CHILD;
  ChildRun calibration = server.run(0, 2, next_value, out);
  ASSERT_TRUE(WIFEXITED(calibration.status) && WEXITSTATUS(calibration.status) == 0)
      << calibration.status;
  ASSERT_EQ(calibration.lines.size(), 3u);
  next_value += 2;
  record(calibration);
  const size_t span = std::stoul(calibration.lines.back().substr(6));
  ASSERT_GE(span, 8u);

  constexpr int kKills = 200;
  int kills = 0;
  for (size_t run_number = 0; kills < kKills || run_number < span; ++run_number) {
    size_t kill_at = 1 + run_number % span;
    ChildRun run = server.run(kill_at, 2, next_value, out);
    next_value += 2;
    ASSERT_NE(run.status, -1) << "the child server stopped";
    if (WIFSIGNALED(run.status)) {
      ASSERT_EQ(WTERMSIG(run.status), SIGKILL);
      ++kills;
    } else {
      ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0)
          << "run " << run_number << " ended with " << run.status;
    }
    record(run);
    expect_committed_rows(committed, verified);
    if (HasFatalFailure()) return;
  }
  EXPECT_GE(kills, kKills);
  RecordProperty("kills", kills);
}

// Rows of several MiB make each data file a write in parts, and the table opened by its
// plain path commits by rename, so a kill before a store call lands inside a data-file
// write or between a staged manifest and its rename. Both leave remains that no listing
// shows: the cleanup after the runs (unverified files too, staged manifests past the grace
// period) must leave none of them, and every committed row.
TEST_F(CommitCrash, CleanupRemovesWhatKilledWritesLeft) {
  ManifestWriteConfig legacy;
  legacy.use_legacy_format = true;
  create({}, std::nullopt, std::nullopt, legacy);
  const std::string out = (dir_ / "child.out").string();
  constexpr size_t kRowBytes = size_t(6) << 20;
  std::map<std::string, int> committed;
  std::unordered_set<std::string> verified;
  auto record = [&](const ChildRun& run) {
    for (const std::string& line : run.lines) {
      std::istringstream words(line);
      std::string first, second;
      words >> first >> second;
      if (first != "calls") committed[second] = std::stoi(first);
    }
  };

  ChildServer server(dir_.string());
  ASSERT_TRUE(server.started()) << "cannot start " << QUARN_COMMIT_CRASH_CHILD;
  int next_value = 0;
  ChildRun calibration = server.run(0, 1, next_value++, out, kRowBytes, true);
  ASSERT_TRUE(WIFEXITED(calibration.status) && WEXITSTATUS(calibration.status) == 0)
      << calibration.status;
  ASSERT_EQ(calibration.lines.size(), 2u);
  record(calibration);
  const size_t span = std::stoul(calibration.lines.back().substr(6));
  int kills = 0;
  for (size_t kill_at = 1; kill_at <= span; ++kill_at) {
    ChildRun run = server.run(kill_at, 1, next_value++, out, kRowBytes, true);
    ASSERT_NE(run.status, -1) << "the child server stopped";
    if (WIFSIGNALED(run.status)) ++kills;
    record(run);
  }
  EXPECT_GT(kills, 0);

  // What a killed write leaves: staging files ("#" and 16 hex digits) and staged manifests
  // ("-" and a UUID after the manifest name).
  auto remains = [&] {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_)) {
      std::string name = entry.path().filename().string();
      if (name.find('#') != std::string::npos || name.find(".manifest-") != std::string::npos)
        found.push_back(name);
    }
    return found;
  };
  std::vector<std::string> left = remains();
  ASSERT_TRUE(std::any_of(left.begin(), left.end(), [](const std::string& n) {
    return n.find('#') != std::string::npos;
  })) << "no kill landed inside a data-file write";
  ASSERT_TRUE(std::any_of(left.begin(), left.end(), [](const std::string& n) {
    return n.find(".manifest-") != std::string::npos;
  })) << "no kill landed between a staged manifest and its rename";
  // Staged manifests go only past the grace period, whatever the cleanup is asked.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_)) {
    if (entry.path().filename().string().find(".manifest-") == std::string::npos) continue;
    std::filesystem::last_write_time(
        entry.path(), std::filesystem::file_time_type::clock::now() - std::chrono::hours(8 * 24));
  }

  auto latest = DatasetBuilder::from_uri(uri_).load();
  ASSERT_TRUE(latest.has_value()) << latest.error().to_string();
  auto cleaned =
      cleanup_old_versions(*latest, std::chrono::system_clock::now() + std::chrono::minutes(1),
                           /*remove_unverified=*/true);
  ASSERT_TRUE(cleaned.has_value()) << cleaned.error().to_string();
  EXPECT_EQ(remains(), std::vector<std::string>{});
  std::set<std::string> data_files;
  for (const auto& entry : std::filesystem::directory_iterator(dir_ / "data"))
    data_files.insert(entry.path().filename().string());
  std::set<std::string> referenced;
  for (const Fragment& f : *latest->manifest->fragments) referenced.insert(f.files.at(0).path);
  EXPECT_EQ(data_files, referenced);
  expect_committed_rows(committed, verified);
  RecordProperty("kills", kills);
}

}  // namespace
}  // namespace quarn
