/*
 * Drives the retry of pictures that were stored while the service double was failing. The fixture
 * prepares a signed-in state and a registered folder of seven pictures; `add_while` then stores
 * them under a chosen fault, which leaves rows without a vector. From there a test keeps or lifts
 * the fault and either calls `look` with times of its own or lets the background loop run.
 * Outcomes are read from the table's rows and version, from the folders `look` returns and from
 * the requests the double recorded.
 */
#include "src/service_retry.h"

#include <gtest/gtest.h>
#include <vips/vips.h>

#include <fstream>
#include <thread>

#include "src/command_testing.h"
#include "src/folder_commands.h"
#include "src/table_reads.h"

namespace zelvo_client {
namespace {

namespace fs = std::filesystem;
using service_double::Fault;
using Clock = std::chrono::steady_clock;

class ServiceRetryTest : public CommandTest {
 protected:
  // The key is written before `setup`, and the assertion then checks that the state came up with a
  // service client.
  void SetUp() override {
    CommandTest::SetUp();
    write_auth({{"apikey", "k-1"}});
    state_ = setup();
    ASSERT_TRUE(state_ && state_->server.read().client);
    pics_ = home_ / "pics";
    fs::create_directories(pics_);
    for (int i = 0; i < 7; ++i) picture(i);
    // The folder has to be in this store as well as on the disk, since a look goes over the stored
    // folders; a test below removes the entry and expects no retry.
    auto folders = open_settings_store(kImgDirStoreName);
    ASSERT_TRUE(folders);
    (*folders)->set(
        pics_.string(),
        {{"name", "pics"}, {"root", pics_.string()}, {"enableRename", false}, {"createTime", ""}});
  }

  // A small PNG, different for each `seed`.
  void picture(int seed) {
    // A static, so libvips is started once per process, by the first picture of the first test.
    static const bool ready = VIPS_INIT("service_retry_test") == 0;
    ASSERT_TRUE(ready);
    VipsImage* image = nullptr;
    // The width makes the files differ: seed 0 gives 2 by 3 pixels, seed 6 gives 8 by 3.
    ASSERT_EQ(vips_black(&image, 2 + seed, 3, NULL), 0);
    ASSERT_EQ(
        vips_image_write_to_file(image, (pics_ / (std::to_string(seed) + ".png")).c_str(), NULL),
        0);
    g_object_unref(image);
  }

  // The folder's rows with and without a vector.
  std::pair<size_t, size_t> indexed_and_not() const {
    const std::string root = "root = '" + pics_.string() + "'";
    auto with = read_texts(*state_->db, root + " AND idxed = true", {"path"});
    auto without = read_texts(*state_->db, root + " AND idxed = false", {"path"});
    EXPECT_TRUE(with && without);
    // A failed read yields {0, 0}, which equals neither {0, 7} nor {7, 0}, so it cannot pass for a
    // result the tests look for.
    if (!with || !without) return {};
    return {with->front().size(), without->front().size()};
  }

  // Adding succeeds although the uploads fail. The fault is still set on return, so a test that
  // wants the service to answer has to lift it.
  void add_while(Fault fault) {
    service_.set_fault(fault);
    ASSERT_TRUE(after_add_imgdir(pics_.string(), false, state_));
    ASSERT_EQ(indexed_and_not(), (std::pair<size_t, size_t>{0, 7}));
  }

