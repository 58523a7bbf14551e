/*
 * Runs the indexing routine on real PNG files and a real table in a temporary home, with a local
 * double in place of the vectorising service. A test writes pictures whose bytes are registered
 * with the double under a label, queues their paths, runs a batch and then compares rows,
 * thumbnail files, requests, skipped files and log records. Where something must happen during the
 * upload, the double answers late: the batch runs on a second thread while the test waits for the
 * request to arrive, acts, and joins.
 */
#include "src/index_images.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <vips/vips.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "platform/base/log.h"
#include "quarndb/query_builder.h"
#include "src/home_testing.h"
#include "src/path_utils.h"
#include "src/result_decoding.h"
#include "tools/service-double/service_double.h"

namespace zelvo_client {
namespace {

namespace fs = std::filesystem;
using service_double::Fault;
using service_double::ServiceDouble;
using Bytes = std::vector<uint8_t>;

// A small PNG whose bytes differ by `seed` (its width); narrower than 512, so its
// thumbnail is its own bytes.
Bytes tiny_png(int seed) {
  // The static makes the library start once per process, at the first picture.
  static const bool ready = VIPS_INIT("index_images_test") == 0;
  EXPECT_TRUE(ready);
  VipsImage* image = nullptr;
  // Seed 1 gives an image 3 pixels wide, seed 2 one of 4. Different bytes mean different hashes,
  // by which the double tells the pictures apart.
  EXPECT_EQ(vips_black(&image, 2 + seed, 3, NULL), 0);
  void* buffer = nullptr;
  size_t length = 0;
  EXPECT_EQ(vips_image_write_to_buffer(image, ".png", &buffer, &length, NULL), 0);
  g_object_unref(image);
  // The encoder's buffer belongs to the caller, so its bytes are copied out before it is freed.
  Bytes bytes(static_cast<uint8_t*>(buffer), static_cast<uint8_t*>(buffer) + length);
  g_free(buffer);
  return bytes;
}

// Replaces any existing content. The stream is a temporary, closed at the end of the statement, so
// the bytes can be read back as soon as this returns.
void write_file(const fs::path& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// A file that cannot be opened reads as empty, without a failure of its own.
Bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// What the table holds for one row, with the vector's shape.
struct StoredRow {
  ZelvoResult result;
  std::string sign;
  // Whether the list itself is null, as distinct from a list holding null items.
  bool embedding_cell_null = false;
  int64_t null_items = 0;
  int64_t items = 0;
  // Holds the non-null items only, so it stays empty for a row without a vector.
  std::vector<float> vec;
};

class IndexImagesTest : public TempHomeTest {
 protected:
  // The order matters: the service must run before its address is read, and `make_state` copies
  // `db_`, so the table must be open by then.
  void SetUp() override {
    TempHomeTest::SetUp();
    service_.start();
    auto opened = open_db();
    ASSERT_TRUE(opened) << app_error_display(opened.error());
    db_ = std::make_shared<ImageDb>(std::move(*opened));
    pics_ = home_ / "pics";
    fs::create_directories(pics_);
    root_ = pics_.string();
    state_ = make_state(true);
  }

  // Without a client the slot holds null, which is what makes `index_images` answer "server not
  // ready".
  std::shared_ptr<AppState> make_state(bool with_client) const {
    ServerOptions options;
    options.base_url = service_.base_url();
    options.connect_timeout = std::chrono::seconds(5);
    options.transfer_timeout = std::chrono::seconds(30);
    ServerClientRef client =
        with_client ? std::make_shared<const ServerClient>("key-1", options) : nullptr;
    return std::shared_ptr<AppState>(new AppState{nullptr, db_, ServerSlot(client, options)});
  }

  // A picture in the folder, labelled for the double by its bytes.
  fs::path picture(const std::string& name, int seed, const std::string& label = "") {
    const fs::path path = pics_ / name;
    const Bytes bytes = tiny_png(seed);
    write_file(path, bytes);
    // The label hangs on the hash of the picture's bytes. That matches what the double receives,
    // because the thumbnail of so small a picture is the same bytes.
    service_.register_label(ServiceDouble::sha256_hex(std::string_view(
                                reinterpret_cast<const char*>(bytes.data()), bytes.size())),
                            label.empty() ? "label " + name : label);
    return path;
  }

  Result<void> index(const std::vector<fs::path>& paths, bool rename = false) {
    // Queued first, since a path that is not pending gets no row. The routine never finishes a
    // path, so these remain in the set after the run.
    for (const fs::path& path : paths) pending_.queue(path.string());
    return index_images(paths, root_, *state_, rename, pending_);
  }

  // Every row, by path.
  std::map<std::string, StoredRow> stored() const {
    std::map<std::string, StoredRow> out;
    auto stream = quarndb::query_execute(quarndb::new_query_builder(db_->table), {});
    EXPECT_TRUE(stream);
    if (!stream) return out;
    while (auto item = stream->next()) {
      EXPECT_TRUE(*item);
      if (!*item) break;
      // The three stars peel off the end-of-stream optional, the batch's result and the reference
      // to the batch.
      const columnar::RecordBatch& batch = ***item;
      auto decoded = batch_to_results(batch);
      EXPECT_TRUE(decoded);
      if (!decoded) break;
      const std::vector<ZelvoResult>& results = *decoded;
      const columnar::StringArray sign(batch.column(*batch.schema()->index_of("sign"))->data());
      const columnar::FixedSizeListArray embedding(
          batch.column(*batch.schema()->index_of("embedding"))->data());
      const columnar::Float32Array items(embedding.values()->data());
      for (int64_t i = 0; i < batch.num_rows(); ++i) {
        StoredRow row;
        row.result = results[size_t(i)];
        row.sign = std::string(sign.value(i));
        row.embedding_cell_null = embedding.is_null(i);
        // The items of all rows lie in one flat array, 768 to a row: with no offset, row 2 covers
        // items 1536 to 2303.
        for (int64_t k = embedding.value_offset(i); k < embedding.value_offset(i) + 768; ++k) {
          ++row.items;
          if (items.is_null(k)) {
            ++row.null_items;
          } else {
            row.vec.push_back(items.value(k));
          }
        }
        out[row.result.path] = std::move(row);
      }
    }
    return out;
  }

  // The files of the folder counted as skipped.
  std::set<std::string> skipped() const {
    for (const FolderProgress& f : state_->progress->snapshot()) {
      if (f.root == root_) return f.skipped;
    }
    // A folder without a progress entry counts as having no skipped files.
    return {};
  }

  std::string thumbnail_folder() const {
    // The folder's name is the hash of the root's path text, so pictures of different roots do not
    // mix.
    return (home_ / ".zelvo" / "thumbnails" / sha256_hex(root_)).string();
  }
  size_t thumbnail_count() const {
    std::error_code ec;
    // The folder may not exist before the first thumbnail, and iterating a missing one would
    // throw.
    if (!fs::is_directory(thumbnail_folder(), ec)) return 0;
    return size_t(std::distance(fs::directory_iterator(thumbnail_folder()), {}));
  }

  ServiceDouble service_;
  std::shared_ptr<ImageDb> db_;
  std::shared_ptr<AppState> state_;
  // Passed explicitly in place of the default `PENDING_PATHS`, so that no test sees paths queued
  // by another.
  PendingPaths pending_;
  fs::path pics_;
  std::string root_;
};

TEST_F(IndexImagesTest, WithoutAClientNothingIsReadOrWritten) {
  state_ = make_state(false);
  const fs::path a = picture("a.png", 1);
  auto done = index({a});
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), AppError::auth("server not ready"));
  // No thumbnail shows that the client is checked before the files are prepared, not just before
  // the upload.
  EXPECT_EQ(thumbnail_count(), 0u);
  EXPECT_TRUE(service_.requests().empty());
  EXPECT_TRUE(stored().empty());
}

TEST_F(IndexImagesTest, ThreeFilesBecomeThreeIndexedRows) {
  const std::vector<fs::path> paths = {picture("a.png", 1), picture("b.png", 2),
                                       picture("c.png", 3)};
  ASSERT_TRUE(index(paths));
  ASSERT_EQ(service_.requests().size(), 1u);
  EXPECT_EQ(service_.requests()[0].parts.size(), 3u);
  EXPECT_EQ(service_.requests()[0].rename, "false");
  auto rows = stored();
  ASSERT_EQ(rows.size(), 3u);
  for (const fs::path& path : paths) {
    const StoredRow& row = rows.at(path.string());
    EXPECT_EQ(row.result.name, path.filename().string());
    EXPECT_EQ(row.result.root, root_);
    EXPECT_TRUE(row.result.idxed);
    EXPECT_EQ(row.result.desc, "a picture of label " + path.filename().string());
    EXPECT_EQ(row.result.id.size(), 32u);
    EXPECT_EQ(row.sign, sha256_hex(read_file(path)));
    EXPECT_EQ(read_file(row.result.thumbnail), read_file(path));
    EXPECT_EQ(fs::path(row.result.thumbnail).parent_path(), thumbnail_folder());
    // Comparing the vector by label proves that each answer reached its own file and was not
    // merely stored somewhere.
    EXPECT_EQ(row.vec, service_.vector_of("label " + path.filename().string()));
  }
}

TEST_F(IndexImagesTest, AFileThatCannotBeReadOrIsNoPictureIsLeftOut) {
  struct Case {
    const char* name;
    std::function<fs::path(const fs::path&)> make_bad;
  };
  const Case cases[] = {
      {"missing", [](const fs::path& dir) { return dir / "gone.png"; }},
      {"not a picture",
       [](const fs::path& dir) {
         write_file(dir / "notes.png", Bytes{'h', 'e', 'l', 'l', 'o'});
         return dir / "notes.png";
       }},
      {"a folder",
       [](const fs::path& dir) {
         // A folder exists, so its failing read is a skip and not a file that is gone.
         fs::create_directories(dir / "folder.png");
         return dir / "folder.png";
       }},
  };
  // Every round takes two fresh seeds, 10 and 11, then 12 and 13, then 14 and 15, so no label is
  // registered for the bytes of an earlier picture.
  int seed = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service_.clear_requests();
    const fs::path bad = c.make_bad(pics_);
    // The bad file stands in the middle. The third file is then the second one uploaded, and its
    // description below would be wrong if answers were matched by position in `paths`.
    const std::vector<fs::path> paths = {
        picture("first" + std::to_string(seed) + ".png", seed), bad,
        picture("third" + std::to_string(seed) + ".png", seed + 1)};
    seed += 2;
    base::LogCapture logs;
    ASSERT_TRUE(index(paths));
    ASSERT_EQ(service_.requests().size(), 1u);
    EXPECT_EQ(service_.requests()[0].parts.size(), 2u);
    auto rows = stored();
    EXPECT_TRUE(rows.contains(paths[0].string()));
    EXPECT_FALSE(rows.contains(paths[1].string()));
    ASSERT_TRUE(rows.contains(paths[2].string()));
    EXPECT_EQ(rows.at(paths[2].string()).result.desc,
              "a picture of label " + paths[2].filename().string());
    bool warned = false;
    for (const auto& record : logs.records()) {
      warned |= record.level == base::LogLevel::Warn && record.target == "zelvo_client::image" &&
                record.message.find(paths[1].string()) != std::string::npos;
    }
    // A file that is gone was not skipped: there is nothing the user could look at.
    const bool gone = std::string_view(c.name) == "missing";
    EXPECT_EQ(warned, !gone);
    EXPECT_EQ(skipped().contains(paths[1].string()), !gone);
  }
}

