/*
 * Exercises the transaction file format by storing transactions in an in-memory object store and
 * reading them back. The round-trip test goes through the public writer, while the malformed and
 * older-form cases build protobuf messages or raw bytes by hand and put them straight into the
 * store, so that the reader meets input the writer would not produce. Results are compared through
 * their debug text, their encoded bytes or single fields, and refusals through error kind plus a
 * piece of the message. The last test needs no store and pins the debug text itself.
 */
#include "quarn/transaction.h"

#include <gtest/gtest.h>

#include "quarn-io/store_ops.h"
#include "quarn/transaction_testing.h"

namespace quarn {
namespace {

using quarn_core::QuarnErrorKind;
using namespace quarn::testing;

// One operation of every kind, each with its fields filled.
std::vector<Operation> one_of_each_kind() {
  // Carries a deletion file so that the `Delete` entry also takes this optional part of a fragment
  // through the round trip.
  Fragment with_deletions = fragment(4);
  with_deletions.deletion_file =
      quarn_table::DeletionFile{3, 99, quarn_table::DeletionFileType::RoaringBitmap, 7};
  UpdateConfig config{ConfigMap{{"k", "v"}}, std::vector<std::string>{"gone"},
                      ConfigMap{{"meta", "x"}}, std::map<uint32_t, ConfigMap>{{1, {{"f", "y"}}}}};
  // Entries stand in variant order, because the round-trip test checks that position n holds the
  // operation with index n. A new kind needs its example at the matching position.
  return {
      Append{fragments({0, 1})},
      Delete{{with_deletions}, {5, 6}, "a > 3"},
      Overwrite{fragments({0}), two_column_schema(), ConfigMap{{"c", "1"}}},
      CreateIndex{{index_on("idx", {0}, std::vector<uint32_t>{1, 2}, 1)},
                  {index_on("old", {1}, std::nullopt, 2)}},
      Rewrite{{RewriteGroup{fragments({1, 2}), fragments({7})}},
              {RewrittenIndex{index_id(1), index_id(3)}}},
      DataReplacement{{DataReplacementGroup{2, DataFile{"new.quarn", {1}, {0}, 2, 0}}}},
      Merge{fragments({0, 1}), two_column_schema()},
      Restore{3},
      ReserveFragments{5},
      Update{{3}, fragments({1}), fragments({0})},
      Project{two_column_schema()},
      config,
  };
}

// gtest builds a new fixture for each test, so every test starts with its own empty store and
// files never carry over.
class TransactionFile : public ::testing::Test {
 protected:
  void SetUp() override {
    store_.inner = quarn_io::new_memory_store();
    store_.scheme = "memory";
  }
  // Stores the message bytes as a transaction file and reads them back.
  Result<Transaction> read_bytes(const std::string& bytes) {
    // The name is fixed, so a second call in one test replaces the bytes of the first. It also
    // need not agree with the message: a message with read version 2 is still stored as "1-x.txn".
    EXPECT_TRUE(quarn_io::put(store_, transaction_file_location(base_, "1-x.txn"), bytes));
    return read_transaction_file(store_, base_, "1-x.txn");
  }
  // Serializes the message directly instead of going through `transaction_to_pb`, which lets a
  // test leave out required parts.
  Result<Transaction> read_message(const PbTransaction& m) {
    return read_bytes(m.SerializeAsString());
  }

  // Returns void because gtest's `ASSERT_` macros need that. The assertion on the first line
  // leaves the helper before `error()` is called on a result that holds a value.
  static void expect_error(const Result<Transaction>& read, QuarnErrorKind kind,
                           const std::string& text) {
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().kind(), kind) << read.error().to_string();
    EXPECT_NE(read.error().to_string().find(text), std::string::npos) << read.error().to_string();
  }

