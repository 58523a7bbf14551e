/*
 * Pins down the wire form of the encoding messages and the rules for reading them back, bare or
 * wrapped in an `Any`. Hand-written byte strings serve as the reference for both directions, so a
 * changed field number, type or presence shows up as a mismatch. The last test runs the in-place
 * decode against the two-step decode on well-formed and damaged input and expects the same outcome
 * from both.
 */
#include "quarn-encoding/format.h"

#include <gtest/gtest.h>

#include <string>

namespace quarn_encoding {
namespace {

using quarn_core::QuarnErrorKind;

std::string encoded(const google::protobuf::MessageLite& message) {
  std::string out;
  EXPECT_TRUE(message.SerializeToString(&out));
  return out;
}

// A failed parse is recorded as a test failure but doesn't stop the test; the message is still
// returned.
template <class M>
M decoded(const std::string& bytes) {
  M message;
  EXPECT_TRUE(message.ParseFromString(bytes));
  return message;
}

// Each expected string is a key byte, field number << 3 | wire type, followed by its content.
// Stored pages depend on these bytes, so a mismatch means that existing data would read
// differently.
TEST(EncodingMessages, GoldenBytes) {
  pb::ArrayEncoding simple_struct;
  simple_struct.mutable_struct_();
  // 0x2A is field 5, length-delimited, with length 0: choosing an empty variant still writes it,
  // which is how a reader learns which one was set.
  EXPECT_EQ(encoded(simple_struct), std::string("\x2A\x00", 2));

  pb::Nullable all_nulls;
  all_nulls.mutable_all_nulls();
  EXPECT_EQ(encoded(all_nulls), std::string("\x1A\x00", 2));

  pb::Bitpack2 bitpack;
  // A plain number left at zero is not written, so this message takes no bytes at all.
  EXPECT_EQ(encoded(bitpack), "");
  bitpack.set_uncompressed_bits_per_value(32);
  EXPECT_EQ(encoded(bitpack), std::string("\x10\x20", 2));  // field 2, varint

  pb::AllNullLayout all_null_layout;
  EXPECT_EQ(encoded(all_null_layout), "");
  all_null_layout.add_layers(pb::RepdefAllValidItem);
  all_null_layout.add_layers(pb::RepdefNullableList);
  EXPECT_EQ(encoded(all_null_layout), std::string("\x2A\x02\x01\x04", 4));  // field 5, packed

  pb::ArrayEncoding mini_block;
  mini_block.mutable_packed_struct_fixed_width_mini_block()->add_bits_per_values(8);
  // Field 16 gives the key 16 << 3 | 2 = 130, too large for one varint byte, hence 82 01. The 3
  // bytes after it are field 2 holding a packed list with the single value 8.
  EXPECT_EQ(encoded(mini_block),
            std::string("\x82\x01\x03\x12\x01\x08", 6));  // two-byte key of field 16

  pb::ArrayEncoding flat;
  flat.mutable_flat()->set_bits_per_value(64);
  flat.mutable_flat()->mutable_buffer()->set_buffer_index(1);
  flat.mutable_flat()->mutable_buffer()->set_buffer_type(pb::Buffer::Column);
  // The outer length 8 covers bits_per_value 64 (08 40) and the nested buffer: 12 04, then index 1
  // and type 1.
  EXPECT_EQ(encoded(flat), std::string("\x0A\x08\x08\x40\x12\x04\x08\x01\x10\x01", 10));
}

TEST(EncodingMessages, CompressionLevelHasPresence) {
  pb::Compression zero;
  zero.set_scheme("zstd");
  zero.set_level(0);
  // The trailing 10 00 is the level: a zero that was set explicitly is written, unlike a plain
  // field's zero.
  EXPECT_EQ(encoded(zero), std::string("\x0A\x04zstd\x10\x00", 8));
  EXPECT_TRUE(decoded<pb::Compression>(encoded(zero)).has_level());

  pb::Compression unset;
  unset.set_scheme("zstd");
  EXPECT_EQ(encoded(unset), std::string("\x0A\x04zstd", 6));
  EXPECT_FALSE(decoded<pb::Compression>(encoded(unset)).has_level());

  // A scheme that is not UTF-8 does not decode.
  pb::Compression bad;
  // C3 opens a two-byte UTF-8 sequence, but 28 is not a continuation byte.
  EXPECT_FALSE(bad.ParseFromString(std::string("\x0A\x02\xC3\x28", 4)));
}

TEST(EncodingMessages, DecodingRules) {
  // Unpacked repeated enums read as the packed form does.
  auto unpacked = decoded<pb::AllNullLayout>(std::string("\x28\x01\x28\x04", 4));
  // 0x28 is field 5 as a single varint, so the key comes once per element: 1, then 4.
  ASSERT_EQ(unpacked.layers_size(), 2);
  EXPECT_EQ(unpacked.layers(1), pb::RepdefNullableList);

  // Unknown fields are skipped whatever their wire type; unknown enum numbers are kept.
  auto skipped = decoded<pb::Bitpack2>(std::string("\x08\x05\x1A\x01x\x10\x10", 7));
  // Field 1 (a varint) and field 3 (one byte of text) are passed over; field 2 then supplies 0x10
  // = 16.
  EXPECT_EQ(skipped.uncompressed_bits_per_value(), 16u);
  auto raw = decoded<pb::AllNullLayout>(std::string("\x28\x09", 2));
  EXPECT_EQ(static_cast<int>(raw.layers(0)), 9);

  // A different oneof variant replaces the current one.
  auto replaced = decoded<pb::FullZipLayout>(std::string("\x18\x20\x20\x40", 4));
  // The input sets field 3 to 32 and then field 4 to 64. Both belong to one oneof, so the later
  // one wins.
  EXPECT_EQ(replaced.details_case(), pb::FullZipLayout::kBitsPerOffset);
  EXPECT_EQ(replaced.bits_per_offset(), 64u);

  pb::ArrayEncoding nothing;
  EXPECT_TRUE(nothing.ParseFromString(""));
  EXPECT_EQ(nothing.array_encoding_case(), pb::ArrayEncoding::ARRAY_ENCODING_NOT_SET);
}

// An ArrayEncoding whose chain of fixed-size lists nests `levels` messages below the top.
std::string nested(int levels) {
  pb::ArrayEncoding top;
  pb::ArrayEncoding* at = &top;
  int used = 0;
  // Each round adds two messages, a list and its items. For 101 levels, 50 rounds reach 100 and
  // the line after the loop adds one last list without items.
  while (used + 2 <= levels) {
    at = at->mutable_fixed_size_list()->mutable_items();
    used += 2;
  }
  if (used < levels) at->mutable_fixed_size_list();
  return encoded(top);
}

TEST(EncodingMessages, NestingLimit) {
  // `decoded` parses with protobuf's own default limit, so this chain stays a little below it.
  const auto deep = wrap_encoding(decoded<pb::ArrayEncoding>(nested(98)));
  auto at_limit = google::protobuf::Any();
  at_limit.set_type_url("/quarn.encodings.ArrayEncoding");
  // The bytes go in directly, without a parse first, so that the limit is met only inside
  // `unwrap_encoding`, also for the 101 levels below.
  at_limit.set_value(nested(100));
  EXPECT_TRUE(unwrap_encoding<pb::ArrayEncoding>(at_limit).has_value());
  at_limit.set_value(nested(101));
  auto refused = unwrap_encoding<pb::ArrayEncoding>(at_limit);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), QuarnErrorKind::IO);
  EXPECT_TRUE(unwrap_encoding<pb::ArrayEncoding>(deep).has_value());
}