TEST_F(IndexImagesTest, AFileSkippedOnceAndGoneSinceIsNoLongerSkipped) {
  const fs::path bad = pics_ / "bad.png";
  write_file(bad, Bytes{'n', 'o'});
  ASSERT_TRUE(index({bad}));
  EXPECT_TRUE(skipped().contains(bad.string()));
  fs::remove(bad);
  // The second run finds nothing at the path and takes it off the skipped set that the first run
  // filled.
  ASSERT_TRUE(index({bad}));
  EXPECT_TRUE(skipped().empty());
}

TEST_F(IndexImagesTest, AllCancelledWritesThumbnailsOnly) {
  const std::vector<fs::path> paths = {picture("a.png", 1), picture("b.png", 2)};
  for (const fs::path& path : paths) pending_.queue(path.string());
  // The paths are cancelled between queueing and the run, which is why the `index` helper is not
  // used. Pending is first checked after the thumbnails are written: two thumbnails, then no
  // request and no row.
  pending_.cancel_below(root_);
  ASSERT_TRUE(index_images(paths, root_, *state_, false, pending_));
  EXPECT_EQ(thumbnail_count(), 2u);
  EXPECT_TRUE(service_.requests().empty());
  EXPECT_TRUE(stored().empty());
}

TEST_F(IndexImagesTest, AFailedUploadWritesRowsWithoutVectors) {
  service_.set_fault(Fault::Unauthorized);
  const std::vector<fs::path> paths = {picture("a.png", 1), picture("b.png", 2)};
  base::LogCapture logs;
  // A refused upload is still a success of the batch; the rows are kept so that the files are
  // known to the table.
  ASSERT_TRUE(index(paths));
  auto rows = stored();
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& [path, row] : rows) {
    EXPECT_FALSE(row.result.idxed);
    EXPECT_EQ(row.result.desc, std::nullopt);
    // The list must be present with 768 null items, because the column has a fixed list length.
    EXPECT_FALSE(row.embedding_cell_null);
    EXPECT_EQ(row.items, 768);
    EXPECT_EQ(row.null_items, 768);
  }
  bool logged = false;
  for (const auto& record : logs.records()) {
    logged |= record.level == base::LogLevel::Debug && record.target == "zelvo_client::image" &&
              record.message.starts_with("index_images error: Auth(");
  }
  EXPECT_TRUE(logged);
}