  quarn_io::ObjectStore store_;
  quarn_io::Path base_ = quarn_io::Path::from("t");
};

TEST_F(TransactionFile, EveryKindRoundTripsThroughItsFile) {
  std::vector<Operation> ops = one_of_each_kind();
  // Fails when a kind is added to the variant without an example here, which would otherwise go
  // untested.
  ASSERT_EQ(ops.size(), kOperationKinds);
  for (size_t kind = 0; kind < ops.size(); ++kind) {
    SCOPED_TRACE(operation_kind_name(kind));
    ASSERT_EQ(ops[kind].index(), kind);
    std::optional<Operation> blob;
    // Only `Append` and `Overwrite` can be stored as blob operations, so kinds 0 and 1 cover both
    // and the remaining kinds run without one.
    if (kind == 0) blob = Append{fragments({9})};
    if (kind == 1) blob = Overwrite{fragments({8}), two_column_schema(), std::nullopt};
    // Odd kinds get a tag. With the blob choice above, the first four kinds meet every
    // combination: 0 has a blob only, 1 has both, 2 has neither, 3 has a tag only.
    Transaction t = new_transaction(7, ops[kind], blob,
                                    kind % 2 ? std::optional<std::string>("tag") : std::nullopt);
    auto name = write_transaction_file(store_, base_, t);
    ASSERT_TRUE(name.has_value()) << name.error().to_string();
    EXPECT_EQ(*name, "7-" + t.uuid + ".txn");
    // A failed lookup counts as "not there", so it fails the test too.
    EXPECT_TRUE(
        quarn_io::exists(store_, base_.child("_transactions").child(*name)).value_or(false));
    auto read = read_transaction_file(store_, base_, *name);
    ASSERT_TRUE(read.has_value()) << read.error().to_string();
    EXPECT_EQ(transaction_debug(*read), transaction_debug(t));
    // Compares the encoded form as well as the rendering. The config maps in the examples hold one
    // entry each, so protobuf's unspecified map order cannot make their bytes differ.
    EXPECT_EQ(transaction_to_pb(*read)->SerializeAsString(),
              transaction_to_pb(t)->SerializeAsString());
  }
}

TEST_F(TransactionFile, NewTransactionsGetFreshVersionFourUuids) {
  // Both calls take equal arguments, so only the random uuid can tell the two apart.
  Transaction a = new_transaction(1, Restore{1});
  Transaction b = new_transaction(1, Restore{1});
  // 32 hex digits plus 4 hyphens.
  EXPECT_EQ(a.uuid.size(), 36u);
  EXPECT_NE(a.uuid, b.uuid);
  EXPECT_EQ(base::Uuid::parse(a.uuid)->version(), 4);
  EXPECT_EQ(a.uuid, base::Uuid::parse(a.uuid)->to_string());  // lower case
}

// Protobuf lists and maps do not record whether they were set, so empty and absent look the same
// in the file. The reader takes empty as absent, hence a value that was present but empty comes
// back as `nullopt`.
TEST_F(TransactionFile, OptionalValuesReadBackAbsentWhenEmpty) {
  PbTransaction m;
  m.set_read_version(2);
  m.set_uuid("u");
  m.mutable_update_config()->add_delete_keys("a");
  auto read = read_message(m);
  ASSERT_TRUE(read.has_value()) << read.error().to_string();
  EXPECT_FALSE(read->tag.has_value());
  EXPECT_FALSE(read->blobs_op.has_value());
  const auto& config = std::get<UpdateConfig>(read->operation);
  EXPECT_FALSE(config.upsert_values || config.schema_metadata || config.field_metadata);
  EXPECT_EQ(config.delete_keys, (std::vector<std::string>{"a"}));

  PbTransaction o;
  o.mutable_overwrite();
  EXPECT_FALSE(std::get<Overwrite>(read_message(o)->operation).config_upsert_values.has_value());
  (*o.mutable_overwrite()->mutable_config_upsert_values())["x"] = "1";
  EXPECT_EQ(std::get<Overwrite>(read_message(o)->operation).config_upsert_values,
            (ConfigMap{{"x", "1"}}));
}

TEST_F(TransactionFile, OldRewriteFormReadsAsOneGroup) {
  PbTransaction m;
  // `r` points into `m`, so the groups added through it later change the same message, which is
  // then read a second time.
  auto* r = m.mutable_rewrite();
  *r->add_old_fragments() = quarn_table::fragment_to_pb(fragment(1));
  *r->add_new_fragments() = quarn_table::fragment_to_pb(fragment(2));
  auto read = read_message(m);
  ASSERT_TRUE(read.has_value());
  auto groups = std::get<Rewrite>(read->operation).groups;
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(ids_of(groups[0].old_fragments), (std::vector<uint64_t>{1}));
  EXPECT_EQ(ids_of(groups[0].new_fragments), (std::vector<uint64_t>{2}));

  // With groups present, the top-level lists are ignored.
  auto* g = r->add_groups();
  *g->add_old_fragments() = quarn_table::fragment_to_pb(fragment(5));
  groups = std::get<Rewrite>(read_message(m)->operation).groups;
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(ids_of(groups[0].old_fragments), (std::vector<uint64_t>{5}));
  EXPECT_TRUE(groups[0].new_fragments.empty());

  // Neither form: still one (empty) group.
  PbTransaction empty;
  empty.mutable_rewrite();
  EXPECT_EQ(std::get<Rewrite>(read_message(empty)->operation).groups.size(), 1u);
}

TEST_F(TransactionFile, RefusedMessagesNameWhatIsWrong) {
  struct Case {
    std::string what;
    std::function<void(PbTransaction&)> fill;
    QuarnErrorKind kind;
    std::string text;
  };
  std::vector<Case> cases = {
      {"no operation",
       [](PbTransaction& m) {
         // Version and uuid are filled in, leaving the operation as the only thing missing.
         m.set_read_version(3);
         m.set_uuid("u");
       },
       QuarnErrorKind::Internal, "Transaction message did not contain an operation"},
      {"15-byte old id",
       [](PbTransaction& m) {
         auto* r = m.mutable_rewrite()->add_rewritten_indices();
         // One byte short of the 16 an `IndexId` holds; the new id is valid, so the error can only
         // come from this one.
         r->mutable_old_id()->set_uuid(std::string(15, 'a'));
         r->mutable_new_id()->set_uuid(std::string(16, 'a'));
       },
       QuarnErrorKind::IO, "Protobuf UUID is malformed"},
      {"no old id",
       [](PbTransaction& m) {
         m.mutable_rewrite()->add_rewritten_indices()->mutable_new_id()->set_uuid(
             std::string(16, 'a'));
       },
       QuarnErrorKind::IO, "required field (old_id) missing from message"},
      {"no new id",
       [](PbTransaction& m) {
         m.mutable_rewrite()->add_rewritten_indices()->mutable_old_id()->set_uuid(
             std::string(16, 'a'));
       },
       QuarnErrorKind::IO, "required field (new_id) missing from message"},
      {"replacement without file",
       [](PbTransaction& m) {
         m.mutable_data_replacement()->add_replacements()->set_fragment_id(1);
       },
       QuarnErrorKind::InvalidInput, "DataReplacementGroup must have a new_file"},
      {"index without uuid",
       [](PbTransaction& m) { m.mutable_create_index()->add_new_indices()->set_name("i"); },
       QuarnErrorKind::IO, "uuid field does not exist in Index metadata"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new message for each case, so no fields are left over from the one before.
    PbTransaction m;
    c.fill(m);
    expect_error(read_message(m), c.kind, c.text);
  }
}

TEST_F(TransactionFile, UnknownFieldsAreSkippedAndBlobOverwriteIsRead) {
  PbTransaction m;
  m.mutable_restore()->set_version(4);
  *m.mutable_blob_overwrite()->add_fragments() = quarn_table::fragment_to_pb(fragment(3));
  std::string bytes = m.SerializeAsString();
  // Field 201 (a length-delimited message) and field 57 (a varint) mean nothing here.
  bytes += std::string("\xca\x0c\x00", 3);
  bytes += std::string("\xc8\x03\x05", 3);
  auto read = read_bytes(bytes);
  ASSERT_TRUE(read.has_value()) << read.error().to_string();
  // The known fields must survive the unknown ones appended after them.
  EXPECT_EQ(std::get<Restore>(read->operation).version, 4u);
  ASSERT_TRUE(read->blobs_op.has_value());
  EXPECT_EQ(ids_of(std::get<Overwrite>(*read->blobs_op).fragments), (std::vector<uint64_t>{3}));
}

TEST_F(TransactionFile, BrokenOrMissingFilesAreIoErrors) {
  // The put succeeds here, so the error comes from decoding; the next line fails earlier, at the
  // request for a name that was never stored.
  expect_error(read_bytes("\xff\xff\xff"), QuarnErrorKind::IO, "");
  expect_error(read_transaction_file(store_, base_, "2-missing.txn"), QuarnErrorKind::IO, "");
}

TEST_F(TransactionFile, OnlyAppendAndOverwriteCanBeBlobOperations) {
  Transaction t = new_transaction(1, Append{}, Delete{{}, {1}, "x"});
  auto written = write_transaction_file(store_, base_, t);
  ASSERT_FALSE(written.has_value());
  EXPECT_NE(written.error().to_string().find("Invalid blob operation: Delete {"),
            std::string::npos);
  // The refused write returned no name, so the test derives the one it would have used.
  // `value_or(true)` makes a failed lookup fail the test instead of passing for absence.
  EXPECT_FALSE(quarn_io::exists(store_, transaction_file_location(base_, transaction_file_name(t)))
                   .value_or(true));
}

TEST(TransactionDebug, RendersRecordsByTheirNames) {
  // Built directly rather than with `new_transaction`, whose random uuid would make the exact text
  // unpredictable.
  Transaction t{5, "id", Delete{{}, {3}, "x = 1"}, std::nullopt, "t"};
  EXPECT_EQ(
      transaction_debug(t),
      "Transaction { read_version: 5, uuid: \"id\", operation: Delete { updated_fragments: [], "
      "deleted_fragment_ids: [3], predicate: \"x = 1\" }, blobs_op: None, tag: Some(\"t\") }");
  Operation replace = DataReplacement{{DataReplacementGroup{2, DataFile{"p", {1}, {}, 2, 0}}}};
  // Checks only the start, up to the fragment id 2, so the rendering of `DataFile` can change
  // without breaking this test.
  EXPECT_TRUE(operation_debug(replace).starts_with(
      "DataReplacement { replacements: [DataReplacementGroup(2, "));
}

}  // namespace
}  // namespace quarn
