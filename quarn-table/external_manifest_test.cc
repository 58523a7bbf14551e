/*
 * Drives commits, repairs and lookups of the external-manifest handler against two local
 * emulators: s3rver holds the objects and dynalite the version entries. Apart from the table
 * check, the tests open tables by URL under names of their own; these share one bucket and one
 * DynamoDB table, and their base URIs keep the entries apart. A test commits through the handler
 * or stops a commit half-way, then compares the handler's answers with the objects in the versions
 * directory and the entries read straight from the store. Emulators and client live as long as the
 * suite, behind static pointers that the test threads share.
 */
#include "quarn-table/external_manifest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "platform/cloud/dropping_proxy_testing.h"
#include "platform/cloud/emulator_testing.h"
#include "quarn-io/store_ops.h"
#include "quarn-table/dynamodb_manifest_store.h"

namespace quarn_table {
namespace {

using cloud::AttributeValue;
using cloud::testing::Emulator;
using Kind = CommitFailure::Kind;

// s3rver is started with this bucket, and open() puts it in each table URL, so the two must agree.
constexpr const char* kBucket = "commits";

// `keys` and `attributes` are the inner text of JSON arrays, without brackets, and are pasted in
// unescaped. DynamoDB wants the attribute definitions to cover exactly the key attributes, so the
// two arguments have to change together.
std::string key_schema_table(const std::string& name, const std::string& keys,
                             const std::string& attributes) {
  return R"({"TableName": ")" + name + R"(", "AttributeDefinitions": [)" + attributes +
         R"(], "KeySchema": [)" + keys +
         R"(], "ProvisionedThroughput": {"ReadCapacityUnits": 5, "WriteCapacityUnits": 5}})";
}

// dynalite and s3rver, started once for the suite: data in S3, commit records in DynamoDB.
class ExternalManifestTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto dynamo = Emulator::dynalite();
    if (!dynamo) {
      failure_ = new std::string(dynamo.error().to_string());
      return;
    }
    auto s3 = Emulator::s3rver({kBucket});
    if (!s3) {
      failure_ = new std::string(s3.error().to_string());
      return;
    }
    // Nothing is handed to the statics until both emulators run, so a failure of either leaves
    // both null for the teardown.
    dynalite_ = dynamo->release();
    s3rver_ = s3->release();
    cloud::DynamoDbOptions options;
    options.endpoint = dynalite_->endpoint();
    options.credentials =
        cloud::static_credentials({"S3RVER", "S3RVER", std::nullopt, std::nullopt});
    // Lets this client talk to an endpoint without TLS; params() makes the same choice for the
    // clients built from storage options.
    options.http.allow_http = true;
    client_ = new std::shared_ptr<cloud::DynamoDbClient>(*cloud::DynamoDbClient::create(options));
    const std::string both = R"({"AttributeName": "base_uri", "AttributeType": "S"},
                                {"AttributeName": "version", "AttributeType": "N"})";
    const std::string keyed = R"({"AttributeName": "base_uri", "KeyType": "HASH"},
                                 {"AttributeName": "version", "KeyType": "RANGE"})";
    for (const std::string& body :
         {key_schema_table("manifests", keyed, both), key_schema_table("checked_once", keyed, both),
          key_schema_table("only_hash", R"({"AttributeName": "base_uri", "KeyType": "HASH"})",
                           R"({"AttributeName": "base_uri", "AttributeType": "S"})"),
          key_schema_table("other_hash",
                           R"({"AttributeName": "uri", "KeyType": "HASH"},
                              {"AttributeName": "version", "KeyType": "RANGE"})",
                           R"({"AttributeName": "uri", "AttributeType": "S"},
                              {"AttributeName": "version", "AttributeType": "N"})")}) {
      auto made = (*client_)->call("CreateTable", body);
      ASSERT_TRUE(made.has_value()) << made.error().to_string();
    }
    // Waiting starts after all four creations were requested, so the tables can become active side
    // by side. Each gets up to 200 polls 10 ms apart, and a failed or empty description counts as
    // not ready.
    for (const char* table : {"manifests", "checked_once", "only_hash", "other_hash"}) {
      for (int i = 0; i < 200; ++i) {
        auto described = (*client_)->describe_table(table);
        if (described && *described && (*described)->status == "ACTIVE") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
  }
  static void TearDownTestSuite() {
    // Drop the client before the emulator it talks to. All of these may be null after a failed
    // start, which delete accepts.
    delete client_;
    delete dynalite_;
    delete s3rver_;
    delete failure_;
    client_ = nullptr;
    dynalite_ = nullptr;
    s3rver_ = nullptr;
    failure_ = nullptr;
  }
  void SetUp() override {
    if (failure_ == nullptr) return;
    // On a CI machine missing emulators are a failure, since a skip would let the suite go green
    // without running. Any non-empty value counts, even "0" or "false"; elsewhere the tests skip.
    const char* ci = std::getenv("CI");
    if (ci != nullptr && *ci != '\0') FAIL() << "the store emulators are missing: " << *failure_;
    GTEST_SKIP() << *failure_;
  }

  // The DynamoDB endpoint is a parameter of its own so that a test can put a proxy before the
  // claims while the S3 traffic still goes straight to s3rver.
  static quarn_io::ObjectStoreParams params(const std::string& dynamodb_endpoint) {
    quarn_io::ObjectStoreParams p;
    p.storage_options = quarn_io::StorageOptionsMap{{"aws_endpoint", s3rver_->endpoint()},
                                                    {"aws_access_key_id", "S3RVER"},
                                                    {"aws_secret_access_key", "S3RVER"},
                                                    {"aws_region", "us-east-1"},
                                                    {"allow_http", "true"},
                                                    {"client_max_retries", "1"},
                                                    {"dynamodb_endpoint", dynamodb_endpoint}};
    return p;
  }

  // The table `name`'s store, base path and commit handler, committing through `endpoint`
  // (dynalite unless given).
  struct Table {
    quarn_io::ObjectStorePtr store;
    quarn_io::Path base;
    CommitHandlerPtr handler;
    // The very store the handler commits through. Reading entries here shows them as stored,
    // without the repair that a handler lookup may do.
    ExternalManifestStorePtr external;
  };
  static Table open(const std::string& name, std::optional<std::string> endpoint = std::nullopt) {
    quarn_io::ObjectStoreParams p = params(endpoint.value_or(dynalite_->endpoint()));
    std::string uri = std::string("s3+ddb://") + kBucket + "/" + name + "?ddbTableName=manifests";
    // Each call resolves through a fresh registry and builds a new handler, so two opens of one
    // name act like two processes that meet only in the emulators. The remembered table check is
    // the exception, as it belongs to the process.
    quarn_io::ObjectStoreRegistry registry;
    auto resolved = quarn_io::store_from_uri(registry, uri, p);
    EXPECT_TRUE(resolved.has_value()) << resolved.error().to_string();
    auto handler = commit_handler_from_url(uri, &p);
    EXPECT_TRUE(handler.has_value()) << handler.error().to_string();
    auto external = std::dynamic_pointer_cast<ExternalManifestCommitHandler>(*handler);
    EXPECT_NE(external, nullptr);
    return {resolved->store, resolved->path, *handler, external->external_manifest_store()};
  }

  // The version decides both the final name and the entry's key in a commit. The tag takes no part
  // in either, which lets a test tell whose manifest ended up under a name.
  static Manifest manifest(uint64_t version, std::string tag) {
    Manifest m = new_manifest({}, nullptr, data_storage_format_new(QuarnFileVersion::V2_0));
    m.version = version;
    m.tag = std::move(tag);
    return m;
  }
  // Staged objects are listed too, since they lie in the same directory as the final ones. The
  // tests count on this to notice leftovers.
  static std::vector<std::string> listed(const Table& table) {
    auto metas = quarn_io::read_dir_all(*table.store, table.base.child(kVersionsDir));
    EXPECT_TRUE(metas.has_value());
    std::vector<std::string> out;
    for (const auto& meta : *metas) out.push_back(std::string(meta.location.filename()));
    return out;
  }
  // Writes `m` under a staging name and claims its version, as a commit that stops there.
  static quarn_io::Path stage(const Table& table, Manifest m) {
    quarn_io::Path final_path =
        manifest_path_for_version(table.base, ManifestNamingScheme::V2, m.version);
    // The same steps as the handler's commit up to the claim: name, write, then put_if_not_exists
    // with the size the writer returned. The write has to come first, or a reader could meet an
    // entry whose object does not exist yet.
    quarn_io::Path staging = *make_staging_path(final_path);
    auto size = default_manifest_writer()(*table.store, m, nullptr, staging);
    EXPECT_TRUE(size.has_value());
    EXPECT_TRUE(
        table.external->put_if_not_exists(table.base.as_str(), m.version, staging.as_str(), *size));
    return staging;
  }

  // Static because a new fixture object is made for every test, while the emulators must outlast
  // them all.
  static Emulator* dynalite_;
  static Emulator* s3rver_;
  static std::shared_ptr<cloud::DynamoDbClient>* client_;
  static std::string* failure_;
};
Emulator* ExternalManifestTest::dynalite_ = nullptr;
Emulator* ExternalManifestTest::s3rver_ = nullptr;
std::shared_ptr<cloud::DynamoDbClient>* ExternalManifestTest::client_ = nullptr;
std::string* ExternalManifestTest::failure_ = nullptr;

