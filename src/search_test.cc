/*
 * Runs the search, listing, key-change and set-up commands against a local double of the service
 * and databases in a test folder. Most tests build a state with `setup`, add rows whose vectors
 * come from the double, and then check both the results and the requests that the double recorded.
 * Key changes follow two steps: the store is written first, then `after_apikey_set` swaps the
 * client.
 */
#include "src/search.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "platform/base/log.h"
#include "quarn-sql/exec.h"
#include "src/api_key.h"
#include "src/app_setup.h"
#include "src/command_testing.h"
#include "tools/service-double/service_double.h"

namespace zelvo_client {
namespace {

using service_double::Fault;
using service_double::ServiceDouble;
using ::testing::HasSubstr;

// Rows labelled by text; a label's row holds the double's vector of the label, or no
// vector (not indexed, no description) when `indexed` is false.
Result<void> add_rows(const ImageDb& db, const ServiceDouble& service,
                      const std::vector<std::string>& labels, bool indexed) {
  std::vector<ImgIdxRow> rows;
  for (size_t i = 0; i < labels.size(); ++i) {
    ImgIdxRow& row = rows.emplace_back();
    // The hash plus the position, padded to 32 hex digits; adding the position keeps equal labels
    // within one call apart.
    row.id = fmt::format("{:032x}", std::hash<std::string>{}(labels[i]) + i);
    row.name = labels[i] + ".png";
    row.path = "/pictures/" + row.name;
    row.root = "/pictures";
    row.sign = "s";
    row.thumbnail = "/thumbs/" + row.id + ".png";
    if (indexed) {
      row.embedding = service.vector_of(labels[i]);
      row.desc = labels[i];
    }
    row.idxed = indexed;
  }
  return add_image_rows(db, rows);
}

TEST_F(CommandTest, SearchBeforeAKeyAsksNobody) {
  auto state = setup();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->server.read().client, nullptr);
  auto found = search({"red car", 12}, state);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error(), AppError::auth("server not ready"));
  // Shows that the refusal comes before the keyword is sent for its vector.
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(CommandTest, SearchFindsTheNearestFirstWithinTop) {
  write_auth({{"apikey", "key-1"}});
  auto state = setup();
  ASSERT_TRUE(state && state->server.read().client);
  ASSERT_TRUE(add_rows(*state->db, service_,
                       {"blue sky", "red car", "green tree", "red apple", "old car"}, true));
  auto found = search({"red car", 12}, state);
  ASSERT_TRUE(found) << app_error_debug(found.error());
  // A `top` of 12 over five rows gives five: it is an upper bound, not a demanded count.
  ASSERT_EQ(found->size(), 5u);
  EXPECT_EQ((*found)[0].name, "red car.png");
  for (size_t i = 0; i < found->size(); ++i) {
    ASSERT_TRUE((*found)[i].score);
    if (i > 0) {
      // The score is a distance, so nearest first means that it never falls from one row to the
      // next.
      EXPECT_LE(*(*found)[i - 1].score, *(*found)[i].score);
    }
  }
  // This row holds the double's vector of the very text searched for, hence a distance of about
  // zero.
  EXPECT_NEAR(*(*found)[0].score, 0.0f, 1e-4);
  auto two = search({"red car", 2}, state);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->size(), 2u);
  // Two searches for the same words make two requests: the vector of a keyword is not kept between
  // calls.
  ASSERT_EQ(service_.requests().size(), 2u);
  EXPECT_EQ(service_.requests()[0].authorization, "Bearer key-1");

  // `search` does not check `top` itself, so the refusal comes from the query, after the keyword
  // was vectorized.
  auto none = search({"red car", 0}, state);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), AppErrorKind::Internal);
  EXPECT_THAT(none.error().text(), HasSubstr("k must be positive"));

  // A failure at the service leaves the lock free for a key change.
  service_.set_fault(Fault::ServerError);
  EXPECT_FALSE(search({"red car", 12}, state));
  EXPECT_TRUE(after_apikey_set(state));
}