  std::shared_ptr<AppState> state_;
  fs::path pics_;
};

TEST_F(ServiceRetryTest, StoredWhileTheServiceFailedAndIndexedOnceItAnswers) {
  add_while(Fault::ServerError);
  ServiceRetry retry;
  // Still failing: the service is asked, nothing is written.
  const uint64_t version = state_->db->table->table_version().value();
  EXPECT_TRUE(retry.look(state_, Clock::now()).empty());
  EXPECT_EQ(state_->db->table->table_version().value(), version);

  service_.set_fault(Fault::None);
  // This look follows the one above at once, well inside the default interval of 10 s, so it also
  // shows that a service that did not answer puts no wait on the folder.
  EXPECT_EQ(retry.look(state_, Clock::now()), std::vector<std::string>{pics_.string()});
  EXPECT_EQ(indexed_and_not(), (std::pair<size_t, size_t>{7, 0}));
  // Done with: the next look has nothing to retry and asks nobody.
  service_.clear_requests();
  EXPECT_TRUE(retry.look(state_, Clock::now()).empty());
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(ServiceRetryTest, ARefusedKeyOrAllowanceOrAFolderNoLongerStoredIsNotRetried) {
  for (Fault fault : {Fault::Unauthorized, Fault::RightsLimit}) {
    SCOPED_TRACE(int(fault));
    add_while(fault);
    // The service answers again before the look, so what holds the retry back is the kind of
    // failure recorded, and the empty request list shows that not even the check was sent.
    service_.set_fault(Fault::None);
    service_.clear_requests();
    ServiceRetry retry;
    EXPECT_TRUE(retry.look(state_, Clock::now()).empty());
    EXPECT_TRUE(service_.requests().empty());
    // The next pass adds the same folder and expects exactly seven rows, so this pass takes its
    // own out.
    ASSERT_TRUE(after_remove_imgdir(pics_.string(), state_));
  }
  add_while(Fault::ServerError);
  service_.set_fault(Fault::None);
  // Only the settings entry goes; the rows without a vector are not touched by this call.
  ASSERT_TRUE((*open_settings_store(kImgDirStoreName))->remove(pics_.string()));
  ServiceRetry retry;
  EXPECT_TRUE(retry.look(state_, Clock::now()).empty());
}

TEST_F(ServiceRetryTest, ARetryThatFailsAgainWaitsTwiceAsLong) {
  add_while(Fault::ServerError);
  // The key check answers, the uploads still fail.
  int calls = 0;
  ServiceRetry retry({.interval = std::chrono::seconds(10), .max_wait = std::chrono::seconds(30)},
                     [&](std::span<const fs::path> batch, std::string_view root,
                         const AppState& state, bool rename, PendingPaths& pending) {
                       ++calls;
                       // The stub returns success and reports the failure through `progress`
                       // alone, so the longer wait must come from what is recorded there.
                       state.progress->service_failed(std::string(root), "Internal error: 500",
                                                      true);
                       (void)batch, (void)rename, (void)pending;
                       return Result<void>();
                     });
  service_.set_fault(Fault::None);
  const auto t0 = Clock::now();
  // Most times pair the second before a wait ends with its end. Retries at 0 and 10 make the next
  // due at 10 and 30; doubling 20 s would give 40 s, which the limit cuts to 30 s, so 60 and 90
  // follow.
  const std::chrono::seconds at[] = {std::chrono::seconds(0),  std::chrono::seconds(9),
                                     std::chrono::seconds(10), std::chrono::seconds(29),
                                     std::chrono::seconds(30), std::chrono::seconds(59),
                                     std::chrono::seconds(60), std::chrono::seconds(90)};
  std::vector<int> retried_at;
  for (auto offset : at) {
    if (!retry.look(state_, t0 + offset).empty()) retried_at.push_back(int(offset.count()));
  }
  // 10 s, then 20 s, then 30 s (the longest wait) after each failed retry.
  EXPECT_EQ(retried_at, (std::vector<int>{0, 10, 30, 60, 90}));
  EXPECT_EQ(calls, 5 * 2);  // seven pictures: batches of five and two
}

TEST_F(ServiceRetryTest, TheLoopRetriesWithinItsIntervalWithoutARestart) {
  add_while(Fault::ServerError);
  start_service_retry(state_, {.interval = std::chrono::milliseconds(50)});
  // Long enough for several intervals of 50 ms while the service still fails; the rows must stay
  // as they were.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(indexed_and_not(), (std::pair<size_t, size_t>{0, 7}));
  service_.set_fault(Fault::None);
  // The limit only ends a loop that never succeeds; the expectation after it then reports the
  // counts.
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (indexed_and_not() != std::pair<size_t, size_t>{7, 0} && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(indexed_and_not(), (std::pair<size_t, size_t>{7, 0}));
}

}  // namespace
}  // namespace zelvo_client