TEST_F(ExternalManifestTest, TheTableIsCheckedOncePerProcess) {
  struct Case {
    std::string table;
    std::string error;  // empty: passes
  };
  // The missing table reports the client's own request error here, unlike the badly keyed ones,
  // whose messages name the table and what is wrong with its keys.
  for (const Case& c : std::vector<Case>{
           {"manifests", ""},
           {"only_hash", "dynamodb table: only_hash must have HASH and RANGE keys"},
           {"other_hash", "dynamodb table: other_hash unknown key type encountered name:uri"},
           {"absent", "WrappedSdkError: request_id: "}}) {
    auto p = params(dynalite_->endpoint());
    auto made = dynamodb_manifest_store(c.table, &p);
    if (c.error.empty()) {
      EXPECT_TRUE(made.has_value()) << made.error().to_string();
      continue;
    }
    ASSERT_FALSE(made.has_value()) << c.table;
    EXPECT_EQ(made.error().kind(), quarn_core::QuarnErrorKind::IO);
    EXPECT_NE(made.error().to_string().find(c.error), std::string::npos)
        << made.error().to_string();
  }
  // Once checked, a table is not described again: a second open succeeds even after the
  // table is gone.
  auto p = params(dynalite_->endpoint());
  // No other test uses this table: it is dropped next, and its pass stays remembered for the rest
  // of the process.
  ASSERT_TRUE(dynamodb_manifest_store("checked_once", &p).has_value());
  ASSERT_TRUE((*client_)->call("DeleteTable", R"({"TableName": "checked_once"})").has_value());
  // DeleteTable answers before the table is gone. Without the wait, the second open could succeed
  // by describing a table still on its way out, and would prove nothing.
  for (int i = 0; i < 200; ++i) {
    auto described = (*client_)->describe_table("checked_once");
    if (!described) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(dynamodb_manifest_store("checked_once", &p).has_value());
}

TEST_F(ExternalManifestTest, ConcurrentCommitsHaveOneWinner) {
  constexpr int kWriters = 4;
  Table table = open("racing");
  std::atomic<int> won{0};
  std::atomic<int> conflicts{0};
  // Sized up front so that each thread writes only its own slot, which needs no lock; the joins
  // make the slots visible to the main thread.
  std::vector<std::string> winner(kWriters);
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    // `i` is captured by copy because the loop goes on changing it while the threads run.
    writers.emplace_back([&, i] {
      // Every writer has its own handler, so only the create-if-absent entry in DynamoDB can
      // settle the race.
      Table mine = open("racing");
      Manifest m = manifest(1, "writer " + std::to_string(i));
      auto done = mine.handler->commit(m, nullptr, mine.base, *mine.store,
                                       default_manifest_writer(), ManifestNamingScheme::V2);
      if (done) {
        won++;
        winner[i] = done->as_str();
      } else if (done.error().kind == Kind::Conflict) {
        conflicts++;
      } else {
        // Neither a win nor a conflict: with a healthy emulator no claim should end unclear and no
        // finalisation should fail.
        ADD_FAILURE() << done.error().error->to_string();
      }
    });
  }
  for (auto& w : writers) w.join();
  // With four writers this means one win and three conflicts.
  EXPECT_EQ(won.load(), 1);
  EXPECT_EQ(conflicts.load(), kWriters - 1);
  // Only the winner's final manifest is left; the losers' staged objects are gone.
  quarn_io::Path final_path = manifest_path_for_version(table.base, ManifestNamingScheme::V2, 1);
  EXPECT_EQ(listed(table), std::vector<std::string>{std::string(final_path.filename())});
  auto entry = table.external->get_manifest_path(table.base.as_str(), 1);
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(*entry, final_path.as_str());
  auto stored = read_manifest(*table.store, final_path);
  ASSERT_TRUE(stored.has_value());
  for (int i = 0; i < kWriters; ++i) {
    // Only the winner filled its slot. Its tag in the stored manifest shows that the final bytes
    // are its own and not a loser's.
    if (!winner[i].empty()) {
      EXPECT_EQ(stored->tag, "writer " + std::to_string(i));
    }
  }
}