TEST_F(IndexImagesTest, FilesWithoutAnAnswerGetNoRow) {
  service_.set_fault(Fault::TooFewAnswers);
  const std::vector<fs::path> paths = {picture("a.png", 1), picture("b.png", 2),
                                       picture("c.png", 3)};
  ASSERT_TRUE(index(paths));
  auto rows = stored();
  // The double answers two of three files. Position 2 is past the end of the answers, so `c.png`
  // is passed over, while the first two keep theirs.
  EXPECT_EQ(rows.size(), 2u);
  EXPECT_TRUE(rows.contains(paths[0].string()));
  EXPECT_TRUE(rows.contains(paths[1].string()));
}

TEST_F(IndexImagesTest, AShortVectorMakesItsRowUnindexed) {
  service_.set_fault(Fault::ShortVec);
  const fs::path a = picture("a.png", 1);
  base::LogCapture logs;
  ASSERT_TRUE(index({a}));
  auto rows = stored();
  ASSERT_EQ(rows.size(), 1u);
  const StoredRow& row = rows.begin()->second;
  EXPECT_FALSE(row.result.idxed);
  EXPECT_EQ(row.null_items, 768);
  // The answer itself counts as indexed; `checked_rows` finds 767 values where 768 belong, drops
  // the vector and clears the flag, so that the batch does not fail as a whole.
  EXPECT_TRUE(logs.contains("767 values"));
}

