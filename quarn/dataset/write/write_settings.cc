/*
 * Builds table openers with the default cache sizes, layers a caller's open parameters over an
 * existing one, and picks how many rows a fragment read takes per batch.
 */
#include "quarn/dataset/write/write_settings.h"

#include "quarn/dataset/fragment_reader.h"
#include "quarn/dataset/scanner.h"

namespace quarn {

DatasetBuilder dataset_builder_from_uri(std::string table_uri) {
  return DatasetBuilder::from_uri(std::move(table_uri))
      .with_index_cache_capacity(kDefaultIndexCacheCapacity)
      .with_metadata_cache_capacity(kDefaultMetadataCacheCapacity);
}

DatasetBuilder merge_write_open_params(const DatasetBuilder& builder, const OpenParams& params) {
  DatasetBuilder merged = builder;
  merged.with_open_params(params);
  return merged;
}

Result<uint64_t> fragment_read_batch_size(const FragmentReader& reader) {
  if (!reader.readers().empty() && reader.readers()[0]->is_legacy()) {
    const auto& legacy = reader.readers()[0]->legacy_reader_opt();
    // Both counts are tested so that a legacy file with no batches, or an empty first one, falls
    // through to the setting instead of giving 0 rows per batch.
    if (legacy && legacy->num_batches() > 0 && legacy->num_rows_in_batch(0) > 0)
      return uint64_t(legacy->num_rows_in_batch(0));
  }
  QUARN_ASSIGN_OR_RETURN(std::optional<uint64_t> from_env, default_batch_size_setting());
  return from_env.value_or(kDefaultFragmentReadBatchSize);
}

}  // namespace quarn