TEST_F(ExternalManifestTest, AnInterruptedCommitIsFinishedByTheNextReader) {
  Table table = open("interrupted");
  Manifest first = manifest(1, "first");
  ASSERT_TRUE(table.handler->commit(first, nullptr, table.base, *table.store,
                                    default_manifest_writer(), ManifestNamingScheme::V2));
  // Version 2 now has an entry that points at a staged object, just as if its writer had died
  // right after the claim.
  quarn_io::Path staging = stage(table, manifest(2, "second"));
  quarn_io::Path final_path = manifest_path_for_version(table.base, ManifestNamingScheme::V2, 2);

  // The version number is reported as stored, without a repair.
  EXPECT_EQ(*table.handler->latest_version_number(table.base, *table.store), 2u);
  // The two objects are the final manifest of version 1 and the staged one of version 2.
  EXPECT_EQ(listed(table).size(), 2u);

  // The entry's path does not end in ".manifest", so this lookup finalises it. The checks below
  // follow the repair: final object written, entry repointed, staged object removed.
  auto latest = table.handler->latest_manifest_location(table.base, *table.store);
  ASSERT_TRUE(latest.has_value()) << latest.error().to_string();
  EXPECT_EQ(latest->version, 2u);
  EXPECT_EQ(latest->path, final_path);
  EXPECT_EQ(read_manifest(*table.store, final_path)->tag, "second");
  EXPECT_EQ(*table.external->get_manifest_path(table.base.as_str(), 2), final_path.as_str());
  EXPECT_EQ(table.store->inner->head(staging).error().kind(), objstore::ErrorKind::NotFound);
  // The entry now names the final path and is returned as stored, so it must agree with the
  // location that the repair put together, size included.
  auto again = table.handler->latest_manifest_location(table.base, *table.store);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *latest);

  // Through a version lookup, and when another process already moved the staged object.
  quarn_io::Path staged3 = stage(table, manifest(3, "third"));
  // This lookup takes its own route to the repair: it reads the one entry by version and derives
  // the naming scheme from the staged file name.
  auto third = table.handler->version_manifest_location(table.base, 3, *table.store->inner);
  ASSERT_TRUE(third.has_value()) << third.error().to_string();
  EXPECT_EQ(third->path, manifest_path_for_version(table.base, ManifestNamingScheme::V2, 3));
  EXPECT_EQ(read_manifest(*table.store, third->path)->tag, "third");

  // The other process copied it into place before it removed it.
  quarn_io::Path staged4 = stage(table, manifest(4, "fourth"));
  quarn_io::Path final4 = manifest_path_for_version(table.base, ManifestNamingScheme::V2, 4);
  // The size has to be taken while the staged object still exists, as finalisation compares it
  // with the final object's.
  uint64_t size4 = table.store->inner->head(staged4)->size;
  ASSERT_TRUE(table.store->inner->copy(staged4, final4).has_value());
  ASSERT_TRUE(table.store->inner->delete_object(staged4).has_value());
  // The final object already has the right size, so the missing staged one is never read. The
  // entry still pointed at the staged name and is repointed, and deleting an object that is
  // already gone is no error.
  auto moved = finalize_staged_manifest(*table.store->inner, *table.external, table.base, 4,
                                        staged4, size4, ManifestNamingScheme::V2);
  ASSERT_TRUE(moved.has_value()) << moved.error().to_string();
  EXPECT_EQ(*moved, final4);
  // The final object in place is not copied again, and the entry follows it.
  EXPECT_EQ(*table.external->get_manifest_path(table.base.as_str(), 4), final4.as_str());

  // A staged object that is gone without a final one is a lost manifest, said as such
  // instead of a path that nobody can open; so is a final object of another size.
  quarn_io::Path staged5 = stage(table, manifest(5, "fifth"));
  quarn_io::Path final5 = manifest_path_for_version(table.base, ManifestNamingScheme::V2, 5);
  uint64_t size5 = table.store->inner->head(staged5)->size;
  ASSERT_TRUE(table.store->inner->delete_object(staged5).has_value());
  // The order matters, for the final object put in the second round stays. First there is none;
  // then there is one of 2 bytes, which a HEAD finds but whose size differs from size5. Both times
  // the staged read finds nothing, the second look at the final object fails too, and CorruptFile
  // results.
  for (bool torn : {false, true}) {
    if (torn) {
      ASSERT_TRUE(table.store->inner->put(final5, objstore::Bytes(std::string("QV"))));
    }
    auto lost = finalize_staged_manifest(*table.store->inner, *table.external, table.base, 5,
                                         staged5, size5, ManifestNamingScheme::V2);
    ASSERT_FALSE(lost.has_value()) << torn;
    EXPECT_EQ(lost.error().kind(), quarn_core::QuarnErrorKind::CorruptFile);
    EXPECT_NE(lost.error().to_string().find("the staged manifest " + staged5.as_str() +
                                            " of version 5 is gone, and the final manifest "
                                            "does not hold its " +
                                            std::to_string(size5) + " bytes"),
              std::string::npos)
        << lost.error().to_string();
  }
}

