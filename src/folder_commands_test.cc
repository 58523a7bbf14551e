/*
 * Runs the folder commands against a real table, with real picture and thumbnail files below
 * `home_`, then checks rows, files, queued paths and progress. The fixture gives each test its own
 * state, a clock that moves only when told to, and a pending set that is passed in place of the
 * global one, so no queued path leaks between tests. The indexing step is the lever: tests pass
 * `index_images` itself, or a lambda that records batches, fails, advances the clock or runs a
 * second command from inside a batch. That last form replays the interleaving of two commands on
 * one thread, with a fixed order of steps. Rows are read back from the table after each command,
 * not from what the command returned.
 */
#include "src/folder_commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <vips/vips.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "platform/base/log.h"
#include "platform/runtime/time.h"
#include "quarndb/query_builder.h"
#include "src/command_testing.h"
#include "src/image_walk.h"
#include "src/index_images.h"
#include "src/path_utils.h"
#include "src/pending_paths.h"
#include "src/result_decoding.h"
#include "src/settings_store.h"

namespace zelvo_client {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;

// A 4 × 4 grey PNG; `shade` makes files of different signs.
void write_png(const fs::path& path, int shade) {
  // A static initialiser runs once per process, so libvips is started before its first operation
  // and not again for later pictures. `VIPS_INIT` returns 0 on success.
  static const bool ready = VIPS_INIT("folder_commands_test") == 0;
  ASSERT_TRUE(ready);
  VipsImage* black = nullptr;
  VipsImage* grey = nullptr;
  ASSERT_EQ(vips_black(&black, 4, 4, NULL), 0);
  // Computes black × 1.0 + `shade` for each pixel, so shade 7 gives a picture of all 7s. The
  // modulo keeps the value in the 8-bit range: 263 gives 7 again, hence shades 256 apart make the
  // same picture. "uchar" keeps the output 8-bit; without it the result would be float.
  ASSERT_EQ(vips_linear1(black, &grey, 1.0, double(shade % 256), "uchar", TRUE, NULL), 0);
  fs::create_directories(path.parent_path());
  // The extension picks the format, so "cut.jpg" becomes a JPEG and not a PNG. libvips works
  // lazily: the pixels are computed here, so both images have to stay referenced until this call
  // returns.
  ASSERT_EQ(vips_image_write_to_file(grey, path.c_str(), NULL), 0) << vips_error_buffer();
  g_object_unref(grey);
  g_object_unref(black);
}

// Base of all tests here. `pic` makes a file, `at` only spells a path, `row` builds a row whose
// picture need not exist, and `rows_by_path` reads the table back.
class FolderCommands : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    // The key has to be stored before `setup()` runs, because the check below expects the state to
    // come up with a client already made from it.
    write_auth({{"apikey", "key-1"}});
    ::testing::internal::CaptureStdout();  // "create dir: " lines
    state_ = setup();
    ::testing::internal::GetCapturedStdout();
    // Stops early when there is no client: every test that really indexes would otherwise fail
    // later with "server not ready", far from the cause.
    ASSERT_TRUE(state_ && state_->server.read().client);
    // Only the path is set. The folder comes into being with the first `pic` or
    // `create_directories`, so a test that needs it on disk has to make it.
    pics_ = home_ / "pics";
  }

  std::string pic(const std::string& relative, int shade = 7) {
    fs::path path = pics_ / relative;
    write_png(path, shade);
    return path.string();
  }
  // Touches no disk, so it serves for paths that must be missing as well as for rows without a
  // picture.
  std::string at(const std::string& relative) const { return (pics_ / relative).string(); }

  // A row as indexing leaves it, with a real thumbnail file.
  ImgIdxRow row(const std::string& path, const std::string& root) {
    ImgIdxRow r;
    r.id = new_hex_id();
    r.path = path;
    r.name = fs::path(path).filename().string();
    r.root = root;
    // The sign is taken from the path and not from file contents, so the row can be built when no
    // picture lies at `path`.
    r.sign = sha256_hex(std::string_view(path));
    const std::vector<uint8_t> bytes = {1, 2, 3};
    ::testing::internal::CaptureStdout();
    // The three bytes are no picture; the tests that use these rows only ask whether the file
    // exists. The thumbnail is stored by `root`, so rows of different roots get different folders.
    // `value()` throws if the write fails.
    r.thumbnail = write_thumbnail(root, bytes, ImageFormat::Png).value().string();
    ::testing::internal::GetCapturedStdout();
    r.desc = "a picture";
    // A vector of full length together with `idxed` makes the row count as indexed. The rescan
    // test clears both to get a row that still needs work.
    r.embedding = std::vector<float>(kEmbeddingDimension, 0.5f);
    r.idxed = true;
    return r;
  }
  void add(const std::vector<ImgIdxRow>& rows) { ASSERT_TRUE(add_image_rows(*state_->db, rows)); }

  // Every row as path → (id, name, root, thumbnail).
  std::map<std::string, ZelvoResult> rows_by_path() {
    // No filter is set, so the stream covers the whole table, whatever the root of a row.
    auto stream = quarndb::query_execute(quarndb::new_query_builder(state_->db->table));
    // EXPECT and an explicit return, because ASSERT cannot be used in a function that returns a
    // value.
    EXPECT_TRUE(stream);
    std::map<std::string, ZelvoResult> out;
    if (!stream) return out;
    // `next()` gives nothing at the end of the stream, and otherwise a result that may hold an
    // error. An error is reported and ends the loop, so the map then holds only what was read
    // before it.
    while (auto item = stream->next()) {
      EXPECT_TRUE(*item);
      if (!*item) break;
      std::vector<ZelvoResult> results = batch_to_results(***item).value();
      // Keyed by path: `size()` counts distinct paths, and of several rows with one path the last
      // one read wins.
      for (ZelvoResult& r : results) out[r.path] = r;
    }
    return out;
  }
  std::vector<std::string> paths() {
    std::vector<std::string> out;
    // The map is sorted, so the paths come out in text order and not in table order. Tests with a
    // fixed `ElementsAre` list rely on that.
    for (const auto& [path, r] : rows_by_path()) out.push_back(path);
    return out;
  }

  // The indexing routine, recording each batch before running it.
  IndexBatch recording(std::vector<std::vector<std::string>>& batches) {
    // Holds `batches` by reference, so the vector has to outlive the returned callback. Recording
    // comes first so that a batch whose indexing fails is seen too.
    return [&batches](std::span<const fs::path> batch, std::string_view root, const AppState& state,
                      bool rename, PendingPaths& pending) {
      batches.emplace_back(texts(batch));
      return index_images(batch, root, state, rename, pending);
    };
  }
  static std::vector<std::string> texts(std::span<const fs::path> batch) {
    // Copies the texts, because the span is only a view of the batch during the call, while the
    // tests compare after the command has ended.
    std::vector<std::string> out;
    for (const fs::path& p : batch) out.push_back(p.string());
    return out;
  }

  std::shared_ptr<AppState> state_;
  fs::path pics_;
  // Has to be declared before `pending_`: members are initialised in order of declaration, and
  // `pending_` takes this clock. Time stands still unless a test advances it, so no queued path
  // expires by accident in a slow run.
  std::shared_ptr<runtime::ManualClock> clock_ = std::make_shared<runtime::ManualClock>();
  PendingPaths pending_{clock_};
};

