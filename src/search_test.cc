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
#include "src/home_testing.h"
#include "tools/service-double/service_double.h"

namespace zelvo_client {
namespace {

using service_double::Fault;
using service_double::ServiceDouble;
using ::testing::HasSubstr;

class RowsReader final : public quarn_sql::SyncBatchReader {
 public:
  explicit RowsReader(columnar::RecordBatchRef batch) : batch_(std::move(batch)) {}
  columnar::SchemaRef schema() const override { return IMG_IDX_SCHEMA; }
  quarn_core::Result<columnar::RecordBatchRef> next() override {
    return std::exchange(batch_, nullptr);
  }

 private:
  columnar::RecordBatchRef batch_;
};

// Rows labelled by text; a label's row holds the double's vector of the label, or no
// vector (not indexed, no description) when `indexed` is false.
Result<void> add_rows(const ImageDb& db, const ServiceDouble& service,
                      const std::vector<std::string>& labels, bool indexed) {
  std::vector<std::string> ids, names, paths, roots, signs, thumbs;
  std::vector<std::optional<std::string_view>> descs;
  std::vector<float> items;
  std::vector<bool> valid;
  for (size_t i = 0; i < labels.size(); ++i) {
    ids.push_back(fmt::format("{:032x}", std::hash<std::string>{}(labels[i]) + i));
    names.push_back(labels[i] + ".png");
    paths.push_back("/pictures/" + names.back());
    roots.push_back("/pictures");
    signs.push_back("s");
    thumbs.push_back("/thumbs/" + ids.back() + ".png");
    std::vector<float> vec =
        indexed ? service.vector_of(labels[i]) : std::vector<float>(kEmbeddingDimension, 0.0f);
    items.insert(items.end(), vec.begin(), vec.end());
    valid.push_back(indexed);
    descs.push_back(indexed ? std::optional<std::string_view>(labels[i]) : std::nullopt);
  }
  auto strings = [](const std::vector<std::string>& values) {
    std::vector<std::string_view> views(values.begin(), values.end());
    return columnar::StringArray::from(std::span<const std::string_view>(views));
  };
  std::unique_ptr<bool[]> flags(new bool[labels.size()]);
  for (size_t i = 0; i < labels.size(); ++i) flags[i] = valid[i];
  std::span<const bool> flag_span(flags.get(), labels.size());
  auto embedding = columnar::FixedSizeListArray::make(
                       columnar::Float32Array::from(std::move(items)), kEmbeddingDimension,
                       columnar::Bitmap::from_bools(flag_span))
                       .value();
  auto batch =
      columnar::RecordBatch::make(
          IMG_IDX_SCHEMA,
          {strings(ids), strings(names), strings(paths), strings(roots), strings(signs),
           strings(thumbs), columnar::BooleanArray::from(flag_span),
           columnar::StringArray::from(std::span<const std::optional<std::string_view>>(descs)),
           embedding})
          .value();
  quarndb::AddDataRequest request;
  request.data = std::make_unique<RowsReader>(batch);
  request.embedding_registry = db.embedding_registry;
  QUARN_TRY(db.table->table_add(std::move(request)));
  return {};
}

class CommandTest : public TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    service_.start();
    old_xdg_ = getenv("XDG_DATA_HOME") ? std::optional<std::string>(getenv("XDG_DATA_HOME"))
                                       : std::nullopt;
    setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
  }
  void TearDown() override {
    if (old_xdg_) {
      setenv("XDG_DATA_HOME", old_xdg_->c_str(), 1);
    } else {
      unsetenv("XDG_DATA_HOME");
    }
    TempHomeTest::TearDown();
  }

  SetupOptions options() const {
    SetupOptions o;
    o.server.base_url = service_.base_url();
    o.server.connect_timeout = std::chrono::seconds(5);
    o.server.transfer_timeout = std::chrono::seconds(30);
    return o;
  }
  std::filesystem::path auth_file() const {
    return home_ / "data" / std::string(kApplicationId) / "Auth.json";
  }
  void write_auth(const nlohmann::json& content) const {
    std::filesystem::create_directories(auth_file().parent_path());
    std::ofstream(auth_file()) << content.dump();
  }
  std::shared_ptr<AppState> setup() const {
    auto state = app_setup(options());
    EXPECT_TRUE(state) << state.error();
    return state ? *state : nullptr;
  }