// A claim whose answer never arrives may have landed: the commit fails as an error, not
// a conflict, and keeps the staged manifest that the entry points at.
TEST_F(ExternalManifestTest, AClaimWithoutAnAnswerKeepsItsStagedManifest) {
  // Only DynamoDB traffic passes through the proxy; the staged manifest is written to s3rver
  // directly.
  cloud::testing::DroppingProxy proxy(dynalite_->port());
  Table lossy = open("lost_answer", proxy.endpoint());
  proxy.drop_answers(
      [](std::string_view head) {
        // The operation's name stands in the request's target header, so only answers to PutItem
        // are held back and other calls get theirs.
        return head.find("DynamoDB_20120810.PutItem") != std::string_view::npos;
      },
      100);
  Manifest m = manifest(1, "landed");
  auto done = lossy.handler->commit(m, nullptr, lossy.base, *lossy.store, default_manifest_writer(),
                                    ManifestNamingScheme::V2);
  ASSERT_FALSE(done.has_value());
  // A conflict would tell the caller that someone else owns the version, and the handler would
  // have deleted the staged object. The unknown outcome carries the version so the caller can look
  // it up.
  EXPECT_EQ(done.error().kind, Kind::Other);
  EXPECT_EQ(done.error().error->kind(), quarn_core::QuarnErrorKind::CommitOutcomeUnknown);
  EXPECT_EQ(done.error().error->version(), 1u);
  // This one object is the staged manifest, as finalisation was never reached.
  ASSERT_EQ(listed(lossy).size(), 1u);
  // Guards the test itself: without a dropped answer, the checks above would not be about a lost
  // claim.
  EXPECT_GT(proxy.dropped(), 0);

  // The same name gives the same base URI, so this handler, which talks to dynalite directly,
  // finds the entry of the unanswered claim and finishes the commit.
  Table table = open("lost_answer");
  auto latest = table.handler->latest_manifest_location(table.base, *table.store);
  ASSERT_TRUE(latest.has_value()) << latest.error().to_string();
  EXPECT_EQ(latest->version, 1u);
  EXPECT_EQ(read_manifest(*table.store, latest->path)->tag, "landed");
  // The final manifest has replaced the staged object, so the directory again holds a single name.
  EXPECT_EQ(listed(table), std::vector<std::string>{std::string(latest->path.filename())});
}