// --- Folder indexing -----------------------------------------------------------------

TEST_F(FolderCommands, TwelvePicturesGoInBatchesOfFiveFiveAndTwoInWalkOrder) {
  // Odd numbers go into "sub", even ones into the root, so the walk has to cross a folder border.
  // Each shade differs, and so does each file.
  for (int i = 0; i < 12; ++i) pic((i % 2 ? "sub/" : "") + std::to_string(i) + ".png", i);
  // The expected order is taken from the walker itself; the test fixes that batches keep that
  // order, not what the order is.
  const std::vector<std::string> walked = list_image_files(pics_.string()).value();
  ASSERT_EQ(walked.size(), 12u);
  std::vector<std::vector<std::string>> batches;
  ASSERT_TRUE(
      index_in_batches(walked, pics_.string(), false, state_, recording(batches), pending_));
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(batches[0], std::vector<std::string>(walked.begin(), walked.begin() + 5));
  EXPECT_EQ(batches[1], std::vector<std::string>(walked.begin() + 5, walked.begin() + 10));
  EXPECT_EQ(batches[2], std::vector<std::string>(walked.begin() + 10, walked.end()));
  EXPECT_THAT(paths(), UnorderedElementsAreArray(walked));
  // A finished path must leave the set, or a later command would take it for one still to be done.
  for (const std::string& path : walked) EXPECT_FALSE(pending_.is_pending(path)) << path;

  // The command itself: the same files again, each row replaced.
  service_.clear_requests();
  ASSERT_TRUE(after_add_imgdir(pics_.string(), false, state_, index_images, pending_));
  // Twelve pictures in batches of 5, 5 and 2 make three requests: one for each batch, not one for
  // each picture.
  EXPECT_EQ(service_.requests().size(), 3u);
  // Still 12 and not 24: indexing a known path puts the new row in place of the old one.
  EXPECT_EQ(rows_by_path().size(), 12u);
}

TEST_F(FolderCommands, FoldersWithoutPicturesAndMissingRootsIndexNothing) {
  // Lies in `home_`, above the folder that is walked. The walk below finds only the empty folder.
  std::ofstream(home_ / "notes.txt") << "x";
  fs::create_directories(pics_ / "empty");
  ASSERT_TRUE(after_add_imgdir(pics_.string(), false, state_, index_images, pending_));
  auto missing = after_add_imgdir(at("missing"), false, state_, index_images, pending_);
  // A folder with no pictures is a success, a folder that is not there is a failure; the page can
  // tell the two apart.
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), AppErrorKind::Internal);
  EXPECT_THAT(missing.error().text(), HasSubstr("No such file or directory"));
  // Checked before the picture below is indexed, since that one does send a request.
  EXPECT_TRUE(service_.requests().empty());

  // A root that is a picture indexes that one file.
  const std::string one = pic("one.png");
  ASSERT_TRUE(after_add_imgdir(one, false, state_, index_images, pending_));
  EXPECT_THAT(paths(), ElementsAre(one));
}