TEST_F(IndexImagesTest, RenameTakesTheFirstFreeName) {
  // With `beach.png` and `beach_1.png` taken, the suggestion "beach" has to end at `beach_2.png`,
  // and neither existing file may be overwritten.
  write_file(pics_ / "beach.png", tiny_png(20));
  write_file(pics_ / "beach_1.png", tiny_png(21));
  const fs::path a = picture("a.png", 1, "beach");
  const Bytes bytes = read_file(a);
  ASSERT_TRUE(index({a}, true));
  EXPECT_EQ(service_.requests()[0].rename, "true");
  EXPECT_FALSE(fs::exists(a));
  EXPECT_EQ(read_file(pics_ / "beach_2.png"), bytes);
  EXPECT_EQ(read_file(pics_ / "beach.png"), tiny_png(20));
  EXPECT_EQ(read_file(pics_ / "beach_1.png"), tiny_png(21));
  auto rows = stored();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows.begin()->second.result.path, (pics_ / "beach_2.png").string());
  EXPECT_EQ(rows.begin()->second.result.name, "beach_2.png");
}

TEST_F(IndexImagesTest, AFileAlreadyNamedAsSuggestedStaysAndOldRowsOfMovedFilesGo) {
  const fs::path beach = picture("beach.png", 1, "beach");
  // The suggestion equals the present name. The file must not see itself as a taken name and move
  // to `beach_1.png`, on a first run or a repeated one.
  for (int run = 0; run < 2; ++run) {
    ASSERT_TRUE(index({beach}, true));
    EXPECT_TRUE(fs::exists(beach));
    EXPECT_FALSE(fs::exists(pics_ / "beach_1.png"));
  }
  // A file indexed under its own name first, renamed on a later run: one row, new path.
  const fs::path a = picture("a.png", 2, "sea");
  ASSERT_TRUE(index({a}));
  ASSERT_TRUE(stored().contains(a.string()));
  // The row now lies under `a.png` and the file moves to `sea.png`. The old path goes into
  // `moved_from`, so the same commit inserts the new row and deletes the old one.
  ASSERT_TRUE(index({a}, true));
  auto rows = stored();
  EXPECT_EQ(rows.size(), 2u);
  EXPECT_FALSE(rows.contains(a.string()));
  EXPECT_TRUE(rows.contains((pics_ / "sea.png").string()));
  EXPECT_TRUE(rows.contains(beach.string()));
  // The rows of the moved file and of the re-indexed ones took their thumbnails along.
  EXPECT_EQ(thumbnail_count(), 2u);
}