// Writers race for each version while readers look up the newest and older versions,
// repairing what they meet half-finished. The S3 emulator's copy is not atomic, so a
// repair that copies over a finished manifest, or trusts a copy that found nothing, would
// leave versions nobody can open.
TEST_F(ExternalManifestTest, CommitsUnderRepairingReadersLeaveEveryVersionReadable) {
  constexpr int kWriters = 4;
  constexpr int kReaders = 3;
  constexpr uint64_t kVersions = 6;
  Table table = open("repaired");
  // The version read at `location`. The emulator writes every object in place, so a read
  // that meets a repair's put of the same bytes may see them torn for a moment; it must
  // see them whole soon after, never lose them.
  auto read_settled = [](const Table& at, const ManifestLocation& location) -> uint64_t {
    // Attempts 0 to 50 make 51 reads with 50 pauses of 20 ms, so about one second of sleeping
    // before giving up. The 0 returned then matches no version, as they start at 1, and the
    // caller's comparison fails as well.
    for (int attempt = 0;; ++attempt) {
      auto read = read_manifest(*at.store, location.path, location.size);
      if (read) return read->version;
      if (attempt == 50) {
        ADD_FAILURE() << location.path.as_str() << ": " << read.error().to_string();
        return 0;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  };
  // Indexed by version, which leaves slot 0 unused. Both lists hold writer numbers and are guarded
  // by `mu` while the threads run.
  std::vector<std::vector<int>> landed(kVersions + 1), unknown(kVersions + 1);
  std::mutex mu;
  // Starts at the full count instead of being raised by each writer; otherwise a reader that runs
  // first would see zero and leave at once.
  std::atomic<int> writing{kWriters};
  std::atomic<int> reads{0};
  std::vector<std::thread> threads;
  for (int who = 0; who < kWriters; ++who) {
    threads.emplace_back([&, who] {
      Table mine = open("repaired");
      // A writer goes on to the next version whatever came of this one. A loser can therefore
      // claim version 3 while the winner of version 2 is still finalising, which gives the readers
      // half-finished entries to repair.
      for (uint64_t v = 1; v <= kVersions; ++v) {
        Manifest m = manifest(v, std::to_string(who));
        auto done = mine.handler->commit(m, nullptr, mine.base, *mine.store,
                                         default_manifest_writer(), ManifestNamingScheme::V2);
        // Taken only after the commit, so the commits themselves overlap. A conflict is recorded
        // nowhere, being the normal fate of a loser.
        std::lock_guard lock(mu);
        if (done) {
          landed[v].push_back(who);
        } else if (done.error().kind == Kind::Other) {
          // Only a commit that may have landed fails otherwise than by a conflict here.
          EXPECT_EQ(done.error().error->kind(), quarn_core::QuarnErrorKind::CommitOutcomeUnknown)
              << done.error().error->to_string();
          unknown[v].push_back(who);
        }
      }
      writing--;
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&, r] {
      Table mine = open("repaired");
      for (uint64_t turn = 0; writing.load() > 0; ++turn) {
        auto latest = mine.handler->latest_manifest_location(mine.base, *mine.store);
        if (!latest) {
          // Only before the first claim is there no version at all.
          std::lock_guard lock(mu);
          // Finding nothing is fine until some commit of version 1 is recorded; from then on a
          // lookup that fails means a lost version.
          EXPECT_TRUE(landed[1].empty() && unknown[1].empty()) << latest.error().to_string();
          continue;
        }
        EXPECT_EQ(read_settled(mine, *latest), latest->version);
        // Always within 1 to the newest version, and spread so that the readers look at different
        // ones. With turn 3, reader 2 and newest version 4 it is 1 + (9 + 2) % 4 = 4.
        uint64_t older = 1 + (turn * kReaders + r) % latest->version;
        auto found = mine.handler->version_manifest_location(mine.base, older, *mine.store->inner);
        // A failed ASSERT returns from the lambda only: this reader stops while the other threads
        // run on.
        ASSERT_TRUE(found.has_value()) << found.error().to_string();
        EXPECT_EQ(read_settled(mine, *found), older);
        reads++;
      }
    });
  }
  for (auto& t : threads) t.join();
  // Shows that at least one reader completed a round while writers were at work; without it the
  // loop might have tested nothing.
  EXPECT_GT(reads.load(), 0);

  for (uint64_t v = 1; v <= kVersions; ++v) {
    SCOPED_TRACE(v);
    ASSERT_LE(landed[v].size(), 1u);
    // This lookup also finishes a version whose claim landed without its writer learning so, which
    // is why the path must be the final one in either case.
    auto found = table.handler->version_manifest_location(table.base, v, *table.store->inner);
    ASSERT_TRUE(found.has_value()) << found.error().to_string();
    EXPECT_EQ(found->path, manifest_path_for_version(table.base, ManifestNamingScheme::V2, v));
    auto read = read_manifest(*table.store, found->path, found->size);
    ASSERT_TRUE(read.has_value()) << read.error().to_string();
    // A manifest without a tag becomes -1, which is no writer's number and so fails both
    // comparisons below.
    int tag = std::stoi(read->tag.value_or("-1"));
    // A commit reported as done must own the stored bytes. If none was, the version can only come
    // from a writer that was told its outcome is unknown.
    if (!landed[v].empty()) {
      EXPECT_EQ(tag, landed[v][0]);
    } else {
      EXPECT_NE(std::find(unknown[v].begin(), unknown[v].end(), tag), unknown[v].end());
    }
  }
  // Nothing staged is left behind, unless a claim got no answer (and then did not land).
  size_t unclear = 0;
  for (const auto& writers : unknown) unclear += writers.size();
  // When every commit ended in a win or a conflict, the winners' final manifests are all there
  // should be, one for each version.
  if (unclear == 0) {
    EXPECT_EQ(listed(table).size(), kVersions);
  }
}

TEST_F(ExternalManifestTest, ManifestsWrittenWithoutTheStoreAreFoundAndRegistered) {
  Table table = open("unregistered");
  for (uint64_t v : {1, 2}) {
    Manifest m = manifest(v, "v" + std::to_string(v));
    // This handler writes the final manifest directly and leaves no entry, like a table used
    // before the external store was.
    ASSERT_TRUE(conditional_put_commit_handler()->commit(
        m, nullptr, table.base, *table.store, default_manifest_writer(), ManifestNamingScheme::V2));
  }
  auto latest = table.handler->latest_manifest_location(table.base, *table.store);
  ASSERT_TRUE(latest.has_value()) << latest.error().to_string();
  EXPECT_EQ(latest->version, 2u);
  // The newest version came from listing the directory, and that path must not write an entry.
  EXPECT_FALSE(table.external->get_latest_location(table.base.as_str())->has_value());

  // With no entry for version 1 the handler finds the manifest on storage, takes its size from a
  // HEAD and registers it. The size is thus known here even though no entry held it.
  auto first = table.handler->version_manifest_location(table.base, 1, *table.store->inner);
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  EXPECT_EQ(first->path, manifest_path_for_version(table.base, ManifestNamingScheme::V2, 1));
  EXPECT_TRUE(first->size.has_value());
  auto registered = table.external->get_manifest_location(table.base.as_str(), 1);
  ASSERT_TRUE(registered.has_value());
  // The entry read back must match the location just returned, so the next lookup gives the same
  // answer from the store alone.
  EXPECT_EQ(*registered, *first);

  // Version 7 has neither an entry nor a manifest, so both ways of finding it fail and the answer
  // is NotFound.
  auto missing = table.handler->version_manifest_location(table.base, 7, *table.store->inner);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), quarn_core::QuarnErrorKind::NotFound);
}