TEST_F(CommandTest, ShowAllListsEveryRowWithoutScores) {
  // No key is written here: `show_all` does not look at the client, so it works without one.
  auto state = setup();
  ASSERT_TRUE(state);
  auto empty = show_all(state);
  ASSERT_TRUE(empty);
  // An empty table is a success with an empty list, not an error.
  EXPECT_EQ(search_results_json(*empty), "[]");
  ASSERT_TRUE(add_rows(*state->db, service_, {"cat", "dog"}, true));
  ASSERT_TRUE(add_rows(*state->db, service_, {"unindexed"}, false));
  auto all = show_all(state);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  for (const ZelvoResult& row : *all) EXPECT_FALSE(row.score);
  // Looked up by name, so the test does not depend on the scan order.
  auto unindexed = std::find_if(all->begin(), all->end(),
                                [](const ZelvoResult& r) { return r.name == "unindexed.png"; });
  ASSERT_NE(unindexed, all->end());
  EXPECT_FALSE(unindexed->idxed);
  EXPECT_FALSE(unindexed->desc);
}

TEST_F(CommandTest, AKeyChangeWaitsForARunningSearchWhichEndsWithTheOldKey) {
  write_auth({{"apikey", "old-key"}});
  auto state = setup();
  ASSERT_TRUE(state && state->server.read().client);
  // Keeps the first search in flight long enough for the key change to start while it runs.
  service_.set_delay(std::chrono::milliseconds(300));
  std::thread searching([&] { EXPECT_TRUE(search({"anything", 3}, state)); });
  // The search holds the read side once its request has reached the service.
  ASSERT_TRUE(service_.wait_for_requests(1, std::chrono::seconds(30)));
  // Changes only the stored value; the running search goes on with a client that took its key when
  // it was built.
  state->store->set("apikey", "new-key");
  // Written by one thread and read only after both are joined, so it needs no atomic.
  size_t answered_when_changed = 0;
  std::thread changing([&] {
    EXPECT_TRUE(after_apikey_set(state));
    answered_when_changed = service_.answered();
  });
  searching.join();
  changing.join();
  // The swap waited for the delayed answer of the running search.
  EXPECT_EQ(answered_when_changed, 1u);
  service_.set_delay(std::chrono::milliseconds(0));
  EXPECT_TRUE(search({"anything", 3}, state));
  auto requests = service_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].authorization, "Bearer old-key");
  // Only the search begun after the swap carries the new key.
  EXPECT_EQ(requests[1].authorization, "Bearer new-key");
}

TEST_F(CommandTest, KeyChangeFailuresKeepTheServerAndNeverShowTheKey) {
  auto state = setup();
  ASSERT_TRUE(state);
  // Starts at Debug level before the first key change, so the loop at the end sees the lines
  // logged by all of them.
  base::LogCapture capture(base::LevelFilter::Debug);
  EXPECT_EQ(after_apikey_set(state).error(), AppError::auth("Failed to init server, apikey lack"));
  EXPECT_TRUE(capture.contains("after_apikey_set"));
  // A number is found in the store but is not a string, so no client is made. Its digits must not
  // show up in the error text either.
  state->store->set("apikey", 987654321);
  auto numeric = after_apikey_set(state);
  ASSERT_FALSE(numeric);
  EXPECT_EQ(numeric.error().kind(), AppErrorKind::Auth);
  EXPECT_THAT(app_error_debug(numeric.error()), ::testing::Not(HasSubstr("987654321")));
  EXPECT_EQ(state->server.read().client, nullptr);
  EXPECT_EQ(search({"x", 1}, state).error(), AppError::auth("server not ready"));

  state->store->set("apikey", "good-key");
  ASSERT_TRUE(after_apikey_set(state));
  ServerClientRef good = state->server.read().client;
  ASSERT_NE(good, nullptr);
  // A JSON null is no string, so this change fails like the number did, but now with a working
  // client in place.
  state->store->set("apikey", nlohmann::json(nullptr));
  EXPECT_FALSE(after_apikey_set(state));
  EXPECT_EQ(state->server.read().client, good);  // a failure leaves the earlier client
  state->store->set("apikey", "good-key");
  ASSERT_TRUE(after_apikey_set(state));
  // `good` still owns the first client, so its address cannot be reused and differing pointers do
  // mean a new object.
  EXPECT_NE(state->server.read().client, good);  // an equal new client
  for (const base::LogRecord& record : capture.records()) {
    EXPECT_THAT(record.line, ::testing::Not(HasSubstr("good-key")));
    EXPECT_THAT(record.line, ::testing::Not(HasSubstr("987654321")));
  }
}