TEST_F(IndexImagesTest, UnsafeSuggestedNamesAreIgnored) {
  int seed = 1;
  // The labels come back as suggested names. Separators, drive prefixes and dot names are not
  // plain file names, so `renamed_path` returns the path unchanged.
  for (const char* name : {"..\\x", "D:x", "..", ".", "up/x", "c:"}) {
    SCOPED_TRACE(name);
    const fs::path file = picture("f" + std::to_string(seed) + ".png", seed, name);
    ++seed;
    ASSERT_TRUE(index({file}, true));
    EXPECT_TRUE(fs::exists(file));
    EXPECT_TRUE(stored().contains(file.string()));
  }
  // After six names `seed` is 7, so exactly six entries may be left: no file was moved out and
  // none was added.
  EXPECT_EQ(std::distance(fs::directory_iterator(pics_), {}), seed - 1);
}

TEST_F(IndexImagesTest, ARecordedRenameGivesTheFinalPath) {
  // Renamed by the user while queued, before the read or during the upload: the row
  // follows the file, and the row of its old path goes.
  for (bool during_upload : {false, true}) {
    SCOPED_TRACE(during_upload ? "during the upload" : "before the read");
    const fs::path a = picture("a.png", 1);
    // Indexed once under the old path, so that there is an old row which the second run has to
    // delete.
    ASSERT_TRUE(index({a}));
    ASSERT_TRUE(stored().contains(a.string()));
    pending_.queue(a.string());
    const fs::path b = pics_ / "b.png";
    auto rename = [&] {
      fs::rename(a, b);
      pending_.record_rename(a.string(), b.string());
    };
    service_.clear_requests();
    service_.set_delay(std::chrono::milliseconds(during_upload ? 1500 : 0));
    if (!during_upload) rename();
    // Filled by the batch's thread and read only after the join, which makes the access free of a
    // race. It stays empty if the call never returned.
    std::optional<Result<void>> done;
    std::thread run(
        [&] { done = index_images(std::vector<fs::path>{a}, root_, *state_, false, pending_); });
    if (during_upload) {
      // Once the request has arrived, the file has been read and the first pending check is over.
      // The rename then falls before the recheck and the second look at the current path.
      EXPECT_TRUE(service_.wait_for_requests(1, std::chrono::seconds(30)));
      rename();
    }
    run.join();
    ASSERT_TRUE(done && *done);
    auto rows = stored();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows.begin()->second.result.path, b.string());
    EXPECT_EQ(rows.begin()->second.result.name, "b.png");
    // The description still speaks of `a.png`, because the label belongs to the bytes and a rename
    // leaves those alone.
    EXPECT_EQ(rows.begin()->second.result.desc, "a picture of label a.png");
    // Leaves an empty folder and table for the next round; the condition "true" matches every row.
    fs::remove(b);
    ASSERT_TRUE(db_->table->table_delete("true"));
  }
}