TEST_F(FolderCommands, ACameraFolderIsIndexedWhateverTheCaseOfItsExtensions) {
  const std::vector<std::string> taken = {pic("DCIM/IMG_0001.JPG", 1), pic("DCIM/IMG_0002.JPEG", 2),
                                          pic("DCIM/Screenshot.PNG", 3)};
  ASSERT_TRUE(after_add_imgdir(pics_.string(), false, state_, index_images, pending_));
  EXPECT_THAT(paths(), UnorderedElementsAreArray(taken));
  // A file that cannot be read as a picture would be listed here, so empty lists show that all
  // three were indexed and none was passed over.
  for (const FolderProgress& f : state_->progress->snapshot()) EXPECT_TRUE(f.skipped.empty());
}

// The page refuses such folders before it stores them; so does each command, in the same
// words, before it reads or writes anything.
TEST_F(FolderCommands, FoldersOutsideTheHomeFolderAreRefusedByEveryCommand) {
  fs::create_directories(pics_);
  // The link's own path starts with the home folder's text, but it leads outside. It is refused
  // only if links are resolved before the comparison.
  fs::create_directory_symlink("/etc", pics_ / "etc-link");
  using Command = std::function<Result<void>(const std::string&)>;
  // Wraps the three commands in one signature, so that each meets the same roots and must answer
  // in the same words.
  const std::pair<const char*, Command> commands[] = {
      {"after_add_imgdir",
       [&](const std::string& root) {
         return after_add_imgdir(root, false, state_, index_images, pending_);
       }},
      {"rescan_imgdir",
       [&](const std::string& root) {
         return rescan_imgdir(root, false, state_, index_images, pending_);
       }},
      {"modify_content",
       [&](const std::string& root) {
         // Names a path below the refused root, so the command has something it could have queued;
         // an empty list would prove nothing.
         return modify_content(root, {root + "/a.png"}, false, state_, index_images, pending_);
       }},
  };
  const std::string home = home_.string();
  for (const auto& [name, command] : commands) {
    // Five ways to be outside: two plain paths, one that starts with the home folder and climbs
    // out by "..", a link that leads out, and a relative path.
    for (const std::string root :
         {std::string("/etc"), std::string("/usr/share/icons/hicolor"), home + "/..",
          (pics_ / "etc-link").string(), std::string("pics")}) {
      SCOPED_TRACE(std::string(name) + " " + root);
      auto refused = command(root);
      ASSERT_FALSE(refused);
      // The message quotes the root as it was given, not its resolved form: for the ".." case it
      // still ends in "/..".
      EXPECT_EQ(app_error_display(refused.error()),
                "Internal error: " + root + " is outside your home folder (" + home +
                    "). Only folders inside it can be watched for changes, so only they can be "
                    "added.");
    }
  }
  EXPECT_TRUE(paths().empty());
  EXPECT_TRUE(service_.requests().empty());
  // No entry at all, not even one with an error: the refusal comes before the progress of a run is
  // started.
  EXPECT_TRUE(state_->progress->snapshot().empty());
  // The home folder itself and what lies in it are taken.
  pic("a.png");
  EXPECT_TRUE(after_add_imgdir(pics_.string(), false, state_, index_images, pending_));
  EXPECT_TRUE(rescan_imgdir(home, false, state_, index_images, pending_));
}

// Only the folders the page stores are answered, each with its pictures in the library,
// also when no command has run for it since the start.
TEST_F(FolderCommands, ProgressAnswersTheStoredFoldersWithTheirRowsInTheLibrary) {
  const std::string kept = at("kept"), gone = at("gone");
  // Rows only, without pictures on disk: the stored count comes from the table and not from a
  // walk.
  add({row(kept + "/a.png", kept), row(kept + "/b.png", kept), row(gone + "/c.png", gone)});
  // A run that has ended. Without the `finish`, the folder would count as one a command is at work
  // on and would stay in the answer although the page does not store it.
  state_->progress->start(gone, 1);
  state_->progress->finish(gone, std::nullopt);
  auto folders = open_settings_store(kImgDirStoreName);
  ASSERT_TRUE(folders);
  (*folders)->set(kept, {{"name", "kept"}, {"root", kept}, {"enableRename", false}});
  auto answer = indexing_progress(state_);
  ASSERT_TRUE(answer) << app_error_display(answer.error());
  nlohmann::json progress = nlohmann::json::parse(*answer);
  ASSERT_EQ(progress.size(), 1u) << *answer;
  EXPECT_EQ(progress[0]["root"], kept);
  // Two of the three rows: "c.png" has the other root and must not be counted here.
  EXPECT_EQ(progress[0]["stored"], 2);
  // No command has run for this folder, so its run counters are zero while its rows are counted
  // all the same.
  EXPECT_EQ(progress[0]["queued"], 0);
  EXPECT_EQ(state_->progress->snapshot().size(), 1u);  // the other is forgotten

  add({row(kept + "/c.png", kept)});
  // The count may be kept between calls, but not across a change of the table: the added row has
  // to turn 2 into 3.
  EXPECT_EQ(nlohmann::json::parse(indexing_progress(state_).value())[0]["stored"], 3);
}

