/*
 * Both writers run the same loop for a fragment: open an updater, take a batch from it, give back
 * a batch of new values, and finish to get the fragment with its new file. They differ in where
 * the values come from. write_new_columns asks the checkpoint first, for the whole fragment and
 * then for each batch, and calls the mapper only for what is not stored. check_stream_row_count
 * shares one StreamCutter among all fragments, so what is left of a stream batch at the end of one
 * fragment starts the next.
 */
#include "quarn/dataset/schema_evolution/new_columns.h"

#include <utility>

#include "platform/columnar/compute/selection.h"

namespace quarn {

namespace {

using columnar::RecordBatchRef;
using quarn_core::QuarnError;
using quarn_table::Fragment;

constexpr std::string_view kStreamTooShort =
    "Stream ended before producing values for all rows in dataset";
constexpr std::string_view kStreamTooLong = "Stream produced more values than expected for dataset";

QuarnError arrow_error(const columnar::Error& error) {
  return QuarnError::arrow(error.to_string());
}

Result<Fragment> write_fragment(const DatasetFragment& fragment,
                                const std::optional<std::vector<std::string>>& read_columns,
                                const BatchMapper& mapper, MapperCheckpoint* checkpoint,
                                const std::optional<UpdaterSchemas>& schemas,
                                std::optional<uint32_t> batch_size) {
  const auto fragment_id = uint32_t(fragment.id());
  QUARN_ASSIGN_OR_RETURN(FragmentUpdater updater,
                         open_fragment_updater(fragment, read_columns, schemas, batch_size));
  // The key holds only the fragment id and the batch's position, so stored batches fit a repeated
  // run only if the updater cuts the fragment the same way, for example with the same batch_size.
  for (uint64_t index = 0;; ++index) {
    QUARN_ASSIGN_OR_RETURN(std::optional<RecordBatchRef> batch, fragment_updater_next(updater));
    if (!batch) break;
    const BatchKey key{fragment_id, index};
    std::optional<RecordBatchRef> output;
    if (checkpoint) {
      QUARN_ASSIGN_OR_RETURN(output, checkpoint->cached_batch(key));
    }
    if (!output) {
      QUARN_ASSIGN_OR_RETURN(RecordBatchRef mapped, mapper(*batch));
      // Stored before it is applied, so a failed write does not lose the mapper's work; an error
      // from the store ends the run before the batch reaches the updater.
      if (checkpoint) QUARN_TRY(checkpoint->store_batch(key, mapped));
      output = std::move(mapped);
    }
    QUARN_TRY(fragment_updater_apply(updater, std::move(*output)));
  }
  return fragment_updater_finish(updater);
}

// Hands out the stream's rows in pieces of the sizes asked for; a piece that crosses
// stream batches is concatenated, any other is a slice.
class StreamCutter {
 public:
  explicit StreamCutter(quarn_sql::SqlSchemaStream stream) : stream_(std::move(stream)) {}

  // need must be above zero, since with zero no piece is gathered and front() has nothing to
  // return. With stream batches of 5 and 2 rows, take(4) returns a slice of 4 and keeps 1; take(3)
  // then joins that 1 with the next 2.
  Result<RecordBatchRef> take(int64_t need) {
    std::vector<RecordBatchRef> pieces;
    while (need > 0) {
      RecordBatchRef current;
      if (leftover_) {
        current = std::move(*leftover_);
        // A moved-from optional still counts as set, so it is cleared by hand; else the next turn
        // would take the emptied reference again.
        leftover_.reset();
      } else {
        auto item = stream_.batches.next();
        if (!item) return std::unexpected(quarn_core::invalid_input_error(kStreamTooShort));
        if (!item->has_value()) {
          return std::unexpected(quarn_core::sql_error_to_quarn_error(std::move(item->error())));
        }
        current = std::move(**item);
      }
      const int64_t rows = current->num_rows();
      if (rows > need) {
        auto head = current->slice(0, need);
        auto rest = current->slice(need, rows - need);
        if (!head) return std::unexpected(arrow_error(head.error()));
        if (!rest) return std::unexpected(arrow_error(rest.error()));
        pieces.push_back(std::move(*head));
        leftover_ = std::move(*rest);
        need = 0;
      } else {
        // A batch of exactly need rows goes through whole and leaves nothing over. An empty batch
        // lowers need by 0 and the loop reads on, though it still counts as a piece and so leads
        // to a join.
        need -= rows;
        pieces.push_back(std::move(current));
      }
    }
    if (pieces.size() == 1) return pieces.front();
    auto joined = columnar::compute::concat_batches(pieces.front()->schema(), pieces);
    if (!joined) return std::unexpected(arrow_error(joined.error()));
    return std::move(*joined);
  }

