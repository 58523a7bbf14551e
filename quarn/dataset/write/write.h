#pragma once

// The first step of every write of rows: a stream of record batches becomes new data files
// and uncommitted `Fragment` records. Nothing here touches a manifest; a failed write leaves
// its files on storage unreferenced until cleanup, and returns no fragments.
//
// `write_fragments` cuts one stream into data files of at most `rows_per_file_limit` rows
// (and about `bytes_per_file_limit` bytes), one file open at a time. `write_new_fragments`
// chooses the file version and the schema for the table, and writes columns of the blob
// storage class into the `_blobs` sibling table beside the main write.
//
// Both block their caller until the stream has ended or failed.

#include <optional>
#include <utility>
#include <vector>

#include "platform/columnar/type.h"
#include "quarn-core/datatypes/schema.h"
#include "quarn-encoding/version.h"
#include "quarn-io/object_store.h"
#include "quarn-sql/chunker.h"
#include "quarn-table/manifest.h"
#include "quarn/dataset.h"
#include "quarn/dataset/write/write_settings.h"

namespace quarn {

inline constexpr std::string_view kBlobsFolder = "_blobs";  // stored

// A stream of batches with the Arrow schema they all have.
struct WriteStream {
  columnar::SchemaRef schema;
  quarn_sql::BatchStream batches;
};

// The fragments in the order their files were opened, each with one data file, its
// physical row count, id 0, no deletion file and no row-id metadata. An empty stream gives
// an empty list and no progress calls.
Result<std::vector<quarn_table::Fragment>> write_fragments(
    const quarn_io::ObjectStore& store, const quarn_io::Path& base,
    const quarn_core::Schema& schema, quarn_sql::BatchStream batches, WriteSettings settings,
    quarn_encoding::QuarnFileVersion version);

// The two halves of a write whose schema has columns of the blob storage class.
struct BlobSplit {
  // Every source batch reduced to the columns of `data_schema` (those not stored as blobs).
  quarn_sql::BatchStream data;
  // Every source batch reduced to the columns of `blob_schema`.
  quarn_sql::BatchStream blobs;
  quarn_core::Schema data_schema;
  quarn_core::Schema blob_schema;
};

// Both halves read one source: an error of the source reaches both; a batch that cannot be
// reduced to a half's columns ends that half with the error. The half that runs ahead
// waits once one batch waits for the other; a dropped half leaves the other reading alone.
// A column of `schema` that the stream lacks is `Schema` "Field <name> not found", before
// anything is read.
Result<BlobSplit> split_blob_stream(WriteStream stream, const quarn_core::Schema& schema);

struct NewFragments {
  std::vector<quarn_table::Fragment> fragments;
  // The fragments of the `_blobs` sibling and the schema of the blob columns; only when the
  // data has columns of the blob storage class.
  std::optional<std::pair<std::vector<quarn_table::Fragment>, quarn_core::Schema>> blobs;
};

// `dataset` is the table written to, or null for a table that does not exist yet.
// Appending data whose schema does not fit the table is `SchemaMismatch`; a stream column
// the schema lacks is `Schema` "Field <name> not found"; blob columns without
// `move_stable_row_ids` are `InvalidInput` "The blob storage class requires move stable row
// ids", before anything is written.
Result<NewFragments> write_new_fragments(const Dataset* dataset,
                                         const quarn_io::ObjectStorePtr& store,
                                         const quarn_io::Path& base,
                                         const quarn_core::Schema& schema, WriteStream stream,
                                         WriteSettings settings);

}  // namespace quarn
