/*
 * Runs a filtered query on the image table and gathers the named text columns into one list per
 * name. Batches arrive one at a time and are appended in order, so equal positions in the lists
 * belong to the same row. An error in a later batch discards the rows gathered so far.
 */
#include "src/table_reads.h"

#include "platform/columnar/array.h"
#include "platform/columnar/record_batch.h"
#include "quarndb/query_builder.h"
#include "src/result_decoding.h"

namespace zelvo_client {

Result<std::vector<std::vector<std::string>>> read_texts(const ImageDb& db, std::string filter,
                                                         const std::vector<std::string>& names) {
  auto query = quarndb::new_query_builder(db.table);
  query.selection(quarndb::ColumnSelection::columns(names)).filter(std::move(filter));
  quarndb::QueryExecOptions options;
  options.max_rows_per_batch = 1024;
  QUARN_ASSIGN_OR_RETURN(quarndb::QueryResultStream stream, quarndb::query_execute(query, options));
  // Sized up front, so a query without matches still gives one empty list per name.
  std::vector<std::vector<std::string>> out(names.size());
  // An empty item ends the stream; otherwise it holds a batch or an error.
  while (auto item = stream.next()) {
    if (!*item) return std::unexpected(AppError(std::move(item->error())));
    const columnar::RecordBatch& batch = ***item;
    // Every column is checked before any row is taken.
    std::vector<const columnar::ArrayData*> columns;
    for (const std::string& name : names) {
      QUARN_ASSIGN_OR_RETURN(columns.emplace_back(),
                             batch_column(batch, name, columnar::TypeId::Utf8));
    }
    for (size_t c = 0; c < columns.size(); ++c) {
      const columnar::StringArray texts(*columns[c]);
      // Copies the text into a string of its own, since the batch is gone after this pass.
      for (int64_t row = 0; row < batch.num_rows(); ++row) out[c].emplace_back(texts.value(row));
    }
  }
  return out;
}

}  // namespace zelvo_client
