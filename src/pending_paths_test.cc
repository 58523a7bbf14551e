/*
 * Checks the picture test and the timed set of waiting paths. The fixture shares a manual clock
 * with the set, so the sixty-second limit is tested to the second without waiting. The concurrency
 * test runs on the default clock and gives each thread keys of its own, which makes the answers
 * predictable whatever the interleaving; the one thread whose keys another thread cancels is left
 * out of the checks. The process-wide set is tested last, with a key that is removed again.
 */
#include "src/pending_paths.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/runtime/time.h"

namespace zelvo_client {
namespace {

using namespace std::chrono_literals;

TEST(ImageExtensions, AreTheFourInOrder) {
  EXPECT_EQ(IMAGE_EXTENSIONS, (std::vector<std::string>{"jpg", "jpeg", "png", "webp"}));
  // Equal addresses show that the macro and the function give the same list and not a copy.
  EXPECT_EQ(&IMAGE_EXTENSIONS, &image_extensions());
}

TEST(ImageExtensions, PictureTestByNameAlone) {
  struct Case {
    const char* path;
    bool picture;
  };
  // The extension must match as a whole and belong to the last component: "/p.jpg/photo" has its
  // full stop in a folder name, and "/p/photo.jpg.txt" ends in "txt". The rows with \xff show that
  // bytes outside ASCII are harmless in the name but spoil the extension.
  const Case cases[] = {
      {"/p/photo.jpg", true},
      {"/p/photo.jpeg", true},
      {"/p/a.b.webp", true},
      {"scan.png", true},
      {"/p/IMG_0001.JPG", true},
      {"/p/photo.Jpeg", true},
      {"/p/scan.PNG", true},
      {"/p/phone.WebP", true},
      {"/p/photo.GIF", false},
      {"/p/photo.JPGX", false},
      {"/p/.jpg", false},
      {"/p/photo", false},
      {"/p/photo.", false},
      {"/p/photo.gif", false},
      {"/p/photo.jfif", false},
      {"/p.jpg/photo", false},
      {"/p/..", false},
      {"/p/x/.", false},
      {"/p/.hidden.png", true},
      {"/p/photo.jpg.txt", false},
      {"", false},
      {"/p/\xff.png", true},
      {"/p/a.\xffpng", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_image_path(std::string_view(c.path)), c.picture) << c.path;
    EXPECT_EQ(is_image_path(std::filesystem::path(c.path)), c.picture) << c.path;
  }
  EXPECT_EQ(path_extension("/p/photo."), std::optional<std::string_view>(""));
  EXPECT_EQ(path_extension("/p/.jpg"), std::nullopt);
  EXPECT_EQ(path_extension("/p/a.b.webp"), std::optional<std::string_view>("webp"));
}

class PendingPathsTest : public ::testing::Test {
 protected:
  // Declared before `pending_`, because members are initialised in this order and the set's
  // constructor takes the clock.
  std::shared_ptr<runtime::ManualClock> clock_ = std::make_shared<runtime::ManualClock>();
  PendingPaths pending_{clock_};
};

TEST_F(PendingPathsTest, ExpiresSixtySecondsAfterTheLastQueue) {
  pending_.queue("/p/a.jpg");
  pending_.queue("/p/b.jpg");
  clock_->advance(30s);
  // Restarts the minute of a.jpg at 30 s, so b.jpg ends at 60 s and a.jpg at 90 s.
  pending_.queue("/p/a.jpg");
  clock_->advance(29s);
  EXPECT_TRUE(pending_.is_pending("/p/b.jpg"));
  // At exactly 60 s the entry already counts as absent.
  clock_->advance(1s);
  EXPECT_FALSE(pending_.is_pending("/p/b.jpg"));
  EXPECT_EQ(pending_.read("/p/b.jpg"), std::nullopt);
  EXPECT_TRUE(pending_.is_pending("/p/a.jpg"));
  clock_->advance(30s);
  EXPECT_FALSE(pending_.is_pending("/p/a.jpg"));
  pending_.queue("/p/a.jpg");  // queued again: another 60 s
  clock_->advance(59s);
  EXPECT_TRUE(pending_.is_pending("/p/a.jpg"));
}

TEST_F(PendingPathsTest, RecordedRenameIsReadUnderTheOldPathAndClearedByAQueue) {
  pending_.queue("/p/a.jpg");
  EXPECT_EQ(pending_.read("/p/a.jpg"), PendingEntry{});
  clock_->advance(50s);
  pending_.record_rename("/p/a.jpg", "/p/b.jpg");
  EXPECT_TRUE(pending_.is_pending("/p/a.jpg"));
  // The new path is stored as a value and not as a key, so asking for it finds nothing.
  EXPECT_FALSE(pending_.is_pending("/p/b.jpg"));
  EXPECT_EQ(pending_.read("/p/a.jpg"), PendingEntry{"/p/b.jpg"});
  clock_->advance(50s);  // the rename restarted the 60 s
  EXPECT_TRUE(pending_.is_pending("/p/a.jpg"));
  pending_.queue("/p/a.jpg");
  EXPECT_EQ(pending_.read("/p/a.jpg"), PendingEntry{});
}

TEST_F(PendingPathsTest, KeysAreExactBytes) {
  pending_.queue("/p/a.jpg");
  // Nothing is normalised: another letter case, a doubled, added or missing separator each make a
  // different key, so callers must keep to one spelling.
  for (const char* other : {"/p/A.jpg", "/p//a.jpg", "/p/a.jpg/", "p/a.jpg"}) {
    EXPECT_FALSE(pending_.is_pending(other)) << other;
  }
}

TEST_F(PendingPathsTest, CancelBelowCoversThePathAndWhatLiesInsideOnly) {
  const char* queued[] = {"/pics/a",     "/pics/a/x.jpg",   "/pics/a/b/y.png", "/pics/ab.jpg",
                          "/pics/a.jpg", "/pics/a-2/z.png", "/other/a/x.jpg"};
  for (const char* path : queued) pending_.queue(path);
  pending_.cancel_below("/pics/a");
  // Matches `queued` by position. The folder and the two paths inside it go; the next three merely
  // begin with the same letters and stay.
  const bool expected[] = {false, false, false, true, true, true, true};
  for (size_t i = 0; i < std::size(queued); ++i) {
    EXPECT_EQ(pending_.is_pending(queued[i]), expected[i]) << queued[i];
  }
  // A path queued after the cancellation is pending as usual.
  pending_.queue("/pics/a/x.jpg");
  EXPECT_TRUE(pending_.is_pending("/pics/a/x.jpg"));
}

TEST(PendingPathUnder, TrailingSeparatorIsAPlainPrefix) {
  EXPECT_TRUE(pending_path_under("/pics/", "/pics/a.jpg"));
  EXPECT_TRUE(pending_path_under("/pics/", "/pics/"));
  // The prefix includes its final slash, so the shorter "/pics" is not covered by it.
  EXPECT_FALSE(pending_path_under("/pics/", "/pics"));
  EXPECT_TRUE(pending_path_under("/", "/pics/a.jpg"));
  EXPECT_FALSE(pending_path_under("/pics/a.jpg", "/pics/a.jpg.png"));
}

TEST_F(PendingPathsTest, FinishAndRefresh) {
  pending_.queue("/p/a.jpg");
  pending_.queue("/p/b.jpg");
  pending_.queue("/p/c.jpg");
  pending_.record_rename("/p/c.jpg", "/p/d.jpg");
  pending_.finish("/p/b.jpg");
  pending_.finish("/p/none.jpg");  // changes nothing
  // `record_rename` replaced the entry of c.jpg and added none for d.jpg, so a.jpg and c.jpg are
  // left.
  EXPECT_EQ(pending_.entry_count(), 2u);
  pending_.cancel_below("/p/a.jpg");
  clock_->advance(59s);
  EXPECT_FALSE(pending_.refresh_if_pending("/p/a.jpg"));  // cancelled: not revived
  EXPECT_FALSE(pending_.refresh_if_pending("/p/b.jpg"));  // finished: not revived
  // Refreshed at 59 s, the entry now lasts until 119 s: it is still read at 118 s and is gone one
  // second later.
  EXPECT_TRUE(pending_.refresh_if_pending("/p/c.jpg"));
  clock_->advance(59s);
  EXPECT_EQ(pending_.read("/p/c.jpg"), PendingEntry{"/p/d.jpg"});  // value kept
  EXPECT_FALSE(pending_.is_pending("/p/a.jpg"));
  EXPECT_FALSE(pending_.is_pending("/p/b.jpg"));
  clock_->advance(1s);
  EXPECT_FALSE(pending_.refresh_if_pending("/p/c.jpg"));  // expired: not revived
  EXPECT_FALSE(pending_.is_pending("/p/c.jpg"));
}

TEST(PendingPathsConcurrency, CommandsQueueTestAndFinishAtOnce) {
  // Uses the steady clock, so the whole run has to finish within 60 s for the last round of checks
  // to find its entries.
  PendingPaths pending;
  constexpr int kThreads = 8;
  constexpr int kPaths = 500;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPaths; ++i) {
        const std::string own = "/t" + std::to_string(t) + "/" + std::to_string(i) + ".jpg";
        // Thread 1's paths are cancelled from under it at any moment.
        const bool checked = t != 1;
        pending.queue(own);
        if (checked && !pending.is_pending(own)) ++wrong;
        pending.record_rename(own, own + ".png");
        if (checked && pending.read(own) != PendingEntry{own + ".png"}) ++wrong;
        // The refresh stands before `checked` so that it also runs for thread 1; the other way
        // round, the short circuit would skip it.
        if (!pending.refresh_if_pending(own) && checked) ++wrong;
        if (i % 2 == 0) pending.finish(own);
        // Thread 0 cancels five times, at i = 99, 199, 299, 399 and 499, while thread 1 may still
        // be adding paths.
        if (t == 0 && i % 100 == 99) pending.cancel_below("/t1");
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kPaths; ++i) {
      const std::string own = "/t" + std::to_string(t) + "/" + std::to_string(i) + ".jpg";
      // Which of thread 1's paths survive depends on when the cancellations fell.
      if (t == 1) continue;
      EXPECT_EQ(pending.is_pending(own), i % 2 == 1) << own;
    }
  }
}

TEST(PendingPathsGlobal, IsOneSetForTheProcess) {
  EXPECT_EQ(&PENDING_PATHS, &pending_paths());
  PENDING_PATHS.queue("/global/test/a.jpg");
  EXPECT_TRUE(pending_paths().is_pending("/global/test/a.jpg"));
  // The set outlives this test, so the entry is removed to keep it from other tests in the
  // process.
  PENDING_PATHS.finish("/global/test/a.jpg");
}

}  // namespace
}  // namespace zelvo_client