TEST_F(CommandTest, SetupReadsTheStoredKeyOfAnyType) {
  struct Case {
    std::optional<nlohmann::json> auth;
    bool client;
  };
  // No file, a file without the key, then a string, a number and a null as the key. Only the
  // string yields a client, yet set-up succeeds in all five cases.
  const Case cases[] = {{std::nullopt, false},
                        {nlohmann::json{{"user", {{"token", "t"}}}}, false},
                        {nlohmann::json{{"apikey", "k"}}, true},
                        {nlohmann::json{{"apikey", 42}}, false},
                        {nlohmann::json{{"apikey", nullptr}}, false}};
  int n = 0;
  for (const Case& c : cases) {
    // Each case its own settings folder: the store object of a file lives for the process.
    setenv("XDG_DATA_HOME", (home_ / ("data" + std::to_string(n++))).c_str(), 1);
    if (c.auth) {
      // `n` was already raised above, so `n - 1` names this case's folder: "data0" for the first.
      std::filesystem::path file =
          home_ / ("data" + std::to_string(n - 1)) / std::string(kApplicationId) / "Auth.json";
      std::filesystem::create_directories(file.parent_path());
      std::ofstream(file) << c.auth->dump();
    }
    auto state = app_setup(options());
    ASSERT_TRUE(state) << state.error();
    EXPECT_EQ((*state)->server.read().client != nullptr, c.client) << n;
    EXPECT_TRUE((*state)->db && (*state)->db->table);
  }
  // The store is saved soon after a change.
  setenv("XDG_DATA_HOME", (home_ / "data0").c_str(), 1);
  auto state = app_setup(options()).value();
  state->store->set("apikey", "saved-key");
  std::filesystem::path saved = home_ / "data0" / std::string(kApplicationId) / "Auth.json";
  // Waits for the delayed save, up to 500 rounds of 10 ms, about five seconds.
  for (int i = 0; i < 500 && !std::filesystem::exists(saved); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::ifstream in(saved);
  // Parses without exceptions: a broken file gives a discarded value, which fails the comparison
  // instead of throwing.
  nlohmann::json content = nlohmann::json::parse(in, nullptr, false);
  EXPECT_EQ(content, (nlohmann::json{{"apikey", "saved-key"}}));
}

TEST_F(CommandTest, SetupFailures) {
  write_auth({{"apikey", "k"}});
  std::filesystem::create_directories(home_ / ".zelvo");
  // A plain file where the database needs a folder makes opening it fail.
  std::ofstream(home_ / ".zelvo" / "db") << "not a folder";
  auto no_db = app_setup(options());
  ASSERT_FALSE(no_db);
  EXPECT_THAT(no_db.error(), ::testing::StartsWith("Failed to init db: Internal(\""));

  // Clears the first obstacle, so the next failure can come only from the settings file.
  std::filesystem::remove(home_ / ".zelvo" / "db");
  setenv("XDG_DATA_HOME", (home_ / "broken").c_str(), 1);
  std::filesystem::path file = home_ / "broken" / std::string(kApplicationId) / "Auth.json";
  std::filesystem::create_directories(file.parent_path());
  // The closing brace is left out on purpose.
  std::ofstream(file) << "{\"apikey\": \"k\"";
  auto malformed = app_setup(options());
  ASSERT_FALSE(malformed);
  EXPECT_THAT(malformed.error(), HasSubstr("is not a JSON object"));
}

}  // namespace
}  // namespace zelvo_client
