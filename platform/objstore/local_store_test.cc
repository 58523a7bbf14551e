/*
 * Exercises the local object store on real folders, comparing what its calls return with what lies
 * on disk. The fixture gives a test its own temporary root and removes it afterwards. Race tests
 * release two threads at once on one target and demand a single winner, while others kill a
 * writing child process or trace its system calls to check what reaches the disk. The last test
 * works without the fixture, because it needs a store that has no prefix.
 */
#include "platform/objstore/local_store.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <thread>

namespace objstore {
namespace {

namespace fs = std::filesystem;

// Opens a store on a fresh folder for a test. Tests may plant or delete files under root_
// directly, without going through store_.
class LocalStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    // The random suffix keeps concurrent processes apart. The sync test needs this: it starts this
    // binary again while its own root is in use, and the second process runs SetUp and TearDown
    // too.
    root_ = fs::temp_directory_path() / ("local-store-test-" + std::to_string(random()));
    fs::create_directories(root_);
    // The folder has to exist by now, since a store cannot be opened on a missing root.
    store_ = *new_local_store_with_prefix(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // Walks the disk instead of asking the store, so staging files hidden from listings show up
  // here. Paths are relative to root_ and sorted, which lets tests compare the whole result;
  // folders are left out, so an empty result can still mean empty folders.
  std::vector<std::string> files_on_disk() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(root_)) {
      if (entry.is_regular_file()) out.push_back(fs::relative(entry.path(), root_).string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path root_;
  ObjectStorePtr store_;
};

// Two threads rename different sources to one new target. One must win, and the loser must get
// AlreadyExists with its source untouched.
TEST_F(LocalStoreTest, RenameIfNotExistsHasExactlyOneWinnerUnderRace) {
  for (int round = 0; round < 40; ++round) {
    Path target = Path::from("race").child(std::to_string(round));
    Path sources[2] = {Path::from("stage").child(std::to_string(round) + "-a"),
                       Path::from("stage").child(std::to_string(round) + "-b")};
    for (int i = 0; i < 2; ++i) {
      // Source 0 holds only 'a' and source 1 only 'b', so the bytes found at the target later tell
      // which rename took effect.
      ASSERT_TRUE(store_->put(sources[i], Bytes(std::string(1000, char('a' + i)))).has_value());
    }
    // Neither thread passes the barrier until both have arrived, which makes the two renames
    // overlap as closely as possible.
    std::barrier start(2);
    Result<void> results[2];
    std::thread writers[2];
    for (int i = 0; i < 2; ++i) {
      writers[i] = std::thread([&, i] {
        start.arrive_and_wait();
        // Each thread writes only its own slot, and the slots are read after the joins, so results
        // needs no lock.
        results[i] = store_->rename_if_not_exists(sources[i], target);
      });
    }
    for (auto& writer : writers) writer.join();
    int wins = int(results[0].has_value()) + int(results[1].has_value());
    ASSERT_EQ(wins, 1) << "round " << round;
    int winner = results[0].has_value() ? 0 : 1;
    EXPECT_EQ(results[1 - winner].error().kind(), ErrorKind::AlreadyExists);
    EXPECT_EQ(store_->get(target)->bytes.to_string(), std::string(1000, char('a' + winner)));
    // The loser's object is still where it was.
    EXPECT_TRUE(store_->head(sources[1 - winner]).has_value());
    EXPECT_EQ(store_->head(sources[winner]).error().kind(), ErrorKind::NotFound);
  }
}

TEST_F(LocalStoreTest, CreateOnlyPutHasExactlyOneWinnerUnderRace) {
  PutOptions create;
  create.mode = PutMode::Create;
  // A new target name in each round means that both writers start with the object absent.
  for (int round = 0; round < 40; ++round) {
    Path target = Path::from("created").child(std::to_string(round));
    std::barrier start(2);
    Result<PutResult> results[2];
    std::thread writers[2];
    for (int i = 0; i < 2; ++i) {
      writers[i] = std::thread([&, i] {
        start.arrive_and_wait();
        results[i] = store_->put_opts(target, Bytes(std::string(500, char('x' + i))), create);
      });
    }
    for (auto& writer : writers) writer.join();
    ASSERT_EQ(int(results[0].has_value()) + int(results[1].has_value()), 1);
  }
  // No staging file is left behind by the losers.
  for (const auto& file : files_on_disk()) EXPECT_EQ(file.find('#'), std::string::npos) << file;
}

TEST_F(LocalStoreTest, UpdatesOfOneVersionHaveExactlyOneWinnerUnderRace) {
  Path target = Path::from("updated");
  for (int round = 0; round < 40; ++round) {
    // An unconditional put starts the round with a fresh version. Its e_tag goes into both
    // updates, so whichever lands first makes the other one stale, and that one must fail with
    // Precondition.
    auto base = store_->put(target, Bytes(std::string("base") + std::to_string(round)));
    ASSERT_TRUE(base.has_value());
    PutOptions update{PutMode::Update, {base->e_tag, std::nullopt}, std::nullopt};
    std::barrier start(2);
    Result<PutResult> results[2];
    std::thread writers[2];
    for (int i = 0; i < 2; ++i) {
      writers[i] = std::thread([&, i] {
        start.arrive_and_wait();
        results[i] = store_->put_opts(target, Bytes(std::string(300, char('p' + i))), update);
      });
    }
    for (auto& writer : writers) writer.join();
    ASSERT_EQ(int(results[0].has_value()) + int(results[1].has_value()), 1) << "round " << round;
    int winner = results[0].has_value() ? 0 : 1;
    EXPECT_EQ(results[1 - winner].error().kind(), ErrorKind::Precondition);
    EXPECT_EQ(store_->get(target)->bytes.to_string(), std::string(300, char('p' + winner)));
  }
}

// Each version is 1 MiB of a single letter. A reader that caught a write halfway would see a wrong
// size or a second letter.
TEST_F(LocalStoreTest, ReadersNeverSeeAHalfWrittenObject) {
  Path path = Path::from("hot");
  const size_t size = 1 << 20;
  ASSERT_TRUE(store_->put(path, Bytes(std::string(size, 'a'))).has_value());
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    // The versions alternate between 'b' and 'c' (i = 0 gives 'b', i = 1 gives 'c'), so successive
    // writes always differ in content.
    for (int i = 0; i < 30; ++i) {
      (void)store_->put(path, Bytes(std::string(size, char('a' + i % 2 + 1))));
    }
    stop = true;
  });
  int reads = 0;
  // The second condition forces at least one read even if the writer finishes before this loop
  // starts.
  while (!stop || reads == 0) {
    auto got = store_->get(path);
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    std::string_view bytes = got->bytes.view();
    ASSERT_EQ(bytes.size(), size);
    // Finds the first byte that differs from byte 0; npos means that the whole object is one
    // letter.
    ASSERT_EQ(bytes.find_first_not_of(bytes[0]), std::string_view::npos);
    ++reads;
  }
  writer.join();
}

TEST_F(LocalStoreTest, UnfinishedUploadsAndStagingFilesStayInvisible) {
  {
    auto upload = store_->put_multipart(Path::from("dir/object"));
    ASSERT_TRUE(upload.has_value());
    // Part 1 is sent before part 0 on purpose, as parts may arrive in any order.
    ASSERT_TRUE((*upload)->put_part(1, Bytes(std::string("later"))).has_value());
    ASSERT_TRUE((*upload)->put_part(0, Bytes(std::string("first"))).has_value());
    auto listing = store_->list(std::nullopt);
    EXPECT_TRUE(collect(*listing)->empty());
    // Destroyed without completing: nothing remains.
  }
  // Leaving the scope destroyed the upload, which must have deleted both its staging file and any
  // part still waiting for its turn.
  EXPECT_TRUE(files_on_disk().empty());

  auto upload = store_->put_multipart(Path::from("dir/gap"));
  // Only part 1 is sent, so completing must fail and name part 0 as the gap.
  ASSERT_TRUE((*upload)->put_part(1, Bytes(std::string("b"))).has_value());
  auto incomplete = (*upload)->complete();
  ASSERT_FALSE(incomplete.has_value());
  EXPECT_NE(incomplete.error().to_string().find("missing part 0"), std::string::npos);
}

// Names up to the file system's 255 bytes are objects like any other, written at once
// or in parts (the staging files beside them fit too).
TEST_F(LocalStoreTest, NamesUpToTheFileSystemLimit) {
  // The lengths sit on both sides of where a suffix stops fitting. With 17 bytes added, as in the
  // staging name "x#0123456789abcdef" used further down, 238 gives 255 and just fits, while 239
  // gives 256 and does not.
  for (size_t length : {200u, 238u, 239u, 254u, 255u}) {
    Path path = Path::from("long").child(std::string(length, 'n'));
    auto put = store_->put(path, Bytes(std::string("x")));
    ASSERT_TRUE(put.has_value()) << length << ": " << put.error().to_string();
    auto upload = store_->put_multipart(Path::from("long-parts").child(std::string(length, 'p')));
    ASSERT_TRUE(upload.has_value()) << length << ": " << upload.error().to_string();
    ASSERT_TRUE((*upload)->put_part(1, Bytes(std::string("b"))).has_value()) << length;
    ASSERT_TRUE((*upload)->put_part(0, Bytes(std::string("a"))).has_value()) << length;
    auto done = (*upload)->complete();
    ASSERT_TRUE(done.has_value()) << length << ": " << done.error().to_string();
  }
  auto listed = collect(*store_->list(Path::from("long")));
  ASSERT_TRUE(listed.has_value());
  // One object for each length; a staging file left visible would raise the count.
  EXPECT_EQ(listed->size(), 5u);
  EXPECT_EQ(store_->get(Path::from("long-parts").child(std::string(255, 'p')))->bytes.to_string(),
            "ab");
  // One byte over the limit has to come back as an error.
  EXPECT_FALSE(store_->put(Path::from(std::string(256, 'n')), Bytes(std::string("x"))).has_value());
}

TEST_F(LocalStoreTest, PathsCannotLeaveTheRoot) {
  // Taken as a file path, a/../../etc goes down one folder and up two, ending beside the root. The
  // put must be refused before it creates anything.
  Path escape = Path::from("a").child("..").child("..").child("etc");
  auto put = store_->put(escape, Bytes(std::string("x")));
  ASSERT_FALSE(put.has_value());
  EXPECT_EQ(put.error().kind(), ErrorKind::InvalidPath);
  EXPECT_TRUE(files_on_disk().empty());
}

TEST_F(LocalStoreTest, ShortFileAndFolders) {
  Path path = Path::from("f");
  ASSERT_TRUE(store_->put(path, Bytes(std::string(16, 'z'))).has_value());
  // The range asks for 20 - 12 = 8 bytes, but a 16-byte file has only 4 left after offset 12. The
  // read must fail and not return a short result.
  auto past_end = store_->get_range(path, {12, 20});
  ASSERT_FALSE(past_end.has_value());
  EXPECT_NE(
      past_end.error().to_string().find("failed to fill whole buffer. Expected 8 bytes, got 4"),
      std::string::npos)
      << past_end.error().to_string();
  ASSERT_TRUE(store_->put(Path::from("folder/inner"), Bytes(std::string("i"))).has_value());
  // A folder on disk is not an object, so reading it gives the same NotFound as a missing name.
  EXPECT_EQ(store_->get(Path::from("folder")).error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(store_->head(Path::from("folder")).error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(store_->put_opts(path, Bytes(), {PutMode::Update, {}, {}}).error().kind(),
            ErrorKind::Generic);  // an update names the version it replaces
}

// A writer killed mid-write (here a child process that dies with its upload open) leaves
// its staging file and a waiting part behind; listings hide them, and only
// `remove_abandoned_writes` finds them, by their age.
TEST_F(LocalStoreTest, RemainsOfKilledWritesAreFoundByAge) {
  ASSERT_TRUE(store_->put(Path::from("dir/kept"), Bytes(std::string("kept"))).has_value());
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Part 0 goes straight into the staging file. Part 2 cannot follow while part 1 is missing, so
    // it waits in a file of its own.
    auto upload = store_->put_multipart(Path::from("dir/sub/big"));
    if (!upload || !(*upload)->put_part(0, Bytes(std::string(100, 'a'))) ||
        !(*upload)->put_part(2, Bytes(std::string(10, 'c')))) {
      // _exit leaves at once. Returning would let the child carry on as a second test runner and
      // delete the root that the parent still uses.
      _exit(1);
    }
    // SIGKILL cannot be caught, so no destructor runs and the open upload gets no chance to clean
    // up.
    raise(SIGKILL);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // Tells the intended kill from the _exit(1) taken when the child's setup failed.
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  ASSERT_EQ(files_on_disk().size(), 3u);  // the object, the staging file and part 2
  EXPECT_EQ(collect(*store_->list(std::nullopt))->size(), 1u);

  auto now = std::chrono::system_clock::now();
  // The remains are seconds old, so a cutoff one hour back spares them. The next call moves the
  // cutoff an hour ahead, where age no longer protects them, but names a prefix that does not hold
  // them.
  EXPECT_EQ(store_->remove_abandoned_writes(std::nullopt, now - std::chrono::hours(1)), 0u);
  EXPECT_EQ(store_->remove_abandoned_writes(Path::from("elsewhere"), now + std::chrono::hours(1)),
            0u);
  EXPECT_EQ(files_on_disk().size(), 3u);
  // The result counts bytes, not files: 100 from part 0 plus 10 from part 2. The finished object
  // is older than the cutoff too and must survive.
  EXPECT_EQ(store_->remove_abandoned_writes(Path::from("dir"), now + std::chrono::hours(1)), 110u);
  EXPECT_EQ(files_on_disk(), std::vector<std::string>{"dir/kept"});
}

// Folders left empty go from the given one upwards, never past the stop; a folder that holds
// anything (a hidden staging file included) ends the walk.
TEST_F(LocalStoreTest, EmptyFoldersGoUpToTheStop) {
  // One layout on disk, one call, and the folders expected to remain. The folder and stop paths
  // are relative to the root, while folders_after is relative to "t" and must be sorted.
  struct Case {
    std::vector<std::string> files;  // written, then every one but the kept ones deleted
    std::vector<std::string> kept;
    std::string folder;
    std::string stop;
    size_t removed;
    std::vector<std::string> folders_after;  // below "t"
  };
  // In the first case a and then u are removed and the walk ends at the stop t/i, giving 2. In the
  // second, u still holds y, so only a goes. The next three remove nothing: the folder is the stop
  // itself, the stop is not above the folder, or the folder does not exist. The last keeps a
  // staging file, which also holds its folder in place.
  const Case cases[] = {
      {{"t/i/u/a/x"}, {}, "t/i/u/a", "t/i", 2, {"i"}},
      {{"t/i/u/a/x", "t/i/u/y"}, {"t/i/u/y"}, "t/i/u/a", "t/i", 1, {"i", "i/u"}},
      {{"t/i/u/x"}, {}, "t/i/u", "t/i/u", 0, {"i", "i/u"}},
      {{"t/i/u/x"}, {}, "t/i/u", "elsewhere", 0, {"i", "i/u"}},
      {{"t/i/u/x"}, {}, "t/i/u/gone", "t/i", 0, {"i", "i/u"}},
      {{"t/i/u/x", "t/i/u/x#0123456789abcdef"},
       {"t/i/u/x#0123456789abcdef"},
       "t/i/u",
       "t",
       0,
       {"i", "i/u"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder + " up to " + c.stop);
    fs::remove_all(root_ / "t");
    for (const std::string& file : c.files) {
      fs::create_directories((root_ / file).parent_path());
      // Files are written directly to disk, because the last case needs a file with a staging
      // name.
      std::ofstream(root_ / file) << "x";
    }
    for (const std::string& file : c.files) {
      // Deleting through the file system leaves the emptied folders standing for the call under
      // test.
      if (std::find(c.kept.begin(), c.kept.end(), file) == c.kept.end()) fs::remove(root_ / file);
    }
    auto removed = store_->remove_empty_folders(Path::from(c.folder), Path::from(c.stop));
    ASSERT_TRUE(removed.has_value()) << removed.error().to_string();
    EXPECT_EQ(*removed, c.removed);
    std::vector<std::string> folders;
    for (const auto& entry : fs::recursive_directory_iterator(root_ / "t")) {
      if (entry.is_directory()) folders.push_back(fs::relative(entry.path(), root_ / "t"));
    }
    std::sort(folders.begin(), folders.end());
    EXPECT_EQ(folders, c.folders_after);
  }
  EXPECT_TRUE(fs::exists(root_));
  EXPECT_EQ(*store_->remove_empty_folders(Path::from("t"), Path()), 0u);  // not empty
}

// Every write that returns has reached the disk, name included: each rename into place (or
// link) and each new folder is followed by a sync of the folder that holds it before the
// call returns. The writes run in a child of this binary under strace, which records the
// system calls; the child marks the end of each call with an access() of a marker name.
TEST_F(LocalStoreTest, WritesSyncTheirFolderBeforeTheyReturn) {
  // With the variable set, this process is the traced child: it performs the writes on the given
  // folder, marking the end of each, and checks nothing itself. The parent judges the trace.
  if (const char* folder = std::getenv("QUARN_LOCAL_STORE_SYNC_CHILD")) {
    auto store = *new_local_store_with_prefix(folder);
    int marks = 0;
    // The marker file need not exist. Even a failed access() is recorded, and its place in the
    // trace separates one write from the next.
    auto mark = [&] {
      (void)::access((fs::path(folder) / fmt::format("mark-{}", marks++)).c_str(), F_OK);
    };
    Bytes bytes(std::string("bytes"));
    (void)store->put(Path::from("a/b/put"), bytes);
    mark();
    (void)store->put_opts(Path::from("a/create"), bytes, {PutMode::Create, {}, {}});
    mark();
    auto tag = store->head(Path::from("a/create"))->e_tag;
    (void)store->put_opts(Path::from("a/create"), bytes, {PutMode::Update, {tag, {}}, {}});
    mark();
    auto upload = store->put_multipart(Path::from("c/parts"));
    (void)(*upload)->put_part(0, bytes);
    (void)(*upload)->complete();
    mark();
    (void)store->copy(Path::from("a/create"), Path::from("d/copy"));
    mark();
    (void)store->copy_if_not_exists(Path::from("a/create"), Path::from("d/copy2"));
    mark();
    (void)store->rename(Path::from("d/copy"), Path::from("e/moved"));
    mark();
    (void)store->rename_if_not_exists(Path::from("d/copy2"), Path::from("d/moved2"));
    mark();
    return;
  }
  const char* ci = std::getenv("CI");
  if (::access("/usr/bin/strace", X_OK) != 0) {
    // On CI a missing strace is a failure, so the check cannot silently drop out there; elsewhere
    // the test is skipped. An empty CI variable counts as unset.
    if (ci && *ci) FAIL() << "strace is not installed";
    GTEST_SKIP() << "strace is not installed";
  }
  fs::path log = root_ / "trace.log";
  fs::create_directories(root_ / "data");
  // Traced paths are compared by prefix with this one, so symbolic links are resolved before the
  // child gets it.
  fs::path data = fs::canonical(root_ / "data");
  std::string self = fs::read_symlink("/proc/self/exe").string();
  // LeakSanitizer cannot watch a process that strace traces, so a sanitizer build's child
  // runs without it (the same writes run leak-checked in the other tests).
  std::string command = fmt::format(
      "QUARN_LOCAL_STORE_SYNC_CHILD='{}' "
      "ASAN_OPTIONS=\"${{ASAN_OPTIONS:+$ASAN_OPTIONS:}}detect_leaks=0\" "
      "/usr/bin/strace -f -qq -s 4096 -o '{}' "
      "-e trace=openat,rename,renameat2,link,mkdir,fsync,access '{}' "
      "--gtest_filter=LocalStoreTest.WritesSyncTheirFolderBeforeTheyReturn >/dev/null 2>&1",
      data.string(), log.string(), self);
  // strace passes on the exit status of the program it runs, so a failing child stops the test
  // here too.
  ASSERT_EQ(std::system(command.c_str()), 0) << command;

  // Per thread: the folder each descriptor was opened on, and the folders that must be
  // synced before the next mark.
  std::ifstream in(log);
  std::map<std::string, std::map<int, std::string>> open_folders;
  std::map<std::string, std::set<std::string>> owed;
  std::set<std::string> placed;
  int marks = 0;
  // The patterns for opens, renames, new folders and syncs match only calls that succeeded, since
  // a failed call changes nothing on disk. The first capture is the thread id that strace -f puts
  // in front of each line.
  const std::regex opened(
      R"re(^(\d+) +openat\(AT_FDCWD, "([^"]+)", [^)]*O_DIRECTORY[^)]*\) += (\d+))re");
  const std::regex renamed(
      R"re(^(\d+) +(rename|renameat2|link)\((?:AT_FDCWD, )?"[^"]+", (?:AT_FDCWD, )?"([^"]+)"[^)]*\) += 0)re");
  const std::regex made(R"re(^(\d+) +mkdir\("([^"]+)", [^)]*\) += 0)re");
  const std::regex synced(R"re(^(\d+) +fsync\((\d+)\) += 0)re");
  const std::regex marked(R"re(^(\d+) +access\("[^"]*/mark-\d+")re");
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_search(line, m, opened)) {
      // Descriptor numbers are reused, so a later open of a folder replaces what the number meant
      // before.
      open_folders[m[1]][std::stoi(m[3])] = m[2];
    } else if (std::regex_search(line, m, renamed)) {
      std::string target = m[3];
      if (!target.starts_with(data.string())) continue;
      placed.insert(fs::path(target).filename().string());
      // The new name lives in the parent folder, so that is the folder to sync. Writing a/b/put
      // into an empty root owes three syncs: the root for a, a for b, and a/b for the file.
      owed[m[1]].insert(fs::path(target).parent_path().string());
    } else if (std::regex_search(line, m, made)) {
      std::string folder = m[2];
      if (!folder.starts_with(data.string())) continue;
      owed[m[1]].insert(fs::path(folder).parent_path().string());
    } else if (std::regex_search(line, m, synced)) {
      // The fsync of a descriptor that was never recorded looks up an empty name, and erasing that
      // settles no debt.
      owed[m[1]].erase(open_folders[m[1]][std::stoi(m[2])]);
    } else if (std::regex_search(line, m, marked)) {
      EXPECT_EQ(owed[m[1]], std::set<std::string>{}) << "unsynced before mark " << marks;
      // Cleared after the check so that one missed sync is reported once and not again at each
      // later mark.
      owed[m[1]].clear();
      ++marks;
    }
  }
  // One mark for each of the eight writes. Fewer would mean that the child stopped early or that
  // the trace was not understood, and the checks above would have passed without testing anything.
  EXPECT_EQ(marks, 8);
  // Seven names for eight writes, because the update replaces "create" again. This shows that the
  // rename pattern really matched.
  for (const char* name : {"put", "create", "parts", "copy", "copy2", "moved", "moved2"})
    EXPECT_TRUE(placed.contains(name)) << name;
}

// Without a prefix the store starts at the file-system root, so a path built from an absolute file
// name must find that file.
TEST(LocalStoreAbsoluteTest, ObjectPathOfALocalFileIsItsAbsolutePath) {
  fs::path file =
      fs::temp_directory_path() / ("absolute-" + std::to_string(std::random_device{}()));
  std::ofstream(file) << "content";
  auto path = Path::from_filesystem_path(file);
  ASSERT_TRUE(path.has_value());
  auto store = new_local_store();
  EXPECT_EQ(store->get(*path)->bytes.to_string(), "content");
  EXPECT_EQ(store->to_string(), "LocalFileSystem(file:///)");
  fs::remove(file);
  EXPECT_FALSE(new_local_store_with_prefix("/no/such/root").has_value());
}

}  // namespace
}  // namespace objstore