  ServiceDouble service_;
  std::optional<std::string> old_xdg_;
};

TEST_F(CommandTest, SearchBeforeAKeyAsksNobody) {
  auto state = setup();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->server.read().client, nullptr);
  auto found = search({"red car", 12}, state);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error(), AppError::auth("server not ready"));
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
  ASSERT_EQ(found->size(), 5u);
  EXPECT_EQ((*found)[0].name, "red car.png");
  for (size_t i = 0; i < found->size(); ++i) {
    ASSERT_TRUE((*found)[i].score);
    if (i > 0) {
      EXPECT_LE(*(*found)[i - 1].score, *(*found)[i].score);
    }
  }
  EXPECT_NEAR(*(*found)[0].score, 0.0f, 1e-4);
  auto two = search({"red car", 2}, state);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->size(), 2u);
  ASSERT_EQ(service_.requests().size(), 2u);
  EXPECT_EQ(service_.requests()[0].authorization, "Bearer key-1");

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
  auto state = setup();
  ASSERT_TRUE(state);
  auto empty = show_all(state);
  ASSERT_TRUE(empty);
  EXPECT_EQ(search_results_json(*empty), "[]");
  ASSERT_TRUE(add_rows(*state->db, service_, {"cat", "dog"}, true));
  ASSERT_TRUE(add_rows(*state->db, service_, {"unindexed"}, false));
  auto all = show_all(state);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  for (const ZelvoResult& row : *all) EXPECT_FALSE(row.score);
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
  service_.set_delay(std::chrono::milliseconds(300));
  std::thread searching([&] { EXPECT_TRUE(search({"anything", 3}, state)); });
  // The search holds the read side once its request has reached the service.
  ASSERT_TRUE(service_.wait_for_requests(1, std::chrono::seconds(30)));
  state->store->set("apikey", "new-key");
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
  EXPECT_EQ(requests[1].authorization, "Bearer new-key");
}

TEST_F(CommandTest, KeyChangeFailuresKeepTheServerAndNeverShowTheKey) {
  auto state = setup();
  ASSERT_TRUE(state);
  base::LogCapture capture(base::LevelFilter::Debug);
  EXPECT_EQ(after_apikey_set(state).error(), AppError::auth("Failed to init server, apikey lack"));
  EXPECT_TRUE(capture.contains("after_apikey_set"));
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
  state->store->set("apikey", nlohmann::json(nullptr));
  EXPECT_FALSE(after_apikey_set(state));
  EXPECT_EQ(state->server.read().client, good);  // a failure leaves the earlier client
  state->store->set("apikey", "good-key");
  ASSERT_TRUE(after_apikey_set(state));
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
  for (int i = 0; i < 500 && !std::filesystem::exists(saved); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::ifstream in(saved);
  nlohmann::json content = nlohmann::json::parse(in, nullptr, false);
  EXPECT_EQ(content, (nlohmann::json{{"apikey", "saved-key"}}));
}

TEST_F(CommandTest, SetupFailures) {
  write_auth({{"apikey", "k"}});
  std::filesystem::create_directories(home_ / ".zelvo");
  std::ofstream(home_ / ".zelvo" / "db") << "not a folder";
  auto no_db = app_setup(options());
  ASSERT_FALSE(no_db);
  EXPECT_THAT(no_db.error(), ::testing::StartsWith("Failed to init db: Internal(\""));

  std::filesystem::remove(home_ / ".zelvo" / "db");
  setenv("XDG_DATA_HOME", (home_ / "broken").c_str(), 1);
  std::filesystem::path file = home_ / "broken" / std::string(kApplicationId) / "Auth.json";
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file) << "{\"apikey\": \"k\"";
  auto malformed = app_setup(options());
  ASSERT_FALSE(malformed);
  EXPECT_THAT(malformed.error(), HasSubstr("is not a JSON object"));
}

}  // namespace
}  // namespace zelvo_client