  // Success only when every row was used and the stream has nothing more at all.
  Result<void> finish() {
    if (leftover_ && (*leftover_)->num_rows() > 0) {
      return std::unexpected(quarn_core::invalid_input_error(kStreamTooLong));
    }
    // This takes an item from the stream, so finish may run only after the last take.
    if (stream_.batches.next()) {
      return std::unexpected(quarn_core::invalid_input_error(kStreamTooLong));
    }
    return {};
  }

 private:
  quarn_sql::SqlSchemaStream stream_;
  std::optional<RecordBatchRef> leftover_;
};

}  // namespace

Result<std::vector<Fragment>> write_new_columns(
    const std::vector<DatasetFragment>& fragments,
    std::optional<std::vector<std::string>> read_columns, const BatchMapper& mapper,
    const MapperCheckpointPtr& checkpoint, std::optional<UpdaterSchemas> schemas,
    std::optional<uint32_t> batch_size) {
  std::vector<Fragment> result;
  result.reserve(fragments.size());
  for (const DatasetFragment& fragment : fragments) {
    if (checkpoint) {
      QUARN_ASSIGN_OR_RETURN(std::optional<Fragment> stored,
                             checkpoint->cached_fragment(uint32_t(fragment.id())));
      if (stored) {
        result.push_back(std::move(*stored));
        continue;
      }
    }
    QUARN_ASSIGN_OR_RETURN(Fragment written, write_fragment(fragment, read_columns, mapper,
                                                            checkpoint.get(), schemas, batch_size));
    // Stored only once its file is finished, so a run that fails inside a fragment leaves that
    // fragment's batches in the checkpoint but not the fragment.
    if (checkpoint) QUARN_TRY(checkpoint->store_fragment(written));
    result.push_back(std::move(written));
  }
  return result;
}

Result<std::vector<Fragment>> check_stream_row_count(const std::vector<DatasetFragment>& fragments,
                                                     quarn_sql::SqlSchemaStream stream) {
  std::vector<Fragment> result;
  result.reserve(fragments.size());
  StreamCutter cutter(std::move(stream));
  for (const DatasetFragment& fragment : fragments) {
    // No table column to read: the updater hands out row addresses, which only say how
    // many values each batch needs.
    QUARN_ASSIGN_OR_RETURN(
        FragmentUpdater updater,
        open_fragment_updater(fragment, std::vector<std::string>{}, std::nullopt, std::nullopt));
    while (true) {
      QUARN_ASSIGN_OR_RETURN(std::optional<RecordBatchRef> batch, fragment_updater_next(updater));
      if (!batch) break;
      // A batch of no rows needs no values; the restorer places any deleted offsets it
      // covered in the next batch.
      if ((*batch)->num_rows() == 0) continue;
      QUARN_ASSIGN_OR_RETURN(RecordBatchRef values, cutter.take((*batch)->num_rows()));
      QUARN_TRY(fragment_updater_apply(updater, std::move(values)));
    }
    QUARN_ASSIGN_OR_RETURN(Fragment written, fragment_updater_finish(updater));
    result.push_back(std::move(written));
  }
  // A surplus can be seen only after the last fragment, when the new files are already written;
  // the error then drops result and no fragment list is handed back.
  QUARN_TRY(cutter.finish());
  return result;
}

}  // namespace quarn