TEST_F(IndexImagesTest, ARenamingRunMovesTheFileFromWhereARecordedRenamePutIt) {
  const fs::path a = picture("a.png", 1, "beach");
  pending_.queue(a.string());
  const fs::path b = pics_ / "b.png";
  fs::rename(a, b);
  pending_.record_rename(a.string(), b.string());
  // Two moves are chained: the recorded one took the file to `b.png`, and the suggested one must
  // start there. Starting from the queued path would find no file.
  ASSERT_TRUE(index_images(std::vector<fs::path>{a}, root_, *state_, true, pending_));
  EXPECT_FALSE(fs::exists(b));
  EXPECT_TRUE(fs::exists(pics_ / "beach.png"));
  auto rows = stored();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows.begin()->second.result.path, (pics_ / "beach.png").string());
}

TEST_F(IndexImagesTest, AFileThatStopsBeingPendingDuringTheUploadGetsNoRow) {
  const std::vector<fs::path> paths = {picture("a.png", 1), picture("b.png", 2),
                                       picture("c.png", 3)};
  for (const fs::path& path : paths) pending_.queue(path.string());
  service_.set_delay(std::chrono::milliseconds(1500));
  std::optional<Result<void>> done;
  std::thread run([&] { done = index_images(paths, root_, *state_, false, pending_); });
  ASSERT_TRUE(service_.wait_for_requests(1, std::chrono::seconds(30)));
  // Given a file's path, this takes just `b.png` out of the set while the upload is under way.
  pending_.cancel_below(paths[1].string());
  run.join();
  ASSERT_TRUE(done && *done);
  auto rows = stored();
  ASSERT_EQ(rows.size(), 2u);
  for (const fs::path& path : {paths[0], paths[2]}) {
    // The recheck keeps positions 0 and 2, and answers are looked up by these original positions.
    // `c.png` therefore gets the third answer, not the second.
    const StoredRow& row = rows.at(path.string());
    EXPECT_EQ(row.sign, sha256_hex(read_file(path)));
    EXPECT_EQ(read_file(row.result.thumbnail), read_file(path));
    EXPECT_EQ(row.result.desc, "a picture of label " + path.filename().string());
    EXPECT_EQ(row.vec, service_.vector_of("label " + path.filename().string()));
  }
}

TEST_F(IndexImagesTest, AFileDeletedDuringTheUploadFailsItsMoveAndKeepsItsPath) {
  const fs::path a = picture("a.png", 1, "beach");
  pending_.queue(a.string());
  service_.set_delay(std::chrono::milliseconds(1500));
  base::LogCapture logs;
  std::optional<Result<void>> done;
  std::thread run(
      [&] { done = index_images(std::vector<fs::path>{a}, root_, *state_, true, pending_); });
  ASSERT_TRUE(service_.wait_for_requests(1, std::chrono::seconds(30)));
  // The bytes were already read, so the upload succeeds and only the later move fails.
  // `renamed_path` then falls back to the path it was given, under which the row is written.
  fs::remove(a);
  run.join();
  ASSERT_TRUE(done && *done);
  EXPECT_TRUE(stored().contains(a.string()));
  EXPECT_TRUE(logs.contains("rename error: Internal error: No such file or directory"));
}

