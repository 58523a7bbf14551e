/*
 * Pins down how the field record behaves against the columnar types it mirrors. The first group of
 * cases turns data types into stored texts and back, and checks which texts and types are refused,
 * with the exact error message. The later group converts whole columnar fields, then exercises
 * ids, printing, merging, projection, metadata and dictionaries on small trees built by hand with
 * `leaf` and `strct`. The expected texts are a stored format, so an expectation that has to change
 * here means that texts already written in manifests or data files would read differently.
 */
#include "quarn-core/datatypes/field.h"

#include <gtest/gtest.h>

namespace quarn_core {
namespace {

using columnar::DataType;
using columnar::TimeUnit;

// The element field the text reader has to rebuild. A text such as "fixed_size_list:float:768"
// carries no element name, and the cases compare the whole type that comes back with one built
// from this helper.
columnar::FieldRef item(DataType type) {
  return columnar::Field::make("item", std::move(type));
}

// The element's storage is only a two-byte binary; the extension name in its metadata is what
// makes the text "fixed_size_list:quarn.bfloat16:4". Reading that text back has to restore the
// metadata as well as the width, or the types would not compare equal.
DataType bfloat16_list(int32_t n) {
  columnar::Metadata metadata{{"ARROW:extension:name", "quarn.bfloat16"},
                              {"ARROW:extension:metadata", ""}};
  return DataType::fixed_size_list(
      columnar::Field::make("item", DataType::fixed_size_binary(2), true, metadata), n);
}

// A type and the exact text it must be written as.
struct RoundTrip {
  DataType type;
  std::string text;
};

// Checks both directions for each row. Several texts hold ":" inside a part, so they only make
// sense when taken apart from the right: in "dict:timestamp:s:-08:00:uint8:false" the last two
// parts are the flag and the key type, and all that remains after "dict:" is the value type.
// Likewise "fixed_size_list:fixed_size_list:float:4:8" has outer size 8 around an inner list of
// size 4.
TEST(LogicalType, EveryTypeConvertsBothWays) {
  const RoundTrip cases[] = {
      {DataType::null(), "null"},
      {DataType::boolean(), "bool"},
      {DataType::int8(), "int8"},
      {DataType::int16(), "int16"},
      {DataType::int32(), "int32"},
      {DataType::int64(), "int64"},
      {DataType::uint8(), "uint8"},
      {DataType::uint16(), "uint16"},
      {DataType::uint32(), "uint32"},
      {DataType::uint64(), "uint64"},
      {DataType::float16(), "halffloat"},
      {DataType::float32(), "float"},
      {DataType::float64(), "double"},
      {DataType::utf8(), "string"},
      {DataType::large_utf8(), "large_string"},
      {DataType::binary(), "binary"},
      {DataType::large_binary(), "large_binary"},
      {DataType::date32(), "date32:day"},
      {DataType::date64(), "date64:ms"},
      {DataType::time32(TimeUnit::Second), "time32:s"},
      {DataType::time32(TimeUnit::Millisecond), "time32:ms"},
      {DataType::time64(TimeUnit::Microsecond), "time64:us"},
      {DataType::time64(TimeUnit::Nanosecond), "time64:ns"},
      {DataType::duration(TimeUnit::Second), "duration:s"},
      {DataType::duration(TimeUnit::Millisecond), "duration:ms"},
      {DataType::duration(TimeUnit::Microsecond), "duration:us"},
      {DataType::duration(TimeUnit::Nanosecond), "duration:ns"},
      {DataType::timestamp(TimeUnit::Microsecond), "timestamp:us:-"},
      {DataType::timestamp(TimeUnit::Millisecond, "UTC"), "timestamp:ms:UTC"},
      // Offsets are written with ":" and must read back.
      {DataType::timestamp(TimeUnit::Nanosecond, "+05:30"), "timestamp:ns:+05:30"},
      {DataType::decimal128(38, 10), "decimal:128:38:10"},
      {DataType::decimal256(76, -2), "decimal:256:76:-2"},
      {DataType::fixed_size_binary(16), "fixed_size_binary:16"},
      {DataType::fixed_size_list(item(DataType::float32()), 768), "fixed_size_list:float:768"},
      {DataType::fixed_size_list(item(DataType::fixed_size_list(item(DataType::float32()), 4)), 8),
       "fixed_size_list:fixed_size_list:float:4:8"},
      {bfloat16_list(4), "fixed_size_list:quarn.bfloat16:4"},
      {DataType::dictionary(DataType::int32(), DataType::utf8()), "dict:string:int32:false"},
      // Value texts containing ":" read back as well.
      {DataType::dictionary(DataType::uint8(), DataType::timestamp(TimeUnit::Second, "-08:00")),
       "dict:timestamp:s:-08:00:uint8:false"},
      {DataType::dictionary(DataType::int16(), DataType::decimal128(10, 2)),
       "dict:decimal:128:10:2:int16:false"},
      {DataType::fixed_size_list(item(DataType::timestamp(TimeUnit::Second, "+01:00")), 2),
       "fixed_size_list:timestamp:s:+01:00:2"},
  };
  for (const auto& c : cases) {
    auto text = logical_type_from_arrow(c.type);
    // Fatal, because the next lines dereference `text`; a failure ends the whole test, so later
    // rows are not tried. The streamed `error()` is evaluated only when the check fails, which is
    // when an error exists.
    ASSERT_TRUE(text.has_value()) << c.text << ": " << text.error();
    EXPECT_EQ(text->text, c.text);
    // Twice: the second read is answered from what the first one parsed.
    for (int pass = 0; pass < 2; ++pass) {
      auto back = logical_type_to_arrow(*text);
      ASSERT_TRUE(back.has_value()) << c.text << ": " << back.error();
      EXPECT_EQ(*back, c.type) << c.text << " came back as " << back->to_string();
    }
  }
}

// The 200 texts differ only in their size, and the second pass starts after all of them have been
// read once. Each must give its own size whether its earlier parse is still remembered or has to
// be done again; a mix-up between remembered texts would show as a wrong size.
TEST(LogicalType, ManyDistinctTextsEachReadBackTheirOwnType) {
  for (int pass = 0; pass < 2; ++pass) {
    for (int32_t size = 1; size <= 200; ++size) {
      const std::string text = "fixed_size_list:float:" + std::to_string(size);
      auto parsed = logical_type_to_arrow({text});
      ASSERT_TRUE(parsed.has_value()) << text << ": " << parsed.error();
      EXPECT_EQ(*parsed, DataType::fixed_size_list(item(DataType::float32()), size)) << text;
    }
  }
}

// A list or struct text names only the shape: "list" does not say of what, and "list.struct" says
// no more than that the element is a struct. The element and members live in the field's children.
TEST(LogicalType, ListsAndStructsTakeTheirShapeFromChildren) {
  auto list_of_struct =
      DataType::list(item(DataType::struct_({columnar::Field::make("x", DataType::int32())})));
  EXPECT_EQ(logical_type_from_arrow(list_of_struct)->text, "list.struct");
  EXPECT_EQ(logical_type_from_arrow(DataType::list(DataType::int32()))->text, "list");
  EXPECT_EQ(logical_type_from_arrow(DataType::large_list(DataType::int32()))->text, "large_list");
  // `value_field()->type()` is the struct inside `list_of_struct`, reused here as the element of a
  // large list.
  EXPECT_EQ(
      logical_type_from_arrow(DataType::large_list(list_of_struct.value_field()->type()))->text,
      "large_list.struct");
  // Without children these texts cannot yield a complete type, so reading them alone is an error
  // and not a guess. `field_arrow_data_type` is the call that combines such a text with the
  // children.
  for (std::string text : {"list", "list.struct", "large_list", "large_list.struct", "struct"}) {
    auto parsed = logical_type_to_arrow({text});
    ASSERT_FALSE(parsed.has_value()) << text;
    EXPECT_EQ(parsed.error().text(), "Unsupported logical type: " + text);
  }
}

// A text that must not parse, with the kind and full message of its error.
struct Refusal {
  std::string text;
  QuarnErrorKind kind;
  std::string message;
};

// Refusals come from different stages, and the messages tell them apart. A number must first fit
// its integer type: precision 300 and scale -200 fail there, and precision -1 fails on its sign.
// Only then is the range checked: 39 is a readable precision but over the Decimal128 limit of 38,
// and list size -3 reads as a number but is not positive. An unknown time unit is the one row with
// the `Arrow` kind.
TEST(LogicalType, StoredTextsThatDoNotParseAreRefused) {
  const Refusal cases[] = {
      {"time32:us", QuarnErrorKind::Schema, "Unsupported logical type: time32:us"},
      {"timestamp:us", QuarnErrorKind::Schema, "Unsupported timestamp type: timestamp:us"},
      {"timestamp:xs:-", QuarnErrorKind::Arrow, "Unsupported TimeUnit: xs"},
      {"dict:string:int32", QuarnErrorKind::Schema,
       "Unsupported dictionary type: dict:string:int32"},
      {"dict:string:float:false", QuarnErrorKind::Schema,
       "Unsupported dictionary type: dict:string:float:false"},
      {"decimal:64:10:2", QuarnErrorKind::Schema,
       "Only Decimal128 and Decimal256 is supported. Found 64"},
      {"decimal:128:300:2", QuarnErrorKind::Schema, "number too large to fit in target type"},
      {"decimal:128:10:-200", QuarnErrorKind::Schema, "number too small to fit in target type"},
      {"decimal:128:10", QuarnErrorKind::Schema, "Unsupported decimal type: decimal:128:10"},
      {"decimal::10:2", QuarnErrorKind::Schema, "cannot parse integer from empty string"},
      {"decimal:128:-1:2", QuarnErrorKind::Schema, "invalid digit found in string"},
      {"decimal:128:0:0", QuarnErrorKind::Schema,
       "Invalid decimal precision 0 or scale 0 for Decimal128 in logical type: decimal:128:0:0"},
      {"decimal:128:39:0", QuarnErrorKind::Schema,
       "Invalid decimal precision 39 or scale 0 for Decimal128 in logical type: decimal:128:39:0"},
      {"decimal:256:10:11", QuarnErrorKind::Schema,
       "Invalid decimal precision 10 or scale 11 for Decimal256 in logical type: "
       "decimal:256:10:11"},
      {"fixed_size_list:float", QuarnErrorKind::Schema,
       "Unsupported logical type: fixed_size_list:float"},
      {"fixed_size_list:float:x", QuarnErrorKind::Schema, "invalid digit found in string"},
      {"fixed_size_list:float:+", QuarnErrorKind::Schema, "invalid digit found in string"},
      {"fixed_size_list:float:99999999999", QuarnErrorKind::Schema,
       "number too large to fit in target type"},
      {"fixed_size_list:float:0", QuarnErrorKind::Schema,
       "Fixed size list size must be positive, found 0 in logical type: fixed_size_list:float:0"},
      {"fixed_size_list:float:-3", QuarnErrorKind::Schema,
       "Fixed size list size must be positive, found -3 in logical type: fixed_size_list:float:-3"},
      {"fixed_size_list:nope:3", QuarnErrorKind::Schema, "Unsupported logical type: nope"},
      {"fixed_size_binary:0", QuarnErrorKind::Schema,
       "Fixed size binary width must be positive, found 0 in logical type: fixed_size_binary:0"},
      {"fixed_size_binary:-16", QuarnErrorKind::Schema,
       "Fixed size binary width must be positive, found -16 in logical type: "
       "fixed_size_binary:-16"},
      {"fixed_size_binary:1:2", QuarnErrorKind::Schema,
       "Unsupported logical type: fixed_size_binary:1:2"},
      {"", QuarnErrorKind::Schema, "Unsupported logical type: "},
  };
  // A second pass makes sure that a refused text is refused again with the same kind and message,
  // so a failed first read leaves nothing behind that could answer the next one.
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& c : cases) {
      auto parsed = logical_type_to_arrow({c.text});
      ASSERT_FALSE(parsed.has_value()) << c.text << " parsed as " << parsed->to_string();
      EXPECT_EQ(parsed.error().kind(), c.kind) << c.text;
      EXPECT_EQ(parsed.error().text(), c.message) << c.text;
    }
  }
}

