/*
 * Checks the wire form of the UUID and Transaction messages by serializing them, comparing chosen
 * bytes with literals, and parsing them back. A round trip alone can't notice a renumbered field,
 * because writer and reader change together; the byte literals are what tie the tests to fixed
 * field numbers. Each test builds its own messages and shares no state with the others.
 */
#include <gtest/gtest.h>

#include <string>

#include "quarn/table/transaction.pb.h"
#include "quarn/table/uuid.pb.h"

namespace {

// A 16-byte id takes 18 bytes: one for the key, one for the length, then the payload. The key is 1
// << 3 | 2 = 0x0a.
TEST(Protos, UuidEncodesAsLengthDelimitedField1) {
  quarn::table::UUID id;
  id.set_uuid(std::string(16, '\x01'));
  std::string bytes;
  ASSERT_TRUE(id.SerializeToString(&bytes));
  ASSERT_EQ(bytes.size(), 18u);
  EXPECT_EQ(bytes[0], '\x0a');  // field 1, wire type 2
  EXPECT_EQ(bytes[1], '\x10');  // 16 bytes follow

  quarn::table::UUID back;
  ASSERT_TRUE(back.ParseFromString(bytes));
  EXPECT_EQ(back.uuid(), id.uuid());
}

TEST(Protos, TruncatedMessageIsRefused) {
  quarn::table::UUID back;
  // The length byte announces 16 bytes but only one follows.
  EXPECT_FALSE(back.ParseFromString(std::string("\x0a\x10\x01", 3)));
}

TEST(Protos, TransactionRoundTripsWithItsOperationAndBlobOperation) {
  quarn::table::Transaction txn;
  txn.set_read_version(7);
  txn.set_uuid("0b5c3f7e-4a1d-4c2b-9e8f-1a2b3c4d5e6f");
  txn.set_tag("nightly");
  auto* del = txn.mutable_delete_();
  del->add_updated_fragments()->set_id(3);
  del->add_deleted_fragment_ids(4);
  del->add_deleted_fragment_ids(9);
  del->set_predicate("x > 1");
  // This belongs to a second oneof. Setting a member clears only the other members of its own
  // oneof, so the delete above stays set, as the two case checks below confirm.
  auto* blobs = txn.mutable_blob_overwrite();
  blobs->add_fragments()->set_id(1);
  (*blobs->mutable_config_upsert_values())["k"] = "v";
  std::string bytes;
  ASSERT_TRUE(txn.SerializeToString(&bytes));

  quarn::table::Transaction back;
  ASSERT_TRUE(back.ParseFromString(bytes));
  EXPECT_EQ(back.operation_case(), quarn::table::Transaction::kDelete);
  EXPECT_EQ(back.blob_operation_case(), quarn::table::Transaction::kBlobOverwrite);
  EXPECT_EQ(back.delete_().deleted_fragment_ids_size(), 2);
  EXPECT_EQ(back.blob_overwrite().config_upsert_values().at("k"), "v");
  EXPECT_EQ(back.tag(), "nightly");
  std::string again;
  ASSERT_TRUE(back.SerializeToString(&again));
  // Comparing bytes works here because the map has one entry; protobuf promises no order for the
  // entries of a larger map.
  EXPECT_EQ(again, bytes);
  // The operation is field 101 (key 0xAA 0x06), the blob operation field 202 (0xD2 0x0C).
  EXPECT_NE(bytes.find("\xaa\x06"), std::string::npos);
  // A key is the field number << 3 | wire type, as a varint. For 101 that is 810 = 6 * 128 + 42,
  // giving 0x2A with the continuation bit, 0xAA, then 0x06. For 202 it is 1618 = 12 * 128 + 82,
  // giving 0xD2, then 0x0C.
  EXPECT_NE(bytes.find("\xd2\x0c"), std::string::npos);
}

TEST(Protos, TransactionFieldNumbersOfTheRarerOperations) {
  // UpdateConfig's field metadata: a map from field id to an update whose map is field 5.
  quarn::table::Transaction txn;
  auto& update = (*txn.mutable_update_config()->mutable_field_metadata())[2];
  (*update.mutable_metadata())["a"] = "b";
  // Serialized on its own so that the map's key is the first byte; within `txn` it would follow
  // the keys and lengths of the enclosing messages.
  quarn::table::Transaction::FieldMetadataUpdate alone;
  (*alone.mutable_metadata())["a"] = "b";
  EXPECT_EQ(alone.SerializeAsString().substr(0, 1), "\x2a");  // field 5, length-delimited
  quarn::table::Transaction back;
  ASSERT_TRUE(back.ParseFromString(txn.SerializeAsString()));
  EXPECT_EQ(back.update_config().field_metadata().at(2).metadata().at("a"), "b");

  // Rewrite keeps both ids of a rewritten index; DataReplacement its data file.
  quarn::table::Transaction rewrite;
  auto* index = rewrite.mutable_rewrite()->add_rewritten_indices();
  index->mutable_old_id()->set_uuid(std::string(16, '\x01'));
  index->mutable_new_id()->set_uuid(std::string(16, '\x02'));
  auto* group = rewrite.mutable_rewrite()->add_groups();
  group->add_old_fragments()->set_id(1);
  group->add_new_fragments()->set_id(2);
  // Parsing clears `back` first, so nothing of the config update read earlier is left in it.
  ASSERT_TRUE(back.ParseFromString(rewrite.SerializeAsString()));
  EXPECT_EQ(back.rewrite().rewritten_indices(0).new_id().uuid(), std::string(16, '\x02'));
  EXPECT_EQ(back.rewrite().groups(0).new_fragments(0).id(), 2u);
  quarn::table::Transaction replace;
  auto* r = replace.mutable_data_replacement()->add_replacements();
  r->set_fragment_id(5);
  r->mutable_new_file()->set_path("a.quarn");
  ASSERT_TRUE(back.ParseFromString(replace.SerializeAsString()));
  EXPECT_EQ(back.operation_case(), quarn::table::Transaction::kDataReplacement);
  EXPECT_EQ(back.data_replacement().replacements(0).new_file().path(), "a.quarn");

  // Unpacked ids read like packed ones; number 201 is skipped as unknown. Field 108
  // (Update) holding field 1 = 4 and 1 = 6 unpacked, then 201 holding one byte.
  const std::string unpacked("\xe2\x06\x04\x08\x04\x08\x06\xca\x0c\x01\x00", 11);
  // The explicit length of 11 matters because the literal ends in a zero byte, where a plain C
  // string would stop.
  ASSERT_TRUE(back.ParseFromString(unpacked));
  EXPECT_EQ(back.operation_case(), quarn::table::Transaction::kUpdate);
  ASSERT_EQ(back.update().removed_fragment_ids_size(), 2);
  EXPECT_EQ(back.update().removed_fragment_ids(1), 6u);
  EXPECT_EQ(back.blob_operation_case(), quarn::table::Transaction::BLOB_OPERATION_NOT_SET);
}

}  // namespace
