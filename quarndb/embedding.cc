/*
 * Adds computed embedding columns to a stream of record batches. wrap_with_embeddings works out
 * the extended schema first, then hands the source and the pairs to a reader that keeps that
 * schema and computes the columns batch by batch as it is pulled. Schema and batches are built by
 * separate functions that walk the pairs in the same order, which is what keeps the column
 * positions of the two in step.
 */
#include "quarndb/embedding.h"

#include <fmt/format.h>

namespace quarndb {

namespace {

// Owns the source and the pairs for its whole life. The schema is fixed at construction, so
// schema() can be answered before any batch has been pulled.
class EmbeddedReader final : public quarn_sql::SyncBatchReader {
 public:
  EmbeddedReader(std::unique_ptr<quarn_sql::SyncBatchReader> source, EmbeddingPairs pairs,
                 columnar::SchemaRef schema)
      : source_(std::move(source)), pairs_(std::move(pairs)), schema_(std::move(schema)) {}

  columnar::SchemaRef schema() const override { return schema_; }
  quarn_core::Result<columnar::RecordBatchRef> next() override {
    return embedded_batch_next(*source_, pairs_);
  }

 private:
  std::unique_ptr<quarn_sql::SyncBatchReader> source_;
  EmbeddingPairs pairs_;
  columnar::SchemaRef schema_;
};

}  // namespace

Result<columnar::SchemaRef> embedded_reader_schema(const columnar::Schema& source,
                                                   const EmbeddingPairs& pairs) {
  columnar::Fields fields = source.fields();
  // One entry per source field, so that definitions and fields stay aligned by position; the loop
  // below appends to both together. Two source fields and one pair give Physical, Physical,
  // embedding.
  std::vector<ColumnDefinition> definitions(fields.size(),
                                            ColumnDefinition{ColumnDefinition::Physical{}});
  for (const auto& [definition, function] : pairs) {
    const std::string dest = definition.dest_name();
    // Looked up in the source schema, not in the growing field list, so a pair cannot name a
    // column that only another pair produces.
    std::optional<int> at = source.index_of(definition.source_column);
    if (!at) {
      return std::unexpected(DatabaseError::schema(fmt::format(
          "the embedding column {} is computed from the column {}, which the data does not have",
          dest, definition.source_column)));
    }
    Result<columnar::DataType> type = function->dest_type();
    if (!type) {
      return std::unexpected(DatabaseError::schema(fmt::format(
          "the embedding column {} has no destination type: {}", dest, type.error().to_string())));
    }
    fields.push_back(columnar::Field::make(dest, std::move(*type), source.field(*at)->nullable()));
    definitions.push_back(ColumnDefinition{definition});
  }
  columnar::Metadata metadata = source.metadata();
  // Works on a copy of the metadata: assignment overwrites an older value under this key and
  // leaves the other entries as they were.
  metadata[std::string(kColumnDefinitionsKey)] = column_definitions_to_json(definitions);
  return columnar::Schema::make(std::move(fields), std::move(metadata));
}

quarn_core::Result<columnar::RecordBatchRef> embedded_batch_next(quarn_sql::SyncBatchReader& source,
                                                                 const EmbeddingPairs& pairs) {
  QUARN_ASSIGN_OR_RETURN(columnar::RecordBatchRef batch, source.next());
  // A null batch marks the end, and it has to be passed on before the schema is read through it.
  if (!batch) return batch;
  for (const auto& [definition, function] : pairs) {
    std::optional<int> at = batch->schema()->index_of(definition.source_column);
    if (!at) {
      return std::unexpected(quarn_core::QuarnError::schema(
          fmt::format("the embedding source column {} is missing from a batch of the data",
                      definition.source_column)));
    }
    // Runs on the whole column at once. Returning on failure drops the batch built so far,
    // including columns that earlier pairs had added.
    Result<columnar::ArrayRef> computed = function->compute_source_embeddings(batch->column(*at));
    if (!computed) {
      return std::unexpected(quarn_core::arrow_error_to_quarn_error(
          columnar::Error(columnar::ErrorKind::Compute,
                          "Error computing embedding: " + computed.error().to_string())));
    }
    const columnar::ArrayRef& array = *computed;
    // Type and nullability come from the array actually returned, so they are decided anew for
    // each batch, not copied from the reader's schema.
    auto field = columnar::Field::make(definition.dest_name(), array->type(),
                                       array->data().nulls.has_value());
    auto extended = batch->add_column(std::move(field), array);
    if (!extended) return std::unexpected(quarn_core::arrow_error_to_quarn_error(extended.error()));
    // The extended batch replaces the old one, so the next pair appends after this column.
    batch = std::move(*extended);
  }
  return batch;
}

Result<std::unique_ptr<quarn_sql::SyncBatchReader>> wrap_with_embeddings(
    std::unique_ptr<quarn_sql::SyncBatchReader> source, EmbeddingPairs pairs) {
  if (pairs.empty()) return source;
  // Must come before the moves below, since it still reads both the source and the pairs; on
  // failure the source is released unread.
  QUARN_ASSIGN_OR_RETURN(columnar::SchemaRef schema,
                         embedded_reader_schema(*source->schema(), pairs));
  std::unique_ptr<quarn_sql::SyncBatchReader> wrapped =
      std::make_unique<EmbeddedReader>(std::move(source), std::move(pairs), std::move(schema));
  return wrapped;
}

}  // namespace quarndb