// These types must fail on writing, before a text that cannot be read back reaches storage. A time
// zone spelled "-" would collide with "timestamp:s:-", the text for no time zone. A fixed-size
// list of structs or lists would lose its members, since its text has no place for them. The last
// rows match texts the reader refuses: time32 in microseconds, a Decimal128 precision over 38 and
// a list size of zero.
TEST(LogicalType, TypesWhoseTextCouldNotBeReadBackAreRefusedWhenWritten) {
  auto strct = DataType::struct_({columnar::Field::make("x", DataType::int32())});
  const DataType cases[] = {
      DataType::map(columnar::Field::make(
                        "entries",
                        DataType::struct_({columnar::Field::make("key", DataType::utf8(), false),
                                           columnar::Field::make("value", DataType::int32())}),
                        false),
                    false),
      DataType::interval(columnar::IntervalUnit::DayTime),
      DataType::utf8_view(),
      DataType::fixed_size_list(item(strct), 2),
      DataType::fixed_size_list(item(DataType::list(DataType::int32())), 2),
      DataType::dictionary(DataType::int32(), DataType::list(DataType::int32())),
      DataType::timestamp(TimeUnit::Second, "-"),
      DataType::time32(TimeUnit::Microsecond),
      DataType::decimal128(50, 2),
      DataType::fixed_size_list(item(DataType::float32()), 0),
  };
  for (const auto& type : cases) {
    auto text = logical_type_from_arrow(type);
    ASSERT_FALSE(text.has_value()) << type.to_string() << " gave " << text->text;
    EXPECT_EQ(text.error().text(), "Unsupported data type: " + type.debug());
  }
}

