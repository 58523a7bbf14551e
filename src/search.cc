/*
 * Reads the image table for the page, by nearness to a text or in full. `search` turns the keyword
 * into a vector through the service and queries with it; `show_all` runs a plain query. Both hand
 * the opened stream to `collect`, which gathers it into one list.
 */
#include "src/search.h"

#include "quarndb/query_builder.h"
#include "src/result_decoding.h"

namespace zelvo_client {

namespace {

// Takes the result of opening unchecked, so callers need no test of their own. A failure part way
// discards the records gathered so far.
Result<std::vector<ZelvoResult>> collect(Result<quarndb::QueryResultStream> opened) {
  if (!opened) return std::unexpected(AppError(std::move(opened.error())));
  std::vector<ZelvoResult> out;
  while (auto item = opened->next()) {
    if (!*item) return std::unexpected(AppError(std::move(item->error())));
    // The three stars unwrap the optional, the result and the pointer to the batch.
    auto records = batch_to_results(***item);
    if (!records) return std::unexpected(records.error());
    for (auto& record : *records) out.push_back(std::move(record));
  }
  return out;
}

quarndb::QueryExecOptions batches_of_1024() {
  quarndb::QueryExecOptions options;
  options.max_rows_per_batch = 1024;
  return options;
}

}  // namespace

Result<std::vector<ZelvoResult>> search(const SearchModel& model,
                                        const std::shared_ptr<AppState>& state) {
  ServerSlot::Reader server = state->server.read();
  if (!server.client) return std::unexpected(AppError::auth("server not ready"));
  auto embedding = text_vectorize(*server.client, model.keyword);
  if (!embedding) return std::unexpected(embedding.error());
  auto query = quarndb::vector_search(quarndb::new_query_builder(state->db->table), *embedding);
  query.limit(model.top);
  return collect(quarndb::vector_query_execute(query, batches_of_1024()));
}

Result<std::vector<ZelvoResult>> show_all(const std::shared_ptr<AppState>& state) {
  return collect(
      quarndb::query_execute(quarndb::new_query_builder(state->db->table), batches_of_1024()));
}

}  // namespace zelvo_client
