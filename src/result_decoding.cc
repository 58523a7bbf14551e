/*
 * Turns a columnar record batch into result records. `batch_to_results` finds and type-checks its
 * columns first, using `batch_column` for those that must exist, and only then walks the rows. A
 * bad column therefore returns an error before a single record is built.
 */
#include "src/result_decoding.h"

#include <array>
#include <optional>

#include "platform/columnar/array.h"

namespace zelvo_client {

using columnar::TypeId;

// The pointer handed back owns nothing, so `batch` has to outlive its use.
Result<const columnar::ArrayData*> batch_column(const columnar::RecordBatch& batch,
                                                std::string_view name, TypeId type) {
  std::optional<int> index = batch.schema()->index_of(name);
  if (!index) return std::unexpected(AppError::internal("Missing column: " + std::string(name)));
  const columnar::ArrayData& data = batch.column(*index)->data();
  if (data.type.id() != type) {
    return std::unexpected(AppError::internal("Invalid type for column: " + std::string(name)));
  }
  return &data;
}

Result<std::vector<ZelvoResult>> batch_to_results(const columnar::RecordBatch& batch) {
  // The order is tied to `texts[0]` to `texts[4]` in the row loop: a name moved here must move
  // there too.
  static constexpr std::array<std::string_view, 5> kTexts = {"id", "name", "path", "root",
                                                             "thumbnail"};
  std::array<std::optional<columnar::StringArray>, kTexts.size()> texts;
  for (size_t c = 0; c < kTexts.size(); ++c) {
    QUARN_ASSIGN_OR_RETURN(const columnar::ArrayData* data,
                           batch_column(batch, kTexts[c], TypeId::Utf8));
    texts[c].emplace(*data);
  }
  QUARN_ASSIGN_OR_RETURN(const columnar::ArrayData* idxed_data,
                         batch_column(batch, "idxed", TypeId::Boolean));
  QUARN_ASSIGN_OR_RETURN(const columnar::ArrayData* desc_data,
                         batch_column(batch, "desc", TypeId::Utf8));
  const columnar::BooleanArray idxed(*idxed_data);
  const columnar::StringArray desc(*desc_data);

  // Stays empty when neither column exists, which is no error; each record's `score` is then left
  // unset.
  std::optional<columnar::Float32Array> score;
  std::optional<int> score_index = batch.schema()->index_of("_distance");
  if (!score_index) score_index = batch.schema()->index_of("score");
  if (score_index) {
    const columnar::ArrayData& data = batch.column(*score_index)->data();
    if (data.type.id() != TypeId::Float32) {
      // Says "score" even when the column found was `_distance`.
      return std::unexpected(AppError::internal("Invalid type for column: score"));
    }
    score.emplace(data);
  }

  std::vector<ZelvoResult> results;
  results.reserve(static_cast<size_t>(batch.num_rows()));
  for (int64_t i = 0; i < batch.num_rows(); ++i) {
    ZelvoResult& r = results.emplace_back();
    r.id = texts[0]->value(i);
    r.name = texts[1]->value(i);
    r.path = texts[2]->value(i);
    r.root = texts[3]->value(i);
    r.thumbnail = texts[4]->value(i);
    r.idxed = idxed.value(i);
    // A null leaves `desc` unset, which keeps it distinct from an empty text.
    if (!desc.is_null(i)) r.desc = std::string(desc.value(i));
    if (score) r.score = score->value(i);
  }
  return results;
}

}  // namespace zelvo_client
