/*
 * Checks how a merge insert request turns into a job, without merging any rows. A request starts
 * from the builder's defaults, its flags and conditions select one action for matched rows and one
 * for unmatched target rows, and the conditions are planned against schemas derived from the
 * table. The table has no fragments, since only its schema matters here. Bad requests must fail
 * while the job is built, before storage is touched.
 */
#include "quarn/dataset/write/merge_insert.h"

#include <gtest/gtest.h>

#include "quarn/dataset/fragment_testing.h"

namespace quarn {
namespace {

using quarn_core::QuarnErrorKind;

class MergeInsertJobTest : public ::testing::Test {
 protected:
  // Each call makes a new table, but all of them share the fixture, whose read counter therefore
  // runs on through a test.
  DatasetPtr dataset() { return std::make_shared<const Dataset>(fixture_.dataset({})); }
  testing::FragmentFixture fixture_;  // columns a, b, c, d (int32)
};

// The pointer to an int serves as the table handle: the check is that the request holds that very
// pointer. With all three flags off, the defaults describe no change, and a job cannot be built
// from them until one is set.
TEST_F(MergeInsertJobTest, BuilderDefaultsHoldOneKeyAndNoAction) {
  auto table = std::make_shared<int>(7);
  MergeInsertRequest request = new_merge_insert_builder(table, "path");
  EXPECT_EQ(request.on_keys, std::vector<std::string>{"path"});
  EXPECT_FALSE(request.update_condition.has_value());
  EXPECT_FALSE(request.delete_condition.has_value());
  EXPECT_EQ(request.table, table);
  EXPECT_FALSE(request.update_matched);
  EXPECT_FALSE(request.insert_unmatched);
  EXPECT_FALSE(request.delete_unmatched_target);
}

TEST_F(MergeInsertJobTest, RequestsBecomeTheirActions) {
  // The enumerators follow the order of the alternatives in the action variants, because the test
  // compares them with `index()`. Reordering either side without the other breaks the comparison.
  enum class Matched { DoNothing, UpdateAll, UpdateIf };
  enum class Target { Keep, Delete, DeleteIf };
  struct Case {
    std::vector<std::string> keys;
    bool update;
    std::optional<std::string> update_condition;
    bool insert;
    bool delete_target;
    std::optional<std::string> delete_condition;
    Matched matched;
    Target target;
  };
  // Fields are filled by position: keys, update flag and condition, insert flag, delete flag and
  // condition, then the two expected actions.
  const Case cases[] = {
      // The application's upsert.
      {{"a"}, true, {}, true, false, {}, Matched::UpdateAll, Target::Keep},
      // A condition without its flag is ignored, even one that would not plan.
      {{"a"}, false, "no such column", true, false, "nor this", Matched::DoNothing, Target::Keep},
      // A conditional update is a change on its own.
      {{"a"}, true, "source.b > target.b", false, false, {}, Matched::UpdateIf, Target::Keep},
      {{"a", "b"}, false, {}, false, true, {}, Matched::DoNothing, Target::Delete},
      {{"a"}, false, {}, false, true, "c > 5", Matched::DoNothing, Target::DeleteIf},
  };
  for (const Case& c : cases) {
    MergeInsertRequest request;
    request.on_keys = c.keys;
    request.update_matched = c.update;
    request.update_condition = c.update_condition;
    request.insert_unmatched = c.insert;
    request.delete_unmatched_target = c.delete_target;
    request.delete_condition = c.delete_condition;
    auto job = build_merge_insert_job(dataset(), request);
    ASSERT_TRUE(job.has_value()) << job.error();
    EXPECT_EQ(job->params.on_keys, c.keys);
    EXPECT_EQ(job->params.matched_action.action.index(), size_t(c.matched));
    EXPECT_EQ(job->params.insert_unmatched_source, c.insert);
    EXPECT_EQ(job->params.unmatched_target_action.action.index(), size_t(c.target));
    EXPECT_NE(job->dataset, nullptr);
  }
}

TEST_F(MergeInsertJobTest, ConditionsArePlannedOverTheirSchemas) {
  // `1 = 1` folds to true, and `x AND true` to x, so no Int64(1) literal may be left in the text,
  // while the comparison of the two rows must survive.
  auto update = MatchedAction::update_if(*dataset(), "source.b > target.b AND 1 = 1");
  ASSERT_TRUE(update.has_value()) << update.error();
  const auto& condition = std::get<MatchedAction::UpdateIf>(update->action).condition;
  // Simplified: the constant conjunct is gone.
  EXPECT_EQ(condition.to_string().find("Int64(1)"), std::string::npos) << condition.to_string();
  EXPECT_NE(condition.to_string().find("source"), std::string::npos) << condition.to_string();

  // The update condition names both rows; the table's plain names are not in its schema.
  EXPECT_FALSE(MatchedAction::update_if(*dataset(), "b > 1").has_value());
  // The delete condition names the table's columns; `source` and `target` are not there.
  EXPECT_TRUE(UnmatchedTargetAction::delete_if(*dataset(), "b > 1").has_value());
  EXPECT_FALSE(UnmatchedTargetAction::delete_if(*dataset(), "target.b > 1").has_value());

  // Each side of the match is one struct column holding the table's four fields, which is how
  // `source.b` resolves. A bare `b` finds neither struct, so the update condition above is
  // refused.
  const columnar::SchemaRef combined =
      merge_condition_schema(quarn_core::schema_to_arrow(dataset()->manifest->schema));
  ASSERT_EQ(combined->num_fields(), 2);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(combined->field(i)->name(), i == 0 ? "source" : "target");
    EXPECT_FALSE(combined->field(i)->nullable());
    EXPECT_EQ(combined->field(i)->type().fields().size(), 4u);
  }
}

// Each case has a single fault. The first sets the update flag so that only the empty key list is
// to blame; the second has a key but no action. The UNION cases hold a valid condition followed by
// more SQL, which must be refused and not silently dropped.
TEST_F(MergeInsertJobTest, InvalidRequestsFailBeforeAnyRead) {
  struct Case {
    std::vector<std::string> keys;
    bool update;
    std::optional<std::string> update_condition;
    bool delete_target;
    std::optional<std::string> delete_condition;
    QuarnErrorKind kind;
    std::string message;
  };
  const Case cases[] = {
      {{},
       true,
       {},
       false,
       {},
       QuarnErrorKind::InvalidInput,
       "A merge insert operation must specify at least one on key"},
      {{"a"},
       false,
       {},
       false,
       {},
       QuarnErrorKind::InvalidInput,
       "The merge insert job is not configured to change the data in any way"},
      {{"a"},
       true,
       "source.b = 1 UNION SELECT 1 FROM t",
       false,
       {},
       QuarnErrorKind::InvalidInput,
       "Filter is not valid: source.b = 1 UNION"},
      {{"a"},
       false,
       {},
       true,
       "b > 1 UNION SELECT 1 FROM t",
       QuarnErrorKind::InvalidInput,
       "Filter is not valid: b > 1 UNION"},
      {{"a"},
       true,
       "source.b >",
       false,
       {},
       QuarnErrorKind::InvalidInput,
       "Filter is not valid: sql parser error: "},
  };
  for (const Case& c : cases) {
    // `insert_unmatched` keeps its default of false; were it true, the second case would count as
    // a change and build.
    MergeInsertRequest request;
    request.on_keys = c.keys;
    request.update_matched = c.update;
    request.update_condition = c.update_condition;
    request.delete_unmatched_target = c.delete_target;
    request.delete_condition = c.delete_condition;
    // Taken anew for each case, since the counter is never reset between them.
    const size_t reads = fixture_.reads();
    auto job = build_merge_insert_job(dataset(), request);
    ASSERT_FALSE(job.has_value()) << c.message;
    EXPECT_EQ(job.error().kind(), c.kind) << job.error();
    // A substring match, as the full text may add a prefix or, for the parser error, details after
    // the part given here.
    EXPECT_NE(job.error().to_string().find(c.message), std::string::npos) << job.error();
    EXPECT_EQ(fixture_.reads(), reads);
  }
}

}  // namespace
}  // namespace quarn
