#pragma once

// The first stage of a merge insert: every source row beside its target row.
//
// The joined stream holds the source's columns in source order, then the target side's
// columns each named "target_" + its name: the same columns as the source in the same
// order, then `target__rowid` and, for a partial source (one that carries only some of the
// table's columns), `target__rowaddr`. A row without a partner has nulls on the other side.
//
//   full source      full outer join: matched, source-only and target-only rows
//   partial source   left outer join when source-only rows are inserted, else inner: no
//                    target-only rows
//
// Keys pair by position (source `k` with `target_k`); a null key matches nothing, so a
// source row with a null key is source-only and a target row with one target-only.
//
// Nothing is read while the stream is built: schema errors (a source column the table
// lacks or holds with another type) come back before any data file is opened. The target
// side is every live row of the snapshot, read fragment by fragment; the source is held in
// memory as the build side of the hash join.

#include <string>
#include <vector>

#include "platform/query/execution_plan.h"
#include "quarn-core/datatypes/schema.h"
#include "quarn-sql/chunker.h"
#include "quarn/dataset.h"
#include "quarn/dataset/write/merge_insert.h"
#include "quarn/index/metadata.h"

namespace quarn {

inline constexpr std::string_view kMergeInsertTarget = "quarn::dataset::write::merge_insert";
inline constexpr std::string_view kTargetPrefix = "target_";

// false for a source with the table's full schema (dictionaries compared too), true for a
// partial source whose every column is in the table with an equal type; otherwise the
// compatibility error. A source that differs from the table in dictionary values alone
// gets that error too, so the flag always agrees with the merge's own full-schema test.
Result<bool> check_source_schema(const Dataset& dataset, const columnar::Schema& source);

// Every column of `plan` under "target_" + its name, in order.
Result<query::PlanRef> prefix_target_columns(query::PlanRef plan);

// The live rows of every fragment of `dataset` with the columns of `projection` (in its
// order), then `_rowid`, then `_rowaddr` when asked. Fragments are opened one after
// another as the stream is pulled, on one I/O scheduler; their reads run a few at a time
// on the storage pool. Only a scheduler that cannot be made fails here.
Result<quarn_sql::SqlSchemaStream> target_rows_stream(DatasetPtr dataset,
                                                      quarn_core::Schema projection,
                                                      bool with_row_addr);

// The joined stream over the whole table.
Result<quarn_sql::SqlSchemaStream> full_table_join(const MergeInsertJob& job,
                                                   quarn_sql::SqlSchemaStream source);

enum class MergeJoinWay { FullTable, Indexed };

// The joined stream read through the index on the job's one key: the source is replayed,
// its non-null keys looked up in `index` (a B-tree), the matching target rows fetched by
// row id, the rows of fragments the index does not cover scanned, and the two joined as
// over the whole table (null keys never match), so the merger sees the same rows. Unless a
// 'when matched update if' condition reads the target's values, the rows found through the
// index carry only their key and row id (and address): the key and row id as the index
// holds them (a floating-point key is fetched from the table), the other target columns
// null, as the merger then never reads them.
Result<quarn_sql::SqlSchemaStream> indexed_join(const MergeInsertJob& job,
                                                quarn_sql::SqlSchemaStream source,
                                                const IndexMetadata& index);

// Which join a job calls for: with one key and target-only rows kept, `Indexed` when the
// table's index on that key is a B-tree (the kind this build opens; other kinds read the
// whole table, an n-gram index, which answers equality inexactly, is `NotSupported`); else
// `FullTable`, and when target-only rows are to be deleted an Info line (target
// `kMergeInsertTarget`) says that the whole table is read. Errors of reading the index list
// are returned.
Result<MergeJoinWay> choose_join_way(const MergeInsertJob& job);

// The joined stream of the way `choose_join_way` gives.
Result<quarn_sql::SqlSchemaStream> build_joined_stream(const MergeInsertJob& job,
                                                       quarn_sql::SqlSchemaStream source);

}  // namespace quarn