// Follows what conversion derives for a field beyond its name and type: children, encoding,
// storage class and unassigned ids.
TEST(FieldFromArrow, ChildrenEncodingStorageClassAndMetadata) {
  auto s = columnar::Field::make(
      "s", DataType::struct_({columnar::Field::make("a", DataType::int32()),
                              columnar::Field::make("b", DataType::utf8(), false)}));
  auto field = field_from_arrow(*s);
  ASSERT_TRUE(field.has_value());
  EXPECT_EQ(field->logical_type.text, "struct");
  // A struct holds no values of its own, so it gets no encoding; its members get theirs by type,
  // plain for int32 and variable-length binary for utf8.
  EXPECT_FALSE(field->encoding.has_value());
  ASSERT_EQ(field->children.size(), 2u);
  EXPECT_EQ(field->children[0].encoding, FieldEncoding::Plain);
  EXPECT_EQ(field->children[1].encoding, FieldEncoding::VarBinary);
  EXPECT_FALSE(field->children[1].nullable);
  EXPECT_EQ(field->id, -1);
  // Converting back must lose nothing, including the nullability of member "b".
  EXPECT_EQ(*field_to_arrow(*field), *s);

  // A list gets exactly one child, its element; the struct's members sit one level further down.
  auto list = field_from_arrow(*columnar::Field::make("l", DataType::list(s->type())));
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->logical_type.text, "list.struct");
  ASSERT_EQ(list->children.size(), 1u);
  EXPECT_EQ(list->children[0].logical_type.text, "struct");

  auto dict = field_from_arrow(
      *columnar::Field::make("d", DataType::dictionary(DataType::int32(), DataType::utf8())));
  EXPECT_EQ(dict->encoding, FieldEncoding::Dictionary);

  auto blob_arrow = columnar::Field::make("b", DataType::large_binary(), true,
                                          {{"quarn-schema:storage-class", "blob"}, {"k", "v"}});
  auto blob = field_from_arrow(*blob_arrow);
  ASSERT_TRUE(blob.has_value());
  EXPECT_EQ(blob->storage_class, StorageClass::Blob);
  // Reading the storage class does not consume its key: both entries stay in the metadata.
  EXPECT_EQ(blob->metadata.size(), 2u);
  // With the key gone from the metadata, the output can only come from `storage_class`. The member
  // therefore decides what is written, even when the metadata no longer agrees.
  blob->metadata.erase("quarn-schema:storage-class");
  EXPECT_EQ(field_to_arrow(*blob)->metadata().at("quarn-schema:storage-class"), "blob");

  // Storage class texts are matched by exact case, and an unknown one fails the whole conversion
  // instead of falling back to the default.
  auto upper =
      field_from_arrow(*blob_arrow->with_metadata({{"quarn-schema:storage-class", "BLOB"}}));
  ASSERT_FALSE(upper.has_value());
  EXPECT_EQ(upper.error().text(), "Unknown storage class: BLOB");
  EXPECT_EQ(parse_storage_class(""), StorageClass::Default);
}