// Makes a folder refuse every change, also for the superuser, while it lives.
class LockedFolder {
 public:
  explicit LockedFolder(const fs::path& path) : path_(path) {
    // Permission bits do not stop the superuser, so the folder is marked immutable instead. For
    // other users, taking away the write bit is enough.
    if (geteuid() == 0) {
      fd_ = ::open(path.c_str(), O_RDONLY | O_DIRECTORY);
      int flags = 0;
      // The present flags are read first, so that setting one keeps the rest. A file system may
      // refuse either call; `locked_` then stays false, and the test must ask before relying on
      // the lock.
      if (fd_ >= 0 && ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
        flags |= FS_IMMUTABLE_FL;
        locked_ = ::ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0;
      }
    } else {
      fs::permissions(path, fs::perms::owner_read | fs::perms::owner_exec);
      locked_ = true;
    }
  }
  // The lock has to be lifted before the fixture removes the home, as entries of a locked folder
  // cannot be deleted.
  ~LockedFolder() {
    if (fd_ >= 0) {
      int flags = 0;
      if (::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
        flags &= ~FS_IMMUTABLE_FL;
        (void)::ioctl(fd_, FS_IOC_SETFLAGS, &flags);
      }
      ::close(fd_);
    } else {
      fs::permissions(path_, fs::perms::owner_all);
    }
  }
  bool locked() const { return locked_; }

 private:
  fs::path path_;
  int fd_ = -1;
  bool locked_ = false;
};

TEST_F(IndexImagesTest, AFailingMoveIsLoggedAndTheRowKeepsThePath) {
  const fs::path a = picture("a.png", 1, "beach");
  base::LogCapture logs;
  {
    // Taken after the picture is written. Thumbnails and table lie outside `pics`, so the indexing
    // itself goes through and only the move is refused. The inner scope ends the lock before the
    // checks.
    LockedFolder lock(pics_);
    if (!lock.locked()) GTEST_SKIP() << "this file system cannot lock a folder";
    ASSERT_TRUE(index({a}, true));
  }
  EXPECT_TRUE(fs::exists(a));
  EXPECT_FALSE(fs::exists(pics_ / "beach.png"));
  EXPECT_TRUE(stored().contains(a.string()));
  bool logged = false;
  for (const auto& record : logs.records()) {
    logged |= record.level == base::LogLevel::Error && record.target == "zelvo_client::image" &&
              record.message.starts_with("rename error: Internal error: ");
  }
  EXPECT_TRUE(logged);
}

TEST_F(IndexImagesTest, OneFileIndexedTwiceHasOneRow) {
  const fs::path a = picture("a.png", 1);
  ASSERT_TRUE(index({a, a}));  // handed over twice in one batch
  auto first = stored();
  ASSERT_EQ(first.size(), 1u);
  ASSERT_TRUE(index({a}));
  auto second = stored();
  ASSERT_EQ(second.size(), 1u);
  const ZelvoResult& before = first.begin()->second.result;
  const ZelvoResult& after = second.begin()->second.result;
  // A matched row is replaced whole, so even the id is new for unchanged content.
  EXPECT_NE(before.id, after.id);
  EXPECT_NE(before.thumbnail, after.thumbnail);
  // The replaced row's thumbnail goes with it.
  EXPECT_FALSE(fs::exists(before.thumbnail));
  EXPECT_TRUE(fs::exists(after.thumbnail));
  EXPECT_EQ(thumbnail_count(), 1u);
}

TEST_F(IndexImagesTest, ReplacedContentLeavesOnlyTheNewThumbnail) {
  const fs::path a = picture("a.png", 1);
  const fs::path b = picture("b.png", 2);
  ASSERT_TRUE(index({a, b}));
  // Four thumbnails are written in all, three for `a.png` and one for `b.png`. The two replaced
  // ones must be gone, which leaves one file per row.
  for (int seed : {3, 4}) {
    write_file(a, tiny_png(seed));
    ASSERT_TRUE(index({a}));
  }
  auto rows = stored();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(read_file(rows.at(a.string()).result.thumbnail), tiny_png(4));
  std::set<std::string> files;
  for (const auto& entry : fs::directory_iterator(thumbnail_folder())) {
    files.insert(entry.path().string());
  }
  EXPECT_EQ(files, (std::set<std::string>{rows.at(a.string()).result.thumbnail,
                                          rows.at(b.string()).result.thumbnail}));
}

TEST_F(IndexImagesTest, AnEmptyListIsWritten) {
  // With no rows and no moved paths, there are no old thumbnails to look up, and the merge must
  // accept a batch of zero rows.
  ASSERT_TRUE(upsert_rows({}, db_));
  EXPECT_TRUE(stored().empty());
}

}  // namespace
}  // namespace zelvo_client