TEST(EncodingMessages, AnyWrapping) {
  pb::PageLayout layout;
  layout.mutable_all_null_layout()->add_layers(pb::RepdefNullableItem);
  auto any = wrap_encoding(layout);
  EXPECT_EQ(any.type_url(), "/quarn.encodings.PageLayout");
  EXPECT_EQ(any.value(), encoded(layout));
  auto back = unwrap_encoding<pb::PageLayout>(any);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->all_null_layout().layers(0), pb::RepdefNullableItem);

  EXPECT_EQ(wrap_encoding(pb::ArrayEncoding()).type_url(), "/quarn.encodings.ArrayEncoding");
  EXPECT_EQ(wrap_encoding(pb::ColumnEncoding()).type_url(), "/quarn.encodings.ColumnEncoding");

  struct Case {
    std::string url;
    bool accepted;
  };
  // The value stays a valid layout throughout, so the URL alone decides each outcome. A trailing
  // slash leaves an empty last segment, which matches no name.
  for (const Case& c :
       {Case{"type.googleapis.com/quarn.encodings.PageLayout", true},
        Case{"any/prefix/quarn.encodings.PageLayout", true},
        Case{"quarn.encodings.PageLayout", false}, Case{"x/.quarn.encodings.PageLayout", false},
        Case{"/quarn.encodings.ArrayEncoding", false},
        Case{"/quarn.encodings.PageLayout/", false}}) {
    any.set_type_url(c.url);
    auto result = unwrap_encoding<pb::PageLayout>(any);
    EXPECT_EQ(result.has_value(), c.accepted) << c.url;
    if (!result) {
      EXPECT_EQ(result.error().kind(), QuarnErrorKind::IO);
      EXPECT_NE(result.error().to_string().find("unexpected type URL"), std::string::npos);
    }
  }

  // Restores a matching URL, so that the refusal below can come only from the value.
  any.set_type_url("/quarn.encodings.PageLayout");
  any.set_value(std::string("\x0A\x05", 2));  // a length past the end
  EXPECT_FALSE(unwrap_encoding<pb::PageLayout>(any).has_value());
}

