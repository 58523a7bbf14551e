#include "quarn/conflict.h"

#include <gtest/gtest.h>

#include "quarn/transaction_testing.h"

namespace quarn {
namespace {

using namespace quarn::testing;

// Every kind, touching fragment `id` and configuration key `key` where the kind can.
Operation touching(size_t kind, uint64_t id, const std::string& key) {
  ConfigMap config{{key, "1"}};
  switch (kind) {
    case 0:
      return Append{fragments({id})};
    case 1:
      return Delete{fragments({id}), {}, "x"};
    case 2:
      return Overwrite{fragments({0}), two_column_schema(), config};
    case 3:
      return CreateIndex{{index_on("i", {0}, std::nullopt)}, {}};
    case 4:
      return Rewrite{{RewriteGroup{fragments({id}), fragments({50})}}, {}};
    case 5:
      return DataReplacement{{DataReplacementGroup{id, DataFile{"n", {1}, {}, 2, 0}}}};
    case 6:
      return Merge{fragments({id}), two_column_schema()};
    case 7:
      return Restore{1};
    case 8:
      return ReserveFragments{1};
    case 9:
      return Update{{}, fragments({id}), {}};
    case 10:
      return Project{two_column_schema()};
    default:
      return UpdateConfig{config, std::nullopt, std::nullopt, std::nullopt};
  }
}

bool conflicts(const Operation& ours, const Operation& theirs) {
  return !check_commit_conflict(txn(ours), 2, txn(theirs)).has_value();
}

// Rows: our kind; columns: their kind. "." compatible, "X" conflict, "F" conflict when the
// modified fragments overlap, "K" when configuration keys clash, "O"/"U" the UpdateConfig
// rules over Overwrite and over UpdateConfig.
TEST(ConflictMatrix, EveryPairOfKindsDecidesAsTheTableSays) {
  const std::array<std::string, kOperationKinds> matrix = {
      "..X...XX....",  // Append
      ".FX.FXXX.F..",  // Delete
      "..K........K",  // Overwrite
      "..X.XX.X..X.",  // CreateIndex
      ".FXXFXXX.F..",  // Rewrite
      "..XXXX.XX.X.",  // DataReplacement
      "XXX.XXXX.XX.",  // Merge
      "............",  // Restore
      "..X....X....",  // ReserveFragments
      ".FX.FXXX.F..",  // Update
      "XX..XXXXXXX.",  // Project
      "..O........U",  // UpdateConfig
  };
  for (size_t ours = 0; ours < kOperationKinds; ++ours) {
    for (size_t theirs = 0; theirs < kOperationKinds; ++theirs) {
      SCOPED_TRACE(fmt::format("ours {} over theirs {}", operation_kind_name(ours),
                               operation_kind_name(theirs)));
      char entry = matrix[ours][theirs];
      // Both sides touch fragment 1 and key "a": every entry but "." conflicts.
      EXPECT_EQ(conflicts(touching(ours, 1, "a"), touching(theirs, 1, "a")), entry != '.');
      // Theirs touches fragment 2 and key "b": only the plain conflicts remain.
      EXPECT_EQ(conflicts(touching(ours, 1, "a"), touching(theirs, 2, "b")), entry == 'X');
    }
  }
}

TEST(ConflictCheck, FragmentChecksCountWhatEachKindModifies) {
  // A deleted fragment counts as modified as much as one whose deletion file changed.
  EXPECT_TRUE(conflicts(Delete{fragments({3}), {}, "x"}, Delete{{}, {3}, "y"}));
  EXPECT_FALSE(conflicts(Delete{fragments({3}), {}, "x"}, Delete{{}, {4}, "y"}));
  // Rewrite of 1 and 2 over an Update that removed 2; over one touching only 5.
  Operation rewrite = Rewrite{{RewriteGroup{fragments({1, 2}), fragments({9})}}, {}};
  EXPECT_TRUE(conflicts(rewrite, Update{{2}, {}, {}}));
  EXPECT_FALSE(conflicts(rewrite, Update{{}, fragments({5}), {}}));
  // Only a rewrite's old fragments count, not its new ones.
  EXPECT_FALSE(conflicts(Update{{}, fragments({9}), {}}, rewrite));
  EXPECT_EQ(modified_fragment_ids(Update{{7}, fragments({1, 2}), fragments({8})}),
            (std::vector<uint64_t>{1, 2, 7}));
}

TEST(ConflictCheck, AnUpdateThatInsertedKeyedRowsRefusesRowsAddedMeanwhile) {
  Update inserted{{}, {}, fragments({8})};
  inserted.inserted_keyed_rows = true;
  struct Case {
    Operation theirs;
    bool keyed_conflict;
  };
  const Case cases[] = {
      {Append{fragments({5})}, true},
      {Update{{}, {}, fragments({6})}, true},   // their merge may have inserted our key
      {Append{{}}, false},                      // added nothing
      {Update{{}, fragments({3}), {}}, false},  // deletions only, in another fragment
      {CreateIndex{{index_on("i", {0}, std::nullopt)}, {}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(operation_debug(c.theirs));
    auto checked = check_commit_conflict(txn(inserted), 4, txn(c.theirs));
    EXPECT_EQ(checked.has_value(), !c.keyed_conflict);
    if (!checked) {
      EXPECT_TRUE(is_inserted_keys_conflict(checked.error())) << checked.error();
    }
    // Without inserted rows the same update is compatible with every one of them.
    EXPECT_TRUE(check_commit_conflict(txn(Update{{}, {}, fragments({8})}), 4, txn(c.theirs)));
  }
  // A plain conflict is not the one a merge resolves by running again.
  auto plain = check_commit_conflict(txn(Project{two_column_schema()}), 4,
                                     txn(Project{two_column_schema()}));
  ASSERT_FALSE(plain.has_value());
  EXPECT_FALSE(is_inserted_keys_conflict(plain.error()));
}

TEST(ConflictCheck, ConfigurationRules) {
  auto update = [](std::optional<ConfigMap> upsert, std::optional<std::vector<std::string>> del,
                   std::optional<ConfigMap> schema_meta = std::nullopt,
                   std::optional<std::map<uint32_t, ConfigMap>> field_meta = std::nullopt) {
    return Operation(UpdateConfig{std::move(upsert), std::move(del), std::move(schema_meta),
                                  std::move(field_meta)});
  };
  Operation del_a = update(std::nullopt, std::vector<std::string>{"a"});
  Operation set_a = update(ConfigMap{{"a", "1"}}, std::nullopt);
  EXPECT_FALSE(conflicts(del_a, del_a));  // deleted by both: no clash
  EXPECT_TRUE(conflicts(del_a, set_a));
  EXPECT_TRUE(conflicts(set_a, del_a));

  Operation plain_overwrite = Overwrite{{}, two_column_schema(), std::nullopt};
  EXPECT_FALSE(conflicts(plain_overwrite, plain_overwrite));
  EXPECT_TRUE(
      conflicts(update(std::nullopt, std::nullopt, ConfigMap{{"m", "1"}}), plain_overwrite));
  EXPECT_TRUE(conflicts(
      update(std::nullopt, std::nullopt, std::nullopt, std::map<uint32_t, ConfigMap>{{7, {}}}),
      plain_overwrite));
  EXPECT_FALSE(conflicts(set_a, plain_overwrite));

  Operation schema_meta = update(std::nullopt, std::nullopt, ConfigMap{{"m", "1"}});
  EXPECT_TRUE(conflicts(schema_meta, schema_meta));
  auto field_meta = [&](uint32_t id) {
    return update(std::nullopt, std::nullopt, std::nullopt,
                  std::map<uint32_t, ConfigMap>{{id, {}}});
  };
  EXPECT_FALSE(conflicts(field_meta(7), field_meta(8)));
  EXPECT_TRUE(conflicts(field_meta(7), field_meta(7)));
}

TEST(ConflictCheck, TheErrorCarriesTheirVersionAndBothTransactions) {
  Transaction ours = new_transaction(3, Project{two_column_schema()});
  Transaction theirs = new_transaction(3, Project{two_column_schema()});
  auto checked = check_commit_conflict(ours, 5, theirs);
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error().kind(), quarn_core::QuarnErrorKind::CommitConflict);
  EXPECT_EQ(checked.error().version(), 5u);
  std::string text = checked.error().to_string();
  EXPECT_NE(text.find("Commit conflict for version 5"), std::string::npos) << text;
  EXPECT_NE(text.find("There was a concurrent commit that conflicts with this one and it cannot "
                      "be automatically resolved. Please rerun the operation off the latest "
                      "version of the table.\n Transaction: " +
                      transaction_debug(ours) + "\n Conflicting Transaction: Some(" +
                      transaction_debug(theirs) + ")"),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace quarn