// Builds a field directly, skipping the checks and derived values of `field_from_arrow`: the type
// text is taken as given, there is no encoding and `parent_id` stays -1.
Field leaf(std::string name, std::string type, int32_t id = -1) {
  Field f;
  f.name = std::move(name);
  f.logical_type = {std::move(type)};
  f.id = id;
  return f;
}

// The children are stored as passed; their `parent_id` is not linked to this field until
// `field_assign_ids` runs.
Field strct(std::string name, std::vector<Field> children, int32_t id = -1) {
  Field f = leaf(std::move(name), "struct", id);
  f.children = std::move(children);
  return f;
}

// With `next` at 5, the struct takes 5 and "a" takes 6, while "b" keeps its 9 and uses up no
// number, leaving `next` at 7. The counter does not jump past ids it meets, so to keep ids unique
// a caller has to start above the highest existing one, which `field_max_id` gives.
TEST(FieldIds, PreOrderAndExistingIdsStay) {
  Field s = strct("s", {leaf("a", "int32"), leaf("b", "int32", 9)});
  int32_t next = 5;
  field_assign_ids(s, -1, next);
  EXPECT_EQ(s.id, 5);
  EXPECT_EQ(s.children[0].id, 6);
  EXPECT_EQ(s.children[1].id, 9);
  EXPECT_EQ(next, 7);
  EXPECT_EQ(s.children[0].parent_id, 5);
  EXPECT_EQ(s.children[1].parent_id, 5);
  EXPECT_EQ(field_max_id(s), 9);
  // Clearing resets only `id`; `parent_id` keeps its old value 5 until ids are assigned again.
  field_clear_ids(s);
  EXPECT_EQ(s.children[1].id, -1);
  EXPECT_EQ(s.children[1].parent_id, 5);
}