TEST_F(FolderCommands, ModifyContentTakesFilesAndMissingPathsButNoFolders) {
  const std::string a = pic("a.png");
  // A folder with a picture's name: only the look at the disk can tell it apart from a file.
  fs::create_directories(at("folder.png"));
  const std::vector<std::string> reported = {at("deleted.png"), at("folder.png"), a,
                                             at("photo.gif"), a};
  std::vector<std::vector<std::string>> batches;
  // Reports success without reading anything, since "deleted.png" does not exist and real indexing
  // is not the point here.
  const IndexBatch record = [&](std::span<const fs::path> batch, std::string_view, const AppState&,
                                bool, PendingPaths&) -> Result<void> {
    batches.emplace_back(texts(batch));
    return {};
  };
  ASSERT_TRUE(modify_content(pics_.string(), reported, false, state_, record, pending_));
  ASSERT_EQ(batches.size(), 1u);
  // Of five reports three remain: the folder and the unsupported name drop out, the missing file
  // stays, and `a` is there twice because duplicates are not merged.
  EXPECT_THAT(batches[0], ElementsAre(at("deleted.png"), a, a));
}

TEST_F(FolderCommands, ASecondBatchThatFailsKeepsTheFirstAndLeavesTheRestQueued) {
  std::vector<std::string> files;
  for (int i = 0; i < 12; ++i) files.push_back(pic(std::to_string(i) + ".png", i));
  int calls = 0;
  const IndexBatch failing_second = [&](std::span<const fs::path> batch, std::string_view root,
                                        const AppState& state, bool rename,
                                        PendingPaths& pending) -> Result<void> {
    // Fails before `index_images` is reached, so the second batch leaves no row behind, and the
    // rows found later can only come from the first.
    if (++calls == 2) return std::unexpected(AppError::internal("upsert failed"));
    return index_images(batch, root, state, rename, pending);
  };
  auto outcome = index_in_batches(files, pics_.string(), false, state_, failing_second, pending_);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), AppError::internal("upsert failed"));
  EXPECT_EQ(calls, 2);
  EXPECT_THAT(paths(), UnorderedElementsAreArray(
                           std::vector<std::string>(files.begin(), files.begin() + 5)));
  // Files 0 to 4 are finished; 5 to 9 belong to the failed batch and 10 and 11 were never tried.
  // All seven remain queued.
  for (int i = 0; i < 12; ++i) EXPECT_EQ(pending_.is_pending(files[size_t(i)]), i >= 5) << i;
}

// Six batches of 15 s each: without a refresh, the paths queued at the start would expire
// at 60 s and the last batches would be dropped while the command reports success.
TEST_F(FolderCommands, ACommandLongerThanAMinuteIndexesEveryPath) {
  std::vector<std::string> files;
  // Spelled but not created: the indexing below never opens them. Thirty paths make six batches,
  // 90 s in all.
  for (int i = 0; i < 30; ++i) files.push_back(at(std::to_string(i) + ".png"));
  const std::string stray = at("queued-by-nobody.png");
  // Queued at 0 s like the others, but no command carries it, so nothing renews it. It must be
  // gone by 90 s, which shows that the refresh covers the command's own paths only.
  pending_.queue(stray);
  std::vector<std::string> indexed;
  const IndexBatch slow = [&](std::span<const fs::path> batch, std::string_view, const AppState&,
                              bool, PendingPaths& pending) -> Result<void> {
    for (const fs::path& p : batch) {
      // Checked before the clock moves. The fifth batch starts at 60 s and the sixth at 75 s, so
      // these two would fail here if their time were not restarted each round.
      EXPECT_TRUE(pending.is_pending(p.string()));
      indexed.push_back(p.string());
    }
    clock_->advance(std::chrono::seconds(15));
    return {};
  };
  ASSERT_TRUE(index_in_batches(files, pics_.string(), false, state_, slow, pending_));
  EXPECT_EQ(indexed, files);
  EXPECT_FALSE(pending_.is_pending(stray));
}