TEST_F(ExternalManifestTest, StoredItemsAreReadAsTheyStand) {
  Table table = open("items");
  // Writes through the client instead of the store, whose own puts would not produce entries this
  // malformed.
  auto put = [&](uint64_t version, cloud::Item extra) {
    cloud::PutItemRequest request;
    request.table_name = "manifests";
    request.item = {{"base_uri", AttributeValue::s(table.base.as_str())},
                    {"version", AttributeValue::n(std::to_string(version))}};
    request.item.merge(extra);
    ASSERT_TRUE((*client_)->put_item(request).has_value());
  };
  // One defect for each item: version 1 has no path, version 2 has a number as its path, and
  // version 3 has a size that is text.
  put(1, {{"size", AttributeValue::n("12")}});
  put(2, {{"path", AttributeValue::n("5")}});
  put(3, {{"path", AttributeValue::s("commits/items/_versions/3.manifest")},
          {"size", AttributeValue::s("big")}});
  std::string base = table.base.as_str();
  EXPECT_NE(table.external->get_manifest_location(base, 1).error().to_string().find(
                "key path is not present"),
            std::string::npos);
  EXPECT_NE(table.external->get_manifest_path(base, 2).error().to_string().find(
                "key path is not a string"),
            std::string::npos);
  auto third = table.external->get_manifest_location(base, 3);
  ASSERT_TRUE(third.has_value()) << third.error().to_string();
  // An unreadable size counts as absent and does not spoil the entry. The handler copes with that
  // when repairing, by asking for the staged object's size.
  EXPECT_EQ(third->size, std::nullopt);
  EXPECT_EQ(third->naming_scheme, ManifestNamingScheme::V1);
  auto none = table.external->get_manifest_location(base, 9);
  EXPECT_EQ(none.error().kind(), quarn_core::QuarnErrorKind::NotFound);
  EXPECT_NE(none.error().to_string().find("dynamodb not found: base_uri: " + base + "; version: 9"),
            std::string::npos);
  auto latest = table.external->get_latest_location(base);
  ASSERT_TRUE(latest.has_value() && latest->has_value());
  // The newest entry is the readable one; the two broken items below it must not get in the way.
  EXPECT_EQ((*latest)->version, 3u);
  // A second claim of a version is refused as a failed condition.
  auto twice = table.external->put_if_not_exists(base, 3, "x.manifest", 1);
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().kind(), quarn_core::QuarnErrorKind::IO);
  // The kind is IO, as for any failed request, so it cannot tell a refusal apart. claim_refused
  // can, and commit relies on it to choose between a conflict and an unknown outcome.
  EXPECT_TRUE(table.external->claim_refused(twice.error()));
}