TEST(EncodingMessages, WrappedDecodeInPlaceMatchesTheTwoStepDecode) {
  pb::PageLayout layout;
  layout.mutable_all_null_layout()->add_layers(pb::RepdefNullableItem);
  const std::string value = encoded(layout);
  const std::string url = "/quarn.encodings.PageLayout";
  // Writes the length as a single byte, which is a valid varint only below 128; the strings used
  // here are all shorter.
  const auto field = [](char tag, const std::string& bytes) {
    return std::string(1, tag) + char(bytes.size()) + bytes;
  };
  // An empty layout, so taking the first value instead of the last would give a visibly different
  // message.
  const std::string other = encoded(pb::PageLayout());
  for (const std::string& bytes : {
           encoded(wrap_encoding(layout)),
           field(0x12, value) + field(0x0A, url),                               // value first
           field(0x0A, url) + field(0x12, other) + field(0x12, value),          // last value wins
           field(0x0A, url) + field(0x12, value) + std::string("\x18\x01", 2),  // unknown field
           field(0x0A, "/quarn.encodings.ArrayEncoding") + field(0x12, value),  // wrong type
           field(0x0A, url) + std::string("\x12\x05", 2),                       // cut short
           field(0x0A, url) + field(0x12, std::string("\x0A\x05", 2)),          // value malformed
           std::string(),
       }) {
    auto any = quarn_core::decode_protobuf<google::protobuf::Any>(
        std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    auto in_place = decode_wrapped_encoding<pb::PageLayout>(
        std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    // When the `Any` itself doesn't decode there is no second step to compare with; the in-place
    // decode must then fail with the same kind of error.
    if (!any) {
      ASSERT_FALSE(in_place.has_value()) << testing::PrintToString(bytes);
      EXPECT_EQ(in_place.error().kind(), any.error().kind());
      continue;
    }
    auto two_step = unwrap_encoding<pb::PageLayout>(*any);
    // Empty input gets this far: it decodes to an `Any` with an empty URL, which both ways refuse
    // for its missing slash.
    ASSERT_EQ(in_place.has_value(), two_step.has_value()) << testing::PrintToString(bytes);
    if (in_place) {
      EXPECT_EQ(encoded(*in_place), encoded(*two_step));
    } else {
      EXPECT_EQ(in_place.error().kind(), two_step.error().kind());
    }
  }
}

}  // namespace
}  // namespace quarn_encoding