TEST_F(FolderCommands, APathAnotherCommandIndexedMeanwhileIsSkipped) {
  std::vector<std::string> files;
  // Six paths, so that exactly one, `files[5]`, is left for a second round.
  for (int i = 0; i < 6; ++i) files.push_back(at(std::to_string(i) + ".png"));
  std::vector<std::vector<std::string>> outer, inner;
  const IndexBatch record_inner = [&](std::span<const fs::path> batch, std::string_view,
                                      const AppState&, bool, PendingPaths&) -> Result<void> {
    inner.emplace_back(texts(batch));
    return {};
  };
  const IndexBatch outer_index = [&](std::span<const fs::path> batch, std::string_view root,
                                     const AppState& state, bool rename,
                                     PendingPaths& pending) -> Result<void> {
    outer.emplace_back(texts(batch));
    // While the first batch runs, another command queues, indexes and finishes the last
    // path.
    if (outer.size() == 1) {
      // The inner command gets the same pending set; that is the only way the outer one can learn
      // of its work. It queues, indexes and finishes `files[5]`, so the outer command's second
      // round finds nothing pending. This needs the set to be unlocked while a batch runs.
      EXPECT_TRUE(
          index_in_batches({files[5]}, std::string(root), rename, state_, record_inner, pending));
      (void)state;
    }
    return {};
  };
  ASSERT_TRUE(index_in_batches(files, pics_.string(), false, state_, outer_index, pending_));
  // One call and not two: a round with nothing left to do must not call the indexing with an empty
  // batch.
  EXPECT_EQ(outer.size(), 1u);
  EXPECT_THAT(inner, ElementsAre(ElementsAre(files[5])));
}

// --- rename --------------------------------------------------------------------------

TEST_F(FolderCommands, RenamingAFileMovesItsRowOrItsQueuedEntry) {
  const std::string old_path = at("old.png");
  // Has to exist on disk: the command looks at what the new path is to choose between file, folder
  // and nothing. The old path needs only its row.
  const std::string new_path = pic("new.png");
  const ImgIdxRow before = row(old_path, pics_.string());
  add({before});
  ASSERT_TRUE(rename({old_path, new_path}, state_, pending_));
  auto rows = rows_by_path();
  ASSERT_EQ(rows.size(), 1u);
  const ZelvoResult& moved = rows.at(new_path);
  EXPECT_EQ(moved.name, "new.png");
  // The same id, thumbnail and description show that the row was changed in place and not indexed
  // again, which would cost a request and give a new id.
  EXPECT_EQ(moved.id, before.id);
  EXPECT_EQ(moved.thumbnail, before.thumbnail);
  EXPECT_EQ(moved.desc, before.desc);
  EXPECT_TRUE(moved.idxed);

  // A queued file: the entry records the new path, and no row changes.
  const std::string queued = at("queued.png");
  const std::string queued_new = pic("queued-new.png");
  pending_.queue(queued);
  ASSERT_TRUE(rename({queued, queued_new}, state_, pending_));
  // The entry stays under the old path and holds the new one as its value; the new path is not a
  // key of its own. Whoever holds the old path can thus still find its entry.
  EXPECT_EQ(pending_.read(queued), PendingEntry{queued_new});
  EXPECT_FALSE(pending_.is_pending(queued_new));
  EXPECT_EQ(rows_by_path().size(), 1u);

  // A file without a row, and a new path that is gone again: success, nothing changes.
  const uint64_t version = state_->db->table->table_version().value();
  ASSERT_TRUE(rename({at("never.png"), pic("never-new.png")}, state_, pending_));
  ASSERT_TRUE(rename({new_path, at("gone.png")}, state_, pending_));
  EXPECT_EQ(rows_by_path().count(new_path), 1u);
  // Two calls, at most one new version: the update that matches no row may commit one, but the
  // second call, whose new path does not exist, must not touch the table.
  EXPECT_LE(state_->db->table->table_version().value(), version + 1);
}

TEST_F(FolderCommands, RenamingAFolderMovesEveryRowInsideItAndKeepsTheIds) {
  const std::string root = pics_.string();
  const std::vector<ImgIdxRow> rows = {row(at("2023/a.jpg"), root), row(at("2023/x/b.jpg"), root),
                                       row(at("2023-summer/c.jpg"), root)};
  add(rows);
  // Only the target folder is made. The rows' pictures need not exist, since the move works on the
  // stored paths alone.
  fs::create_directories(at("trips"));
  ASSERT_TRUE(rename({at("2023"), at("trips")}, state_, pending_));
  auto after = rows_by_path();
  ASSERT_EQ(after.size(), 3u);
  // The part after the old folder is kept: "2023/a.jpg" becomes "trips/a.jpg" and "2023/x/b.jpg"
  // becomes "trips/x/b.jpg".
  EXPECT_EQ(after.at(at("trips/a.jpg")).id, rows[0].id);
  EXPECT_EQ(after.at(at("trips/a.jpg")).name, "a.jpg");
  EXPECT_EQ(after.at(at("trips/x/b.jpg")).id, rows[1].id);
  // "2023-summer" starts with the text "2023" but is not inside it, so its path stays.
  EXPECT_EQ(after.at(at("2023-summer/c.jpg")).id, rows[2].id);

  // Nothing inside: the merge runs on an empty batch and changes no row.
  fs::create_directories(at("empty-new"));
  ASSERT_TRUE(rename({at("empty-old"), at("empty-new")}, state_, pending_));
  EXPECT_EQ(rows_by_path().size(), 3u);
}

// --- Names that filters must take literally ------------------------------------------

