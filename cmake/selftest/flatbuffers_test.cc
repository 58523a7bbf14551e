/*
 * Checks the generated FlatBuffers code both ways: a built item passes the verifier and reads back
 * unchanged, and a malformed buffer is refused.
 */
#include <gtest/gtest.h>

#include "check_generated.h"

namespace {

TEST(Flatbuffers, GeneratedCodeRoundTripsAndVerifies) {
  flatbuffers::FlatBufferBuilder builder;
  auto name = builder.CreateString("column");
  auto sizes = builder.CreateVector(std::vector<int64_t>{1, 2, 3});
  // The string and the vector are created before the table that refers to them, since FlatBuffers
  // cannot nest their construction; the buffer is readable only after Finish.
  builder.Finish(zelvo::selftest::CreateItem(builder, name, zelvo::selftest::Kind::Nested, sizes));

  flatbuffers::Verifier verifier(builder.GetBufferPointer(), builder.GetSize());
  ASSERT_TRUE(zelvo::selftest::VerifyItemBuffer(verifier));
  auto* item = zelvo::selftest::GetItem(builder.GetBufferPointer());
  EXPECT_EQ(item->name()->str(), "column");
  EXPECT_EQ(item->kind(), zelvo::selftest::Kind::Nested);
  ASSERT_EQ(item->sizes()->size(), 3u);
  EXPECT_EQ(item->sizes()->Get(2), 3);
}

TEST(Flatbuffers, VerifierRefusesGarbage) {
  const uint8_t junk[] = {0xff, 0xff, 0xff, 0x7f, 0, 0, 0, 0};
  flatbuffers::Verifier verifier(junk, sizeof junk);
  EXPECT_FALSE(zelvo::selftest::VerifyItemBuffer(verifier));
}

}  // namespace