TEST_F(ExternalManifestTest, DeletingTheEntriesReadsEveryPage) {
  Table table = open("paged");
  Table other = open("kept");
  // Items near the service's item limit: four of them fill more than one answer page.
  std::string long_name(350 * 1024, 'p');
  // Four paths of 350 KiB make 1400 KiB, more than the 1 MiB that one Query answer may carry.
  // Deleting only what the first page lists would leave entries behind.
  for (uint64_t v = 1; v <= 4; ++v) {
    ASSERT_TRUE(table.external->put_if_not_exists(table.base.as_str(), v, long_name, 1));
  }
  // Shares the DynamoDB table under another base URI, to show that the deletion stays within its
  // own.
  ASSERT_TRUE(other.external->put_if_not_exists(other.base.as_str(), 1, "kept.manifest", 1));
  ASSERT_TRUE(table.handler->delete_table_entries(table.base).has_value());
  cloud::QueryRequest query;
  query.table_name = "manifests";
  // A strongly consistent read; an eventually consistent one might still show entries that were
  // just deleted.
  query.consistent_read = true;
  query.key_condition_expression = "base_uri = :b";
  query.expression_attribute_values = {{":b", AttributeValue::s(table.base.as_str())}};
  // Asking the client, which follows the pages, counts raw items, so an entry that the store could
  // not parse would still be noticed.
  EXPECT_TRUE((*client_)->query_all(query)->empty());
  EXPECT_TRUE(other.external->get_manifest_path(other.base.as_str(), 1).has_value());
}

}  // namespace
}  // namespace quarn_table
