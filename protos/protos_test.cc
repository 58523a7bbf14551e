#include <gtest/gtest.h>

#include <string>

#include "quarn/table/uuid.pb.h"

namespace {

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
  EXPECT_FALSE(back.ParseFromString(std::string("\x0a\x10\x01", 3)));
}

}  // namespace
