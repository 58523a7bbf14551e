/*
 * Pins the stored schema form from both sides: trees must flatten and rebuild unchanged, single
 * fields must produce exact wire bytes, and hand-made messages must either read leniently or fail
 * with a `Schema` error. The helpers build plain fields and pass messages through real
 * serialization, so the byte checks see what would be stored. Each test builds its own messages
 * and shares no state with the others.
 */
#include "quarn-file/schema.h"

#include <gtest/gtest.h>

namespace quarn_file {
namespace {

using quarn_core::Field;
using quarn_core::QuarnErrorKind;
using quarn_core::Schema;

Field field(std::string name, int32_t id, int32_t parent, std::string type) {
  Field f;
  f.name = std::move(name);
  f.id = id;
  f.parent_id = parent;
  f.logical_type.text = std::move(type);
  return f;
}

std::string wire(const google::protobuf::MessageLite& m) {
  std::string out;
  EXPECT_TRUE(m.SerializeToString(&out));
  return out;
}

// Parses a hand-made field message.
PbField parse(std::string bytes) {
  PbField pb;
  EXPECT_TRUE(pb.ParseFromString(bytes));
  return pb;
}

TEST(StoredSchema, NestedTreeFlattensInPreOrderAndRebuilds) {
  Field a = field("a", 0, -1, "struct");
  Field b = field("b", 1, 0, "int32");
  Field c = field("c", 2, 0, "struct");
  c.children.push_back(field("d", 3, 2, "float"));
  a.children = {b, c};
  Schema schema;
  schema.fields = {a, field("e", 4, -1, "string")};
  schema.metadata = {{"k", "v"}};

  PbSchema pb = schema_to_pb(schema);
  std::vector<std::pair<std::string, int32_t>> flat;
  for (const auto& f : pb.fields()) flat.emplace_back(f.name(), f.parent_id());
  // `d` follows its parent `c` directly, and `e` comes only once the whole subtree of `a` is
  // written.
  EXPECT_EQ(flat, (std::vector<std::pair<std::string, int32_t>>{
                      {"a", -1}, {"b", 0}, {"c", 0}, {"d", 2}, {"e", -1}}));
  EXPECT_EQ(pb.metadata().at("k"), "v");

  auto back = schema_from_pb(pb);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(back->debug(), schema.debug());
}

TEST(StoredSchema, WireFormOfTheEdgeFields) {
  // A top-level field carries parent id -1 as ten varint bytes after key byte 0x20.
  Field top = field("x", 0, -1, "int32");
  top.nullable = false;
  // The absence check below searches the whole message for the key bytes 0x18, 0x30 and 0x38 (3, 6
  // and 7 shifted left by 3), so it holds only while the name, type and storage class avoid them:
  // the type `int8` would break it, as the character 8 is 0x38.
  const std::string bytes = wire(field_to_pb(top)[0]);
  // Field number 4 as a varint gives key 4 << 3 = 0x20; -1 is sign-extended to 64 bits, which
  // takes nine bytes of seven set bits each and a last byte for the one bit left.
  const std::string minus_one = std::string("\x20", 1) + std::string(9, '\xff') + "\x01";
  EXPECT_NE(bytes.find(minus_one), std::string::npos);
  // id 0, not nullable and no encoding: fields 3, 6 and 7 are absent.
  for (char key : {'\x18', '\x30', '\x38'})
    EXPECT_EQ(bytes.find(key), std::string::npos) << int(key);
  auto back = field_from_pb(parse(bytes));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->id, 0);
  EXPECT_EQ(back->parent_id, -1);
  EXPECT_FALSE(back->nullable);
  EXPECT_FALSE(back->encoding.has_value());

  // A dictionary at offset 0 of length 0 is the empty message 0x42 0x00.
  Field dict = field("d", 1, -1, "dict:string:int32:false");
  // 0x42 is field number 8 with the length-delimited wire type, 8 << 3 | 2. Offset and length are
  // zero and so left out, yet the submessage itself must survive to mark a dictionary field.
  dict.dictionary = quarn_core::Dictionary{0, 0, nullptr};
  EXPECT_NE(wire(field_to_pb(dict)[0]).find(std::string("\x42\x00", 2)), std::string::npos);
  auto dict_back = field_from_pb(parse(wire(field_to_pb(dict)[0])));
  ASSERT_TRUE(dict_back->dictionary.has_value());
  EXPECT_EQ(dict_back->dictionary->offset, 0u);
  EXPECT_EQ(dict_back->dictionary->length, 0u);

