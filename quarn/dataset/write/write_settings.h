#pragma once

// `WriteSettings`: the parameters every write of rows carries, with their defaults, and the
// progress interface a write reports its data files to; and the defaults that opening a
// table and reading a fragment start from.
//
// A `WriteSettings` is a plain value moved into the write. `FragmentWriteProgress`
// implementations are shared and must be thread-safe: the two halves of a write with blob
// columns report to the same one at once.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "quarn-core/error.h"
#include "quarn-encoding/version.h"
#include "quarn-io/object_store.h"
#include "quarn-table/commit.h"
#include "quarn-table/manifest.h"
#include "quarn/builder.h"
#include "quarn/session.h"

namespace quarn {

class FragmentReader;

enum class TableWriteMode : uint8_t { Create = 0, Append = 1, Overwrite = 2 };

// Told when each new data file begins and when a limit closes it (never for the last file
// of a write). An error ends the write with that error.
class FragmentWriteProgress {
 public:
  virtual ~FragmentWriteProgress() = default;
  virtual std::string debug() const = 0;
  virtual Result<void> begin(const quarn_table::Fragment& fragment) = 0;
  virtual Result<void> complete(const quarn_table::Fragment& fragment) = 0;
};
using FragmentWriteProgressPtr = std::shared_ptr<FragmentWriteProgress>;

// Succeeds at once; "NoopFragmentWriteProgress".
class NoopFragmentWriteProgress final : public FragmentWriteProgress {
 public:
  std::string debug() const override { return "NoopFragmentWriteProgress"; }
  Result<void> begin(const quarn_table::Fragment&) override { return {}; }
  Result<void> complete(const quarn_table::Fragment&) override { return {}; }
};

inline constexpr uint64_t kDefaultRowsPerFile = uint64_t(1) << 20;
inline constexpr uint64_t kDefaultRowsPerGroup = 1024;
inline constexpr uint64_t kDefaultBytesPerFile = uint64_t(90) << 30;

struct WriteSettings {
  // A data file closes once it holds this many rows.
  uint64_t rows_per_file_limit = kDefaultRowsPerFile;
  // The chunk size of legacy-layout files; lowered to `rows_per_file_limit` when larger.
  uint64_t rows_per_group = kDefaultRowsPerGroup;
  // A data file closes once this many bytes are written to it (tested after whole chunks).
  uint64_t bytes_per_file_limit = kDefaultBytesPerFile;
  TableWriteMode mode = TableWriteMode::Create;
  std::optional<quarn_io::ObjectStoreParams> store_options;
  FragmentWriteProgressPtr progress = std::make_shared<NoopFragmentWriteProgress>();
  // Overrides the handler chosen from the URI; null for none.
  quarn_table::CommitHandlerPtr commit_handler;
  // The format of a new or overwritten table's files; absent: the table's, or 2.0.
  std::optional<quarn_encoding::QuarnFileVersion> file_version;
  bool move_stable_row_ids = false;
  bool use_v2_manifest_paths = false;
  SessionPtr session;  // null for none
  std::shared_ptr<quarn_io::ObjectStoreRegistry> store_registry =
      std::make_shared<quarn_io::ObjectStoreRegistry>();
};

WriteSettings write_settings_default();

// Row counts are kept in 32 bits by data files: a row limit of 0 or of 2^32 or more, and a
// group size of 0, are `InvalidInput`, refused before anything is written.
Result<void> check_write_limits(const WriteSettings& settings);

// A builder of `table_uri` with the open defaults: a session made at loading time holding
// 256 entries of each index-cache kind and 256 file-metadata entries (entries, not bytes),
// the store's own parameters, and the commit handler the URI chooses.
DatasetBuilder dataset_builder_from_uri(std::string table_uri);

// A copy of `builder` taking both cache capacities (and the store registry) from `params`
// always, and the store parameters, the session and the commit handler where `params`
// gives them.
DatasetBuilder merge_write_open_params(const DatasetBuilder& builder, const OpenParams& params);

inline constexpr uint64_t kDefaultFragmentReadBatchSize = 1024;

// The rows per batch of a read of `reader`'s fragment: the length of the first stored batch
// of a legacy data file, else `QUARN_DEFAULT_BATCH_SIZE` (read at every call; a value that
// does not parse is `InvalidInput`), else 1024.
Result<uint64_t> fragment_read_batch_size(const FragmentReader& reader);

}  // namespace quarn
