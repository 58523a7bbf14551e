/*
 * Moves table handles between the versions of one table and checks the version number, the rows
 * and the time-travel flag after the moves. The fixture commits version 1 before each test, so
 * expected numbers count on from there: one append, delete or restore is one more version. Rows
 * written through another handle stay unseen until a handle asks for the newest version, which
 * lets a test build history around the handle it checks.
 */
#include <gtest/gtest.h>

#include "quarndb/table.h"
#include "quarndb/table_testing.h"

namespace quarndb {
namespace {

using testing::path_rows;

class TableVersionsTest : public testing::TableFixture {
 protected:
  void SetUp() override {
    TableFixture::SetUp();
    create_abc();  // version 1: a, b, c
  }
  // Runs one count per letter and keeps a letter only when exactly one row has it. A duplicated
  // row is therefore left out just like a missing one, and a path outside the six letters goes
  // unnoticed.
  std::vector<std::string> paths(const NativeTable& t) {
    std::vector<std::string> out;
    for (std::string_view p : {"a", "b", "c", "d", "e", "f"}) {
      if (count(t, "path = '" + std::string(p) + "'") == 1) out.emplace_back(p);
    }
    return out;
  }
};

TEST_F(TableVersionsTest, TheSameCheckoutTwiceOpensOnce) {
  append_elsewhere(path_rows({"d"}, {4}));
  auto counting = std::make_shared<objstore::testing::CountingStore>(plain_store());
  auto t = table(std::nullopt, runtime::system_clock(), counting);
  ASSERT_TRUE(t->table_checkout(1).has_value());
  EXPECT_EQ(t->table_version().value(), 1u);
  // Drops the calls made by opening and by the first checkout, so the zero below belongs to the
  // repeat alone.
  counting->reset();
  ASSERT_TRUE(t->table_checkout(1).has_value());
  EXPECT_EQ(counting->total(), 0u);
  ASSERT_TRUE(t->table_checkout(2).has_value());
  EXPECT_GT(counting->total(), 0u);
  EXPECT_EQ(t->table_version().value(), 2u);
}

TEST_F(TableVersionsTest, RestoreWithoutCheckoutIsRefused) {
  auto t = table();
  auto refused = t->table_restore();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), DatabaseErrorKind::InvalidInput);
  EXPECT_EQ(refused.error().to_string(),
            "Invalid input, you must run checkout before running restore");
  EXPECT_EQ(t->table_list_versions().value().size(), 1u);
  EXPECT_FALSE(t->dataset().get()->held().is_time_travel());
}

TEST_F(TableVersionsTest, RestoringTheSecondOfFiveMakesASixthWithItsRows) {
  // Three appends after version 1 give versions 2, 3 and 4, so version 2 holds a to d.
  for (std::string_view p : {"d", "e", "f"}) append_elsewhere(path_rows({p}, {0}));
  auto t = table();
  ASSERT_TRUE(t->table_delete("path = 'a'").has_value());  // version 5
  EXPECT_EQ(t->table_version().value(), 5u);
  ASSERT_TRUE(t->table_checkout(2).has_value());
  EXPECT_EQ(paths(*t), (std::vector<std::string>{"a", "b", "c", "d"}));
  ASSERT_TRUE(t->table_restore().has_value());
  // Restore commits on top of 5 instead of going back to 2: a is there again, e and f are gone.
  EXPECT_EQ(t->table_version().value(), 6u);
  EXPECT_FALSE(t->dataset().get()->held().is_time_travel());
  EXPECT_EQ(paths(*t), (std::vector<std::string>{"a", "b", "c", "d"}));
  // The restored version is the newest: a fresh handle sees it, and changes go on from it.
  EXPECT_EQ(table()->table_version().value(), 6u);
  ASSERT_TRUE(t->table_delete("path = 'b'").has_value());
  EXPECT_EQ(t->table_version().value(), 7u);
  EXPECT_EQ(paths(*table()), (std::vector<std::string>{"a", "c", "d"}));
}

TEST_F(TableVersionsTest, ACheckoutPastTheNewestKeepsTheState) {
  append_elsewhere(path_rows({"d"}, {4}));
  auto t = table();
  auto beyond = t->table_checkout(3);
  ASSERT_FALSE(beyond.has_value());
  EXPECT_EQ(beyond.error().kind(), DatabaseErrorKind::Quarn);
  EXPECT_FALSE(t->dataset().get()->held().is_time_travel());
  EXPECT_EQ(t->table_version().value(), 2u);
  ASSERT_TRUE(t->table_checkout(1).has_value());
  // Failing from a checkout is a case of its own: the handle must stay on version 1, still in time
  // travel, and not fall back to the newest.
  EXPECT_FALSE(t->table_checkout(7).has_value());
  EXPECT_EQ(t->table_version().value(), 1u);
  EXPECT_TRUE(t->dataset().get()->held().is_time_travel());
}

TEST_F(TableVersionsTest, CheckoutLatestSeesAnotherHandlesRows) {
  auto t = table();
  auto other = table();
  ASSERT_TRUE(other->table_delete("path = 'c'").has_value());
  append_elsewhere(path_rows({"e"}, {5}));
  // No read-consistency interval: nothing is seen until asked.
  EXPECT_EQ(paths(*t), (std::vector<std::string>{"a", "b", "c"}));
  ASSERT_TRUE(t->table_checkout_latest().has_value());
  EXPECT_EQ(paths(*t), (std::vector<std::string>{"a", "b", "e"}));
  EXPECT_EQ(t->table_version().value(), 3u);
  // From a checkout too.
  ASSERT_TRUE(t->table_checkout(1).has_value());
  append_elsewhere(path_rows({"f"}, {6}));
  ASSERT_TRUE(t->table_checkout_latest().has_value());
  EXPECT_EQ(t->table_version().value(), 4u);
  EXPECT_EQ(paths(*t), (std::vector<std::string>{"a", "b", "e", "f"}));
}

}  // namespace
}  // namespace quarndb
