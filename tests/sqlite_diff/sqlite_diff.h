#pragma once

// A seeded differential run of the engine against SQLite. A generator makes a small random
// table of the common types (64- and 32-bit integers, doubles with NaN and -0.0, floats,
// text with empty strings, dates, booleans, label lists; nulls in every column but the key
// `id`) and writes it to a table in one file layout and to an in-memory SQLite database.
// Random steps then change both: appends, deletes, updates, merge inserts (upsert,
// insert-only, update-only, delete-by-source, and a partial source that rewrites some
// columns in place), index creation (B-tree, bitmap, label list) and index optimisation,
// and with the life cases compaction and deletes of every row.
// After every step the table is opened afresh and random queries run on both sides, with
// index use on and off: filters, projections, orderings with limits and offsets, counts.
//
// SQLite holds the engine's float order as its own values: NaN (of either sign) is stored
// as +infinity (equal to itself and above every number, as the engine orders it; the tables
// hold no infinity), and each double's text beside it keeps -0.0 apart for the answers (a
// float's zero shows no sign).
//
// Runs on the calling thread; a run owns its folder and its SQLite connection.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "quarn-encoding/version.h"

namespace quarn::sqlite_diff {

struct Settings {
  uint64_t seed = 0;
  quarn_encoding::QuarnFileVersion version = quarn_encoding::QuarnFileVersion::V2_0;
  int steps = 8;
  // Queries after each step, for each of index use on and off.
  int queries = 8;
  // Cases whose engine faults are mended on their own: NOT around an IN list that holds
  // NULL, NOT (b IS TRUE) and its kin, doubles compared with the float column, a float
  // literal compared with an integer column, a list literal holding NULL. Off: the
  // generator leaves them out.
  bool negation_and_widening_cases = false;
  // Null and empty label lists in the 2.1 layout. Off: 2.1 tables hold only lists with at
  // least one label.
  bool empty_lists_in_v2_1 = false;
  // The cases of float indices and of a table's life: -0.0, 0.0, NaN of both signs and
  // NULL in both float columns, B-tree and bitmap indices on them, -0.0 and NaN literals;
  // compaction and a delete of every row as steps, tables with stable row ids; queries of
  // older versions, `_rowid` and `_rowaddr` filters and takes, and pages of a limit and
  // offset without an ordering. Off: the generator draws exactly as it did before them, so
  // that the cases the long run found earlier replay as they were found.
  bool table_life_cases = true;
};

// The settings of the long run (bench/sqlite-diff) for one seed and layout: more steps and
// queries than the CI run's defaults, lists with at least one label in the 2.1 layout.
Settings long_run_settings(uint64_t seed, quarn_encoding::QuarnFileVersion version,
                           bool negation_and_widening_cases);

// Runs one seeded case in `dir` (made, and left for the caller to remove). The first
// difference ends the run: its text names the seed, the layout, the steps so far, the
// table's rows and the query with both answers. None when the engine agreed throughout.
std::optional<std::string> run_case(const Settings& settings, const std::filesystem::path& dir);

// A table of the legacy layout whose rows hold nulls, written in several fragments, against
// SQLite holding the rows as that layout reads them back (a null of a fixed-width column as
// 0); the queries run with page statistics on and off. None when both agree.
std::optional<std::string> run_legacy_nulls_case(uint64_t seed, const std::filesystem::path& dir);

}  // namespace quarn::sqlite_diff