TEST_F(FolderCommands, QuotesWildcardsAndLettersInNamesMatchOnlyThemselves) {
  // Each folder beside a sibling that a careless pattern would also take.
  const std::pair<std::string, std::string> folders[] = {
      {"it's", "its"}, {"100%", "100x"},         {"a_b", "axb"},
      {"x^%", "x^^"},  {"Zoë 北京", "Zoe 北京"}, {"2023", "2023-summer"},
  };
  const std::string root = pics_.string();
  for (const auto& [name, sibling] : folders) {
    SCOPED_TRACE(name);
    // Four rows for each name. For "100%": "100%/1.png" and "100%.png" are meant, while
    // "100x/1.png" would match if % were a wildcard, and "100%.png.jpg" would match if a mere
    // common beginning were enough.
    const ImgIdxRow inside = row(at(name + "/1.png"), root);
    const ImgIdxRow beside = row(at(sibling + "/1.png"), root);
    const ImgIdxRow file = row(at(name + ".png"), root);
    const ImgIdxRow file_sibling = row(at(name + ".png.jpg"), root);
    add({inside, beside, file, file_sibling});

    fs::create_directories(at("moved " + name));
    ASSERT_TRUE(rename({at(name), at("moved " + name)}, state_, pending_));
    EXPECT_EQ(rows_by_path().at(at("moved " + name + "/1.png")).id, inside.id);
    // The sibling keeps its path and its id: the merge neither moved nor rewrote it as a new row.
    EXPECT_EQ(rows_by_path().at(at(sibling + "/1.png")).id, beside.id);

    // One delete of a folder and one of a file, both by path alone. No picture exists for these
    // rows, so it is the rows that decide what is removed.
    ASSERT_TRUE(delete_path(at("moved " + name), state_, pending_));
    ASSERT_TRUE(delete_path(at(name + ".png"), state_, pending_));
    EXPECT_THAT(paths(), UnorderedElementsAre(at(name + ".png.jpg"), at(sibling + "/1.png")));
    EXPECT_FALSE(fs::exists(inside.thumbnail));
    EXPECT_FALSE(fs::exists(file.thumbnail));
    EXPECT_TRUE(fs::exists(beside.thumbnail));
    EXPECT_TRUE(fs::exists(file_sibling.thumbnail));
    // Empties the table before the next name, whose exact list of paths would otherwise include
    // leftovers. These two deletes also show that the sibling names work as targets.
    ASSERT_TRUE(delete_path(at(sibling), state_, pending_));
    ASSERT_TRUE(delete_path(at(name + ".png.jpg"), state_, pending_));
    ASSERT_TRUE(paths().empty());
  }
}

// --- delete --------------------------------------------------------------------------

TEST_F(FolderCommands, DeletingAFolderTakesEveryRowAndThumbnailInsideIt) {
  const std::string root = pics_.string();
  const std::vector<ImgIdxRow> rows = {row(at("d/a.png"), root), row(at("d/x/y/b.png"), root),
                                       row(at("keep.png"), root)};
  add(rows);
  // The thumbnail lines are written at Debug, so the capture has to be opened at that level, and
  // before the command runs.
  base::LogCapture log(base::LevelFilter::Debug);
  ASSERT_TRUE(delete_path(at("d"), state_, pending_));
  EXPECT_THAT(paths(), ElementsAre(at("keep.png")));
  EXPECT_FALSE(fs::exists(rows[0].thumbnail));
  EXPECT_FALSE(fs::exists(rows[1].thumbnail));
  EXPECT_TRUE(fs::exists(rows[2].thumbnail));
  EXPECT_TRUE(log.contains("remove thumbnail: " + rows[1].thumbnail));

  // Nothing there: success, and what was queued below it is cancelled all the same.
  pending_.queue(at("none/q.png"));
  // Starts with the text "none" but does not lie inside the folder "none", so it has to stay
  // queued.
  pending_.queue(at("nonexistent.png"));
  ASSERT_TRUE(delete_path(at("none"), state_, pending_));
  EXPECT_FALSE(pending_.is_pending(at("none/q.png")));
  EXPECT_TRUE(pending_.is_pending(at("nonexistent.png")));
  EXPECT_THAT(paths(), ElementsAre(at("keep.png")));
}

TEST_F(FolderCommands, AThumbnailRemovedByHandFailsTheDeleteAfterItsRowsAreGone) {
  const std::string root = pics_.string();
  const std::vector<ImgIdxRow> rows = {row(at("d/a.png"), root), row(at("d/b.png"), root)};
  add(rows);
  // Takes away the file but leaves the row that names it, so the delete meets a thumbnail it
  // cannot remove.
  fs::remove(rows[0].thumbnail);
  auto outcome = delete_path(at("d"), state_, pending_);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), AppError::internal("No such file or directory"));
  // Both rows are gone despite the failure, because the rows are deleted before the first file is
  // touched. Calling the command again would find no rows to work on.
  EXPECT_TRUE(paths().empty());
}