// The separator follows each child, the last one included, hence the ", " before the closing
// bracket. Merge errors embed this form, so changing it changes their messages too.
TEST(FieldDisplay, StructWithChildren) {
  Field s = strct("s", {leaf("a", "int32", 1), leaf("b", "int32", 2)}, 0);
  EXPECT_EQ(s.to_string(),
            "Field(id=0, name=s, type=struct, children=[Field(id=1, name=a, type=int32), "
            "Field(id=2, name=b, type=int32), ])");
  EXPECT_EQ(LogicalType{"int32"}.debug(), "LogicalType(\"int32\")");
}

// Children are paired by name, not position: the other side lists "b" before "a", yet "a" stays
// first and "b" is appended. Leaves with different types are refused, and the message prints both
// fields.
TEST(FieldMerge, StructsAppendMissingChildrenAndRefuseOtherTypes) {
  Field a = strct("s", {leaf("a", "int32")});
  ASSERT_TRUE(merge_field(a, strct("s", {leaf("b", "int32"), leaf("a", "int32")})).has_value());
  ASSERT_EQ(a.children.size(), 2u);
  EXPECT_EQ(a.children[1].name, "b");

  Field x = leaf("a", "int32");
  auto failed = merge_field(x, leaf("a", "string"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(),
            "Attempt to merge incompatible fields: Field(id=-1, name=a, type=int32) and "
            "Field(id=-1, name=a, type=string)");
}

// Appending alone would give a, c, b. The reference supplies the order, so "b" from the second
// field lands between the two children of the first.
TEST(FieldMerge, WithReferenceFollowsTheReferenceOrder) {
  Field reference = strct("s", {leaf("a", "int32"), leaf("b", "int32"), leaf("c", "int32")});
  Field merged = field_merge_with_reference(strct("s", {leaf("a", "int32"), leaf("c", "int32")}),
                                            strct("s", {leaf("b", "int32")}), reference);
  ASSERT_EQ(merged.children.size(), 3u);
  EXPECT_EQ(merged.children[0].name, "a");
  EXPECT_EQ(merged.children[1].name, "b");
  EXPECT_EQ(merged.children[2].name, "c");
}

// Path names start at the children, so the root "s" is not part of a path. Projecting by "t" drops
// "x" but keeps everything below "t".
TEST(FieldProjection, ByPathAndByIds) {
  Field s = strct("s", {leaf("x", "int32", 1), strct("t", {leaf("y", "int32", 3)}, 2)}, 0);
  std::vector<std::string> path{"t"};
  Field copy = field_project_copy(s, path);
  ASSERT_EQ(copy.children.size(), 1u);
  EXPECT_EQ(copy.children[0].children.size(), 1u);
  std::vector<std::string> missing{"zz"};
  EXPECT_TRUE(field_project_copy(s, missing).children.empty());

  // Only "y" is listed, but its ancestors "t" and "s" are kept so that it stays reachable, while
  // the unlisted sibling "x" is dropped.
  auto by_ids = field_project_by_ids(s, {3});
  ASSERT_TRUE(by_ids.has_value());
  ASSERT_EQ(by_ids->children.size(), 1u);
  EXPECT_EQ(by_ids->children[0].children[0].name, "y");
  EXPECT_FALSE(field_project_by_ids(s, {42}).has_value());

  std::vector<std::string> names{"t", "y"};
  EXPECT_EQ(field_child_by_path(s, names)->id, 3);
  // A failed lookup still leaves its partial chain in `chain`: "s" and "t" were entered before
  // "nope" was not found. Callers have to check the return value before using the list.
  std::deque<std::string> queue{"t", "nope"};
  std::vector<const Field*> chain;
  EXPECT_FALSE(field_resolve_path(s, queue, chain));
  EXPECT_EQ(chain.size(), 2u);
}

// The packed flag comes from the metadata entry, and "True" with a capital counts. The dictionary
// check looks below the field as well: "s" is a struct, and only its child has a dictionary type.
TEST(FieldMetadata, PackedAndDictionaryTypes) {
  Field f = leaf("s", "struct");
  EXPECT_FALSE(is_packed_struct(f));
  f.metadata["packed"] = "True";
  EXPECT_TRUE(is_packed_struct(f));
  f.children.push_back(leaf("d", "dict:string:int32:false"));
  EXPECT_TRUE(field_has_dictionary_type(f));
}

// The array decodes to x, y, x, but the field keeps only the distinct values x and y, not the
// keys.
TEST(FieldDictionary, LoadsValuesAndComparesByThem) {
  auto dict_type = DataType::dictionary(DataType::int32(), DataType::utf8());
  auto field = field_from_arrow(*columnar::Field::make("d", dict_type));
  auto keys = columnar::Int32Array::from({0, 1, 0});
  auto values = columnar::StringArray::from({"x", "y"});
  auto array = columnar::DictionaryArray::make(keys, values);
  ASSERT_TRUE(array.has_value());
  field_set_dictionary(*field, *array);
  ASSERT_TRUE(field->dictionary.has_value());
  // Offset 5 and length 6 are arbitrary: equality goes by the loaded values, not by where the
  // dictionary sits in a file.
  Dictionary same{5, 6, columnar::StringArray::from({"x", "y"})};
  EXPECT_TRUE(*field->dictionary == same);
  // Without loaded values nothing can be compared, so even self-comparison is false. Code that
  // relies on a value equalling itself, such as a search by `==`, will not find such a dictionary.
  Dictionary unloaded;
  EXPECT_FALSE(unloaded == unloaded);
  // Name and type text are the same on both sides, so the estimate has to grow through what
  // loading added to the field.
  EXPECT_GT(fields_deep_size({*field}), fields_deep_size({leaf("d", "dict:string:int32:false")}));
}

}  // namespace
}  // namespace quarn_core
