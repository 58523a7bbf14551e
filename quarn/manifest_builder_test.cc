/*
 * Builds successor manifests in memory and compares the resulting fragment ids, index lists,
 * coverage bitmaps, row-id ranges, configuration and storage version with literal expectations.
 * Each test makes a current manifest, or passes null for a table being created, wraps one
 * operation in a transaction and inspects the returned manifest and index list, or the error's
 * kind and text. Builds take the current manifest by const pointer, so several in one test can
 * start from the same state. Where a sequence matters, the manifest returned by one build is
 * passed as the current one of the next, which carries the fragment and row-id counters forward.
 */
#include "quarn/manifest_builder.h"

#include <gtest/gtest.h>

#include "quarn-table/rowids.h"
#include "quarn/transaction_testing.h"

namespace quarn {
namespace {

using quarn_core::QuarnErrorKind;
using quarn_table::Manifest;
using namespace quarn::testing;

// Version 4 makes the successor's expected version 5. `max_fragment_id` defaults to 0 even when
// the fragments have larger ids, so numbering in those cases has to look at the fragments as well
// as the recorded counter.
Manifest current_with(std::vector<Fragment> fs, uint32_t max_fragment_id = 0) {
  Manifest m = quarn_table::new_manifest(
      two_column_schema(), std::make_shared<const std::vector<Fragment>>(std::move(fs)),
      quarn_table::data_storage_format_new(quarn_encoding::QuarnFileVersion::V2_0));
  m.version = 4;
  m.max_fragment_id = max_fragment_id;
  m.config = {{"keep", "1"}};
  return m;
}

// `current` may be null, which stands for a table that does not exist yet. The index list is taken
// by value, so callers can reuse theirs for the next build. The transaction file name is fixed
// because the per-kind test expects to find it in the manifest.
Result<std::pair<Manifest, IndexList>> build(const Manifest* current, const Operation& op,
                                             IndexList indices = {},
                                             ManifestWriteConfig config = {}) {
  return build_manifest_from_transaction(current, std::move(indices), txn(op), "4-x.txn", config,
                                         std::nullopt);
}

// Names keep the order of the list, so comparisons also check where a replaced index ends up.
std::vector<std::string> names(const IndexList& indices) {
  std::vector<std::string> out;
  for (const auto& i : indices) out.push_back(i.name);
  return out;
}

Fragment with_id(Fragment f, uint64_t id) {
  f.id = id;
  return f;
}

TEST(BuildManifest, FragmentsAndIndicesPerKind) {
  // Id 0 asks the builder for a number; `seven` already has one and must keep it.
  Fragment fresh = fragment(0);
  Fragment seven = fragment(7);
  // Used by both delete and update. The delete case has no current fragment 3, so this one must
  // not show up in its result: an updated fragment replaces an existing one and is not added.
  Fragment updated3 = fragment(3, 99);
  Fragment narrow = fragment(4, 10, {1});
  // One index per retention rule: `on_a` and `on_b` depend on their field and on the fragments in
  // their bitmap, while `no_bitmap` depends on its field alone. The last argument picks the uuid.
  IndexList indices = {index_on("on_a", {0}, std::vector<uint32_t>{1, 2}, 1),
                       index_on("no_bitmap", {0}, std::nullopt, 2),
                       index_on("on_b", {1}, std::vector<uint32_t>{4, 5}, 3)};
  // Leaves only the field with id 1, so a projection to it must drop the indices on field 0, with
  // or without a bitmap.
  quarn_core::Schema only_b = two_column_schema();
  only_b.fields.erase(only_b.fields.begin());
  struct Case {
    std::string what;
    std::vector<uint64_t> current;
    uint32_t max_fragment_id;
    Operation op;
    // Expected ids are written in ascending order, also where the input order differs, as with 8
    // and 6 in the merge case.
    std::vector<uint64_t> fragments;
    std::vector<std::string> indices;
  };
  // Append with ids 0 and 1 hands out 2 and 3; with a recorded maximum of 9 it hands out 10.
  // Update removes 5 yet numbers the new fragment 6, so a removed id is not reused. Overwrite
  // starts again at 0 despite a maximum of 3. Append and reserve keep `on_b` although its
  // fragments 4 and 5 are absent, whereas delete and update drop an index whose last covered
  // fragment goes. The index removed in the create case is called `x` but carries the uuid of
  // `on_b`.
  std::vector<Case> cases = {
      {"append numbers new fragments after the largest id",
       {0, 1},
       0,
       Append{{fresh, fresh, seven}},
       {0, 1, 2, 3, 7},
       {"on_a", "no_bitmap", "on_b"}},
      {"append starts after a recorded max_fragment_id",
       {0, 1},
       9,
       Append{{fresh}},
       {0, 1, 10},
       {"on_a", "no_bitmap", "on_b"}},
      {"delete drops fragments and indices left without any",
       {1, 2, 5},
       0,
       Delete{{updated3}, {1, 2}, "x"},
       {5},
       {"no_bitmap", "on_b"}},
      {"update replaces, removes and appends",
       {1, 3, 5},
       0,
       Update{{5}, {updated3}, {fresh}},
       {1, 3, 6},
       {"on_a", "no_bitmap"}},
      {"overwrite numbers from 0 and drops every index",
       {0, 1, 2, 3},
       3,
       Overwrite{{fresh, fresh}, two_column_schema(), {}},
       {0, 1},
       {}},
      {"create index replaces the namesake and the removed",
       {1},
       0,
       CreateIndex{{index_on("on_a", {0}, std::nullopt, 9)}, {index_on("x", {1}, std::nullopt, 3)}},
       {1},
       {"no_bitmap", "on_a"}},
      {"merge takes its fragments as they are",
       {1, 2},
       0,
       Merge{{with_id(fresh, 8), with_id(fresh, 6)}, two_column_schema()},
       {6, 8},
       {"no_bitmap"}},
      {"project keeps data files that hold a kept field",
       {1, 4},
       0,
       Project{only_b},
       {1, 4},
       {"on_b"}},
      {"reserve and update config keep the fragments",
       {2, 1},
       0,
       ReserveFragments{5},
       {1, 2},
       {"on_a", "no_bitmap", "on_b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Fragment> current;
    // Fragment 4 holds field 1 only; the project case is the one that uses it, to show that a
    // fragment without the dropped field stays.
    for (uint64_t id : c.current) current.push_back(id == 4 ? narrow : fragment(id));
    Manifest m = current_with(current, c.max_fragment_id);
    auto built = build(&m, c.op, indices);
    ASSERT_TRUE(built.has_value()) << built.error().to_string();
    EXPECT_EQ(ids_of(*built->first.fragments), c.fragments);
    EXPECT_EQ(names(built->second), c.indices);
    EXPECT_EQ(built->first.version, 5u);
    EXPECT_EQ(built->first.transaction_file, "4-x.txn");
    // A literal, so it has to change together with the version the builder records.
    EXPECT_EQ(built->first.writer_version->version, "0.24.1");
    // Indices come back beside the manifest in the pair, so the section stays unset here.
    EXPECT_FALSE(built->first.index_section.has_value());
    // The config gives no time, so the clock is used and only a nonzero value can be expected.
    EXPECT_GT(built->first.timestamp_nanos, 0u);
  }
}

TEST(BuildManifest, ProjectDropsDataFilesWithoutKeptFields) {
  quarn_core::Schema only_b = two_column_schema();
  only_b.fields.erase(only_b.fields.begin());
  // One data file per field: the projection must drop the first file and keep the fragment with
  // the second.
  Fragment split = fragment(1, 10, {0});
  split.files.push_back(DataFile{"b.quarn", {1}, {0}, 2, 0});
  Manifest m = current_with({split});
  auto built = build(&m, Project{only_b});
  ASSERT_TRUE(built.has_value());
  ASSERT_EQ((*built->first.fragments)[0].files.size(), 1u);
  EXPECT_EQ((*built->first.fragments)[0].files[0].path, "b.quarn");
}

TEST(BuildManifest, RewriteReplacesContiguousRunsInPlaceAndOthersAtTheEnd) {
  Manifest m = current_with(fragments({1, 2, 3, 4, 5, 6}));
  // The new fragment gets 7, one past the largest current id 6; the freed ids 3 and 4 are not
  // handed out again.
  auto in_place = build(&m, Rewrite{{RewriteGroup{fragments({3, 4}), {fragment(0)}}}, {}});
  ASSERT_TRUE(in_place.has_value());
  EXPECT_EQ(ids_of(*in_place->first.fragments), (std::vector<uint64_t>{1, 2, 5, 6, 7}));
  // Fragment 4 lies between 3 and 5, so the replaced fragments are no contiguous run. Numbering
  // starts at 7 again because the build above left `m` unchanged.
  auto apart =
      build(&m, Rewrite{{RewriteGroup{fragments({3, 5}), {fragment(0), fragment(0)}}}, {}});
  ASSERT_TRUE(apart.has_value());
  EXPECT_EQ(ids_of(*apart->first.fragments), (std::vector<uint64_t>{1, 2, 4, 6, 7, 8}));

  // A fragment that is gone from the current manifest is reported as a commit conflict, unlike a
  // malformed rewrite plan, which is invalid input.
  auto missing = build(&m, Rewrite{{RewriteGroup{fragments({40}), {}}}, {}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), QuarnErrorKind::CommitConflict);
  EXPECT_NE(missing.error().to_string().find(
                "dataset does not contain a fragment a rewrite operation wants to replace: id=40"),
            std::string::npos);
  // A group that names no old fragments is refused, since there is nothing to replace.
  auto empty_group = build(&m, Rewrite{{RewriteGroup{}}, {}});
  EXPECT_FALSE(empty_group.has_value());
}

TEST(BuildManifest, RewriteMovesIndexBitmapsToTheNewFragments) {
  Manifest m = current_with(fragments({1, 2, 3}));
  IndexList indices = {index_on("i", {0}, std::vector<uint32_t>{1, 2}, 1)};
  // The new fragment arrives with id 9 already set and keeps it, so the bitmap {1, 2} becomes {9}.
  // The rewritten index also swaps its uuid, from `index_id(1)` to `index_id(4)`.
  Operation op = Rewrite{{RewriteGroup{fragments({1, 2}), fragments({9})}},
                         {RewrittenIndex{index_id(1), index_id(4)}}};
  auto built = build(&m, op, indices);
  ASSERT_TRUE(built.has_value()) << built.error().to_string();
  EXPECT_EQ(built->second[0].uuid, index_id(4));
  EXPECT_EQ(bitmap_ids(built->second[0]), (std::vector<uint32_t>{9}));

  struct Refusal {
    Operation op;
    IndexList indices;
    std::string text;
  };
  // In order: fragment 2 is in the bitmap {1, 2} but 3 is not, so the merged result would be
  // neither covered nor uncovered; the same old uuid is rewritten twice; the old uuid is not in
  // the list; and the index has no bitmap to recalculate. All the old fragments exist, so no case
  // stops at the missing-fragment conflict.
  std::vector<Refusal> refusals = {
      {Rewrite{{RewriteGroup{fragments({2, 3}), fragments({9})}},
               {RewrittenIndex{index_id(1), index_id(4)}}},
       indices,
       "The compaction plan included a rewrite group that was a split of indexed and non-indexed "
       "data"},
      {Rewrite{
           {RewriteGroup{fragments({1}), {}}},
           {RewrittenIndex{index_id(1), index_id(4)}, RewrittenIndex{index_id(1), index_id(5)}}},
       indices, "multiple tasks modified the same index: 01010101-0101-0101-0101-010101010101"},
      {Rewrite{{RewriteGroup{fragments({1}), {}}}, {RewrittenIndex{index_id(7), index_id(4)}}},
       indices,
       "Invalid compaction plan refers to index 07070707-0707-0707-0707-070707070707 which does "
       "not exist"},
      {Rewrite{{RewriteGroup{fragments({1}), {}}}, {RewrittenIndex{index_id(2), index_id(4)}}},
       {index_on("n", {0}, std::nullopt, 2)},
       "which did not store fragment bitmap"},
  };
  for (const Refusal& r : refusals) {
    auto refused = build(&m, r.op, r.indices);
    ASSERT_FALSE(refused.has_value()) << r.text;
    EXPECT_EQ(refused.error().kind(), QuarnErrorKind::InvalidInput);
    EXPECT_NE(refused.error().to_string().find(r.text), std::string::npos)
        << refused.error().to_string();
  }
}

// A kept fragment whose column is written anew leaves the coverage of that column's indices
// (the unindexed path answers for it); new deletions, and indices of other columns, keep it.
TEST(BuildManifest, RewrittenColumnsLeaveTheirIndicesCoverage) {
  Manifest m = current_with(fragments({1, 2}));
  const IndexList indices = {index_on("a", {0}, std::vector<uint32_t>{1, 2}, 1),
                             index_on("b", {1}, std::vector<uint32_t>{1, 2}, 2)};
  // Fragment 1 with column a in a new file (the old one retires its entry); fragment 2
  // with a deletion only.
  Fragment rewritten = fragment(1, 10, {-2, 1});
  rewritten.files.push_back(DataFile{"a1.quarn", {0}, {0}, 2, 0});
  Fragment deleted = fragment(2);
  deleted.deletion_file =
      quarn_table::DeletionFile{3, 1, quarn_table::DeletionFileType::ArrowArray, 1};
  struct Case {
    std::string name;
    Operation op;
    std::vector<uint32_t> a, b;
  };
  // In the update, fragment 1 leaves the bitmap of `a` only, giving {2}, while the deletion on
  // fragment 2 changes nothing. In the replacement both columns of fragment 2 are new, so both
  // bitmaps shrink from {1, 2} to {1}.
  const Case cases[] = {
      {"update", Update{{}, {rewritten, deleted}, {}}, {2}, {1, 2}},
      // Both columns of fragment 2 in a file that replaces the old one.
      {"data replacement",
       DataReplacement{{DataReplacementGroup{2, DataFile{"new2.quarn", {0, 1}, {0, 1}, 2, 0}}}},
       {1},
       {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto built = build(&m, c.op, indices);
    ASSERT_TRUE(built.has_value()) << built.error().to_string();
    ASSERT_EQ(built->second.size(), 2u);
    EXPECT_EQ(bitmap_ids(built->second[0]), c.a);
    EXPECT_EQ(bitmap_ids(built->second[1]), c.b);
  }
}

TEST(BuildManifest, StableRowIdsFollowTheCounter) {
  Manifest m = current_with({});
  // The flag on the current manifest is enough to turn on row-id assignment; the write config
  // passed here is the default one.
  m.reader_feature_flags = quarn_table::kFlagStableRowIds;
  m.next_row_id = 100;
  auto built = build(&m, Append{{fragment(0, 5), fragment(0, 7)}});
  ASSERT_TRUE(built.has_value()) << built.error().to_string();
  // The counter moves by physical rows: 100 + 5 + 7 = 112. The first fragment takes [100, 105) and
  // the second [105, 112).
  EXPECT_EQ(built->first.next_row_id, 112u);
  const auto& f = (*built->first.fragments)[1];
  // The metadata is read as the variant's string alternative, which holds the serialized sequence;
  // `std::get` throws if another alternative is stored.
  auto sequence = quarn_table::row_id_sequence_from_pb(
      {reinterpret_cast<const uint8_t*>(std::get<std::string>(*f.row_id_meta).data()),
       std::get<std::string>(*f.row_id_meta).size()});
  EXPECT_EQ(std::get<quarn_table::U64Segment::Range>(sequence->segments[0].kind),
            (quarn_table::U64Segment::Range{105, 112}));

  // The length of an id range comes from the physical row count, so a fragment without one cannot
  // be given ids.
  Fragment uncounted = fragment(0);
  uncounted.physical_rows.reset();
  auto refused = build(&m, Append{{uncounted}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(
      refused.error().to_string().find("Fragment does not have physical rows") == std::string::npos,
      false);

  // Stable row ids cannot be switched on for an existing table that lacks the flag, even when it
  // has no fragments and the append adds none.
  ManifestWriteConfig stable;
  stable.use_move_stable_row_ids = true;
  Manifest plain = current_with({});
  auto enable = build(&plain, Append{}, {}, stable);
  ASSERT_FALSE(enable.has_value());
  EXPECT_EQ(enable.error().kind(), QuarnErrorKind::NotSupported);
}

// A delete that empties a table with stable row ids leaves no fragment with row-id metadata;
// the table keeps the flag, and later rows take ids from its counter, not addresses.
TEST(BuildManifest, StableRowIdsSurviveADeleteThatEmptiesTheTable) {
  Manifest m = current_with({});
  m.reader_feature_flags = m.writer_feature_flags = quarn_table::kFlagStableRowIds;
  m.next_row_id = 100;
  auto filled = build(&m, Append{{fragment(0, 5)}});
  ASSERT_TRUE(filled.has_value()) << filled.error().to_string();
  // The builder chose this id, so the delete reads it back instead of assuming a value.
  const uint64_t only = (*filled->first.fragments)[0].id;
  auto emptied = build(&filled->first, Delete{{}, {only}, "true"});
  ASSERT_TRUE(emptied.has_value()) << emptied.error().to_string();
  EXPECT_TRUE(emptied->first.fragments->empty());
  EXPECT_EQ(emptied->first.reader_feature_flags & quarn_table::kFlagStableRowIds,
            quarn_table::kFlagStableRowIds);
  EXPECT_EQ(emptied->first.writer_feature_flags & quarn_table::kFlagStableRowIds,
            quarn_table::kFlagStableRowIds);
  // The first append used 100 to 104 and left the counter at 105. Emptying the table must not
  // rewind it, so three more rows take [105, 108) and no id is issued twice.
  auto refilled = build(&emptied->first, Append{{fragment(0, 3)}});
  ASSERT_TRUE(refilled.has_value()) << refilled.error().to_string();
  EXPECT_EQ(refilled->first.next_row_id, 108u);
  const auto& f = (*refilled->first.fragments)[0];
  ASSERT_TRUE(f.row_id_meta.has_value());
  auto sequence = quarn_table::row_id_sequence_from_pb(
      {reinterpret_cast<const uint8_t*>(std::get<std::string>(*f.row_id_meta).data()),
       std::get<std::string>(*f.row_id_meta).size()});
  EXPECT_EQ(std::get<quarn_table::U64Segment::Range>(sequence->segments[0].kind),
            (quarn_table::U64Segment::Range{105, 108}));
}

TEST(BuildManifest, ConfigurationAndReservations) {
  Manifest m = current_with(fragments({1}), 9);
  m.config = {{"a", "1"}, {"b", "2"}};
  // Key `a` is both set and deleted and must survive with its new value, so deletions take effect
  // before the new values. Field metadata is keyed by field id; 77 matches no field and is passed
  // over without an error.
  UpdateConfig update{ConfigMap{{"a", "new"}, {"c", "3"}}, std::vector<std::string>{"a", "b"},
                      ConfigMap{{"s", "m"}},
                      std::map<uint32_t, ConfigMap>{{1, {{"f", "v"}}}, {77, {}}}};
  auto built = build(&m, update);
  ASSERT_TRUE(built.has_value());
  EXPECT_EQ(built->first.config, (ConfigMap{{"a", "new"}, {"c", "3"}}));
  EXPECT_EQ(built->first.schema.metadata, (ConfigMap{{"s", "m"}}));
  EXPECT_EQ(built->first.schema.fields[1].metadata, (ConfigMap{{"f", "v"}}));

  // Overwrite merges its config into the current one: `b` is replaced and `a` is kept.
  auto overwrite = build(&m, Overwrite{{}, two_column_schema(), ConfigMap{{"b", "x"}}});
  EXPECT_EQ(overwrite->first.config, (ConfigMap{{"a", "1"}, {"b", "x"}}));

  // Reserving moves only the counter, 9 + 5 = 14, and adds no fragment. The next append therefore
  // starts at 15, leaving 10 to 14 to whoever reserved them.
  auto reserved = build(&m, ReserveFragments{5});
  EXPECT_EQ(reserved->first.max_fragment_id, 14u);
  Manifest after = reserved->first;
  auto appended = build(&after, Append{{fragment(0)}});
  EXPECT_EQ(ids_of(*appended->first.fragments), (std::vector<uint64_t>{1, 15}));
}

TEST(BuildManifest, NewTablesChooseTheirStorageVersion) {
  auto plain = build(nullptr, Overwrite{{}, two_column_schema(), {}});
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->first.data_storage_format.version, "2.0");
  EXPECT_EQ(plain->first.version, 1u);

  ManifestWriteConfig legacy;
  legacy.use_legacy_format = true;
  EXPECT_EQ(
      build(nullptr, Merge{{}, two_column_schema()}, {}, legacy)->first.data_storage_format.version,
      "0.1");
  // The two settings disagree on purpose: the legacy flag alone would give 0.1, but the text wins
  // and `stable` resolves to 2.0.
  ManifestWriteConfig text;
  text.storage_format = "stable";
  text.use_legacy_format = true;
  EXPECT_EQ(build(nullptr, Overwrite{{}, two_column_schema(), {}}, {}, text)
                ->first.data_storage_format.version,
            "2.0");

  // With data files present, their version must agree with the requested one; the files are 2.0
  // and the request is 0.1.
  auto mismatch = build(nullptr, Overwrite{{fragment(0)}, two_column_schema(), {}}, {}, legacy);
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_NE(
      mismatch.error().to_string().find(
          "User requested data storage version (0.1) does not match version in data files (2.0)"),
      std::string::npos);

  // An append carries no schema and there is no current manifest to take one from.
  auto no_schema = build(nullptr, Append{});
  ASSERT_FALSE(no_schema.has_value());
  EXPECT_NE(no_schema.error().to_string().find("Cannot create a new dataset without a schema"),
            std::string::npos);
  // Project does bring a schema, but it needs existing fragments to work on, so it fails with a
  // different error from the append above.
  auto no_current = build(nullptr, Project{two_column_schema()});
  ASSERT_FALSE(no_current.has_value());
  EXPECT_NE(no_current.error().to_string().find(
                "No current manifest was provided while building manifest for operation Project"),
            std::string::npos);
  EXPECT_FALSE(build(nullptr, Restore{1}).has_value());
}

TEST(BuildManifest, DataReplacementSwapsOrAddsFiles) {
  // Both fragments hold field 0 only, which makes a new file for field 0 a swap and a file for
  // field 1 an addition.
  Fragment f = fragment(1, 10, {0});
  Manifest m = current_with({f, fragment(2, 10, {0})});
  auto swapped =
      build(&m, DataReplacement{{DataReplacementGroup{1, DataFile{"new.quarn", {0}, {0}, 2, 0}}}});
  ASSERT_TRUE(swapped.has_value()) << swapped.error().to_string();
  EXPECT_EQ((*swapped->first.fragments)[0].files[0].path, "new.quarn");
  EXPECT_EQ(ids_of(*swapped->first.fragments), (std::vector<uint64_t>{1, 2}));

  // Fragment 2 has no file for field 1, so the new file goes in second place. Its version pair (0,
  // 3) is stored as (2, 0).
  auto added =
      build(&m, DataReplacement{{DataReplacementGroup{2, DataFile{"b.quarn", {1}, {0}, 0, 3}}}});
  ASSERT_TRUE(added.has_value());
  const DataFile& extra = (*added->first.fragments)[1].files[1];
  EXPECT_EQ(std::pair(extra.file_major_version, extra.file_minor_version), std::pair(2u, 0u));

  // In order: the groups disagree on their field lists; fragment 8 does not exist; the file
  // matches field 0 but carries version 2.1 where the successful swap had 2.0, and nothing is
  // changed; and 9.9 is no known version. A replacement that would change nothing is an error, not
  // a silent success.
  std::vector<std::pair<Operation, std::string>> refusals = {
      {DataReplacement{{DataReplacementGroup{1, DataFile{"x", {0}, {}, 2, 0}},
                        DataReplacementGroup{2, DataFile{"y", {0, 1}, {}, 2, 0}}}},
       "All new data files must have the same fields, but found different fields:\nFile 0: "
       "[0]\nFile 1: [0, 1]\n"},
      {DataReplacement{{DataReplacementGroup{8, DataFile{"x", {0}, {}, 2, 0}}}},
       "Fragment being replaced not found in existing fragments"},
      {DataReplacement{{DataReplacementGroup{1, DataFile{"x", {0}, {}, 2, 1}}}},
       "Expected to modify the fragment but no changes were made."},
      {DataReplacement{{DataReplacementGroup{1, DataFile{"x", {5}, {}, 9, 9}}}},
       "Unknown Quarn storage version"},
  };
  for (const auto& [op, text] : refusals) {
    auto refused = build(&m, op);
    ASSERT_FALSE(refused.has_value()) << text;
    EXPECT_NE(refused.error().to_string().find(text), std::string::npos)
        << refused.error().to_string();
  }
}

}  // namespace
}  // namespace quarn