  // The storage class is always written.
  EXPECT_NE(bytes.find("default"), std::string::npos);
}

TEST(StoredSchema, ReadingToleratesWhatTheWriterNeverWrites) {
  struct Case {
    const char* name;
    PbField pb;
  };
  PbField with_type;
  with_type.set_type(2);
  with_type.set_name("t");
  PbField code5;
  code5.set_encoding(5);
  PbField code_neg;
  code_neg.set_encoding(-1);
  // 0xff cannot occur in UTF-8, so this one byte becomes one U+FFFD.
  PbField bad_utf8;
  (*bad_utf8.mutable_metadata())["k"] = "a\xff";
  // The dedicated name and the map disagree here; the dedicated one must win.
  PbField extension;
  extension.set_extension_name("x");
  (*extension.mutable_metadata())["ARROW:extension:name"] = "other";
  PbField empty_class;
  empty_class.set_storage_class("");

  auto t = field_from_pb(with_type);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->name, "t");
  EXPECT_FALSE(field_from_pb(code5)->encoding.has_value());
  EXPECT_FALSE(field_from_pb(code_neg)->encoding.has_value());
  EXPECT_EQ(field_from_pb(bad_utf8)->metadata.at("k"), "a\xEF\xBF\xBD");
  EXPECT_EQ(field_from_pb(extension)->metadata.at("ARROW:extension:name"), "x");
  EXPECT_EQ(field_from_pb(empty_class)->storage_class, quarn_core::StorageClass::Default);

  // A lead byte whose continuation is cut off counts as one ill-formed sequence.
  PbSchema schema;
  (*schema.mutable_metadata())["m"] = "\xc3";
  EXPECT_EQ(schema_from_pb(schema)->metadata.at("m"), "\xEF\xBF\xBD");
}

TEST(StoredSchema, EncodingCodesAndStorageClassesRoundTrip) {
  using quarn_core::FieldEncoding;
  for (auto encoding : {FieldEncoding::Plain, FieldEncoding::VarBinary, FieldEncoding::Dictionary,
                        FieldEncoding::RLE}) {
    Field f = field("f", 0, -1, "int32");
    f.encoding = encoding;
    f.storage_class = quarn_core::StorageClass::Blob;
    auto back = field_from_pb(parse(wire(field_to_pb(f)[0])));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->encoding, encoding);
    EXPECT_EQ(back->storage_class, quarn_core::StorageClass::Blob);
  }
}

TEST(StoredSchema, MalformedListsAreSchemaErrors) {
  PbField unknown_class;
  unknown_class.set_storage_class("cold");
  auto failed = field_from_pb(unknown_class);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), QuarnErrorKind::Schema);
  EXPECT_EQ(failed.error().text(), "Unknown storage class: cold");

  // The only entry names parent 7, so the lookup among earlier entries finds nothing.
  PbSchema orphan;
  auto* child = orphan.add_fields();
  child->set_name("c");
  child->set_id(1);
  child->set_parent_id(7);
  auto no_parent = schema_from_pb(orphan);
  ASSERT_FALSE(no_parent.has_value());
  EXPECT_EQ(no_parent.error().kind(), QuarnErrorKind::Schema);

  // A chain deeper than the limit is refused instead of walked.
  PbSchema deep;
  // Entries 0 to 100 each name the one before, and the first gets parent -1; their depths run from
  // 1 to 101, one past the limit of 100. Dropping the last leaves the deepest chain allowed.
  for (int32_t i = 0; i <= int32_t(kMaxFieldDepth); ++i) {
    auto* f = deep.add_fields();
    f->set_id(i);
    f->set_parent_id(i - 1);
    f->set_logical_type("struct");
  }
  auto too_deep = schema_from_pb(deep);
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_EQ(too_deep.error().kind(), QuarnErrorKind::Schema);
  deep.mutable_fields()->RemoveLast();
  EXPECT_TRUE(schema_from_pb(deep).has_value());
}

}  // namespace
}  // namespace quarn_file