TEST_F(FolderCommands, ADeletedFolderQueuedForIndexingGetsNoRow) {
  std::vector<std::string> files;
  for (int i = 0; i < 7; ++i) files.push_back(pic("d/" + std::to_string(i) + ".png", i));
  int calls = 0;
  const IndexBatch delete_during_first = [&](std::span<const fs::path> batch, std::string_view root,
                                             const AppState& state, bool rename,
                                             PendingPaths& pending) -> Result<void> {
    // Indexes first, so that there are five rows for the delete to take. The other order would
    // leave nothing to delete and test only the cancelling.
    QUARN_TRY(index_images(batch, root, state, rename, pending));
    if (++calls == 1) {
      // Runs between two rounds with the same pending set: it deletes the rows of files 0 to 4 and
      // cancels files 5 and 6, which are still queued.
      EXPECT_TRUE(delete_path(at("d"), state_, pending));
    }
    return {};
  };
  ASSERT_TRUE(
      index_in_batches(files, pics_.string(), false, state_, delete_during_first, pending_));
  // The second round finds no path pending and ends as a success; a second call would have written
  // rows for deleted pictures.
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(paths().empty());
}

// --- after_remove_imgdir -------------------------------------------------------------

TEST_F(FolderCommands, RemovingAFolderTakesTheRowsOfExactlyThatRoot) {
  const std::string root = pics_.string();
  // The paths of all four rows lie in the same folder; only the `root` text differs, by a trailing
  // slash in one and by letter case in the other. Both of these must survive.
  add({row(at("a.png"), root), row(at("b.png"), root), row(at("c.png"), root + "/"),
       row(at("d.png"), home_.string() + "/PICS")});
  // The thumbnail folder is named by the hash of the root's text, so the root with a trailing
  // slash has a folder of its own.
  const fs::path thumbs = home_ / ".zelvo" / "thumbnails" / sha256_hex(std::string_view(root));
  ASSERT_TRUE(fs::is_directory(thumbs));
  base::LogCapture log(base::LevelFilter::Debug);
  ASSERT_TRUE(after_remove_imgdir(root, state_, pending_));
  EXPECT_THAT(paths(), ElementsAre(at("c.png"), at("d.png")));
  EXPECT_FALSE(fs::exists(thumbs));
  EXPECT_TRUE(log.contains("remove img dir: " + root));
  EXPECT_TRUE(log.contains("remove_thumbnail_dir: " + thumbs.string()));

  // No thumbnail folder: success, and none is made.
  const std::string other = home_.string() + "/other";
  ASSERT_TRUE(after_remove_imgdir(other, state_, pending_));
  EXPECT_FALSE(fs::exists(home_ / ".zelvo" / "thumbnails" / sha256_hex(std::string_view(other))));
}

TEST_F(FolderCommands, ARemovedFoldersQueuedPicturesGetNoRow) {
  std::vector<std::string> files;
  for (int i = 0; i < 7; ++i) files.push_back(pic(std::to_string(i) + ".png", i));
  int calls = 0;
  const IndexBatch remove_during_first = [&](std::span<const fs::path> batch, std::string_view root,
                                             const AppState& state, bool rename,
                                             PendingPaths& pending) -> Result<void> {
    QUARN_TRY(index_images(batch, root, state, rename, pending));
    if (++calls == 1) {
      // Works by root where the delete test works by path: the five rows with this root go, and
      // the two paths still queued below it are cancelled.
      EXPECT_TRUE(after_remove_imgdir(std::string(root), state_, pending));
    }
    return {};
  };
  ASSERT_TRUE(
      index_in_batches(files, pics_.string(), false, state_, remove_during_first, pending_));
  // One call: the cancelled paths are dropped at the start of the second round, so no removed
  // picture comes back.
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(paths().empty());
}

}  // namespace
}  // namespace zelvo_client

// --- rescan_imgdir and progress ------------------------------------------------------

namespace zelvo_client {
namespace {

// What happened while nobody watched: b.png deleted, d.png added, a.png written again, and
// e.png stored without a vector. The rescan indexes a, d and e, deletes b's row and
// thumbnail, and leaves c as it was.
TEST_F(FolderCommands, ARescanFollowsWhatChangedWhileNobodyWatched) {
  const std::string root = pics_.string();
  const std::string a = pic("a.png", 1), b = pic("b.png", 2), c = pic("sub/c.png", 3);
  ASSERT_TRUE(after_add_imgdir(root, false, state_, index_images, pending_));
  // Keeps the ids and thumbnail files of the first run, the only way to tell later which rows were
  // replaced and which were left alone.
  std::map<std::string, ZelvoResult> before = rows_by_path();
  ASSERT_EQ(before.size(), 3u);

  // The picture and the thumbnail both exist and neither is outdated; the missing vector alone
  // must get this row indexed.
  ImgIdxRow unindexed = row(pic("e.png", 5), root);
  unindexed.embedding.reset();
  unindexed.idxed = false;
  unindexed.desc.reset();
  add({unindexed});
  fs::remove(b);
  const std::string d = pic("d.png", 4);
  write_png(a, 9);
  // As if the thumbnail had been made an hour before the picture was written again.
  fs::last_write_time(before[a].thumbnail,
                      fs::file_time_type::clock::now() - std::chrono::hours(1));

  std::vector<std::vector<std::string>> batches;
  ASSERT_TRUE(rescan_imgdir(root, false, state_, recording(batches), pending_));
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_THAT(batches[0], UnorderedElementsAre(a, d, at("e.png")));
  std::map<std::string, ZelvoResult> after = rows_by_path();
  EXPECT_THAT(paths(), UnorderedElementsAre(a, c, d, at("e.png")));
  EXPECT_FALSE(fs::exists(before[b].thumbnail));
  // "c.png" has a row, a vector and a thumbnail no older than the picture, so nothing calls for
  // work and its id stays.
  EXPECT_EQ(after[c].id, before[c].id);
  // Indexing writes a new row with a new id, so a changed id proves that the picture was really
  // taken again.
  EXPECT_NE(after[a].id, before[a].id);
  EXPECT_TRUE(after[at("e.png")].idxed);

  // Nothing changed since: a second look indexes nothing.
  batches.clear();
  // The first rescan made new thumbnails for a, d and e, so none is older than its picture now.
  // Were they not renewed, each rescan would index the same pictures again.
  ASSERT_TRUE(rescan_imgdir(root, false, state_, recording(batches), pending_));
  EXPECT_TRUE(batches.empty());

  // A folder that cannot be walked changes nothing and says why.
  auto missing = rescan_imgdir(at("missing"), false, state_, recording(batches), pending_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), AppErrorKind::Internal);
  // Rows of a, c, d and e. The walk fails before anything is compared, so a folder that is away
  // for a while does not lose its rows.
  EXPECT_EQ(rows_by_path().size(), 4u);
  // The failure is also kept in the progress, under the root that failed, although no path was
  // ever queued for it.
  bool said = false;
  for (const FolderProgress& f : state_->progress->snapshot()) {
    if (f.root == at("missing")) said = f.error == app_error_display(missing.error());
  }
  EXPECT_TRUE(said);
}

// An unknown folder gives a default entry, whose `root` is empty; the last check of the next test
// uses that to see that a folder was forgotten.
FolderProgress progress_of(const AppState& state, const std::string& root) {
  for (const FolderProgress& f : state.progress->snapshot()) {
    if (f.root == root) return f;
  }
  return {};
}

// Eight files, two of them no pictures: queued and handled count all eight, the two are
// skipped until they are indexed or deleted, and a command that fails leaves its words.
TEST_F(FolderCommands, ProgressCountsTheRunAndTheSkippedFiles) {
  const std::string root = pics_.string();
  for (int i = 0; i < 6; ++i) pic(std::to_string(i) + ".png", i);
  const std::string text = at("notes.png"), cut = at("cut.jpg");
  // Has a picture's name, so the walk takes it; that it is no picture shows only when it is read.
  std::ofstream(text) << "not a picture";
  std::ofstream(cut) << "\xff\xd8\xff\xe0";
  std::vector<FolderProgress> during;
  const IndexBatch watching = [&](std::span<const fs::path> batch, std::string_view r,
                                  const AppState& state, bool rename,
                                  PendingPaths& pending) -> Result<void> {
    // Taken before the batch runs, so it shows what earlier batches have done: 0 handled at the
    // first call, 5 at the second.
    during.push_back(progress_of(state, root));
    return index_images(batch, r, state, rename, pending);
  };
  ASSERT_TRUE(after_add_imgdir(root, false, state_, watching, pending_));
  ASSERT_EQ(during.size(), 2u);
  EXPECT_TRUE(during[0].running && during[1].running);
  EXPECT_EQ(during[0].queued, 8u);
  EXPECT_EQ(during[1].handled, 5u);
  FolderProgress done = progress_of(*state_, root);
  EXPECT_FALSE(done.running);
  // Skipped files count as handled, so the run reaches 8 of 8 and does not seem stuck at 6.
  EXPECT_EQ(done.handled, 8u);
  EXPECT_THAT(done.skipped, UnorderedElementsAre(text, cut));
  EXPECT_FALSE(done.error);
  EXPECT_EQ(rows_by_path().size(), 6u);

  // Mended, the one is indexed and no longer skipped; deleted, the other goes too.
  write_png(cut, 40);
  ASSERT_TRUE(modify_content(root, {cut}, false, state_, index_images, pending_));
  EXPECT_THAT(progress_of(*state_, root).skipped, ElementsAre(text));
  fs::remove(text);
  // The file has no row and no thumbnail, yet the delete succeeds and also takes its path off the
  // skipped list.
  ASSERT_TRUE(delete_path(text, state_, pending_));
  EXPECT_TRUE(progress_of(*state_, root).skipped.empty());

  // Without a key the command stops, and its failure stays until the next run starts.
  state_->server.replace(nullptr);
  ASSERT_FALSE(modify_content(root, {cut}, false, state_, index_images, pending_));
  EXPECT_EQ(progress_of(*state_, root).error, "Authentication error: server not ready");
  ASSERT_TRUE(after_remove_imgdir(root, state_, pending_));
  // Removing the folder forgets its progress, error included, and works without a client, since it
  // sends no request.
  EXPECT_EQ(progress_of(*state_, root).root, "");
}

}  // namespace
}  // namespace zelvo_client
