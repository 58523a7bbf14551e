/*
 * Trains a scalar index of a chosen kind over one column and writes it to the index store for the
 * given uuid. `build_scalar_index` resolves the column, has `check_column` refuse unsuitable
 * types, and then hands the training source and the store to that kind's builder. The first
 * failure ends the build and goes back to the caller.
 */
#include "quarn/index/scalar_build.h"

#include <fmt/format.h>

#include "quarn-core/datatypes/compare.h"
#include "quarn-index/scalar/bitmap.h"
#include "quarn-index/scalar/btree.h"
#include "quarn-index/scalar/flat.h"
#include "quarn-index/scalar/inverted/builder.h"
#include "quarn-index/scalar/label_list.h"
#include "quarn-index/scalar/ngram_builder.h"
#include "quarn/index/store.h"
#include "quarn/index/training_source.h"

namespace quarn {

using quarn_core::QuarnError;

namespace {

using columnar::TypeId;

QuarnError invalid(std::string message) {
  return quarn_core::invalid_input_error_owned(std::move(message));
}

// LabelList is settled first and returns either way, so list columns for it never reach the test
// that refuses nested types for all other kinds.
Result<void> check_column(ScalarIndexKind kind, std::string_view column,
                          const columnar::DataType& type) {
  if (kind == ScalarIndexKind::LabelList) {
    if (type.id() == TypeId::List || type.id() == TypeId::LargeList) return {};
    return std::unexpected(invalid(fmt::format(
        "LabelList index can only be created on List or LargeList type columns. Column '{}' "
        "has type {}",
        column, type.to_string())));
  }
  if (quarn_core::is_nested_for_exclusion(type)) {
    return std::unexpected(invalid("A scalar index can only be created on a non-nested field."));
  }
  return {};
}

}  // namespace

Result<IndexMetadata::Details> build_scalar_index(const DatasetPtr& dataset,
                                                  std::string_view column, std::string_view uuid,
                                                  std::optional<ScalarIndexKind> requested) {
  // The build keeps a version of its own, whatever the caller's handle does meanwhile.
  DatasetTrainingSource source(std::string(column), std::make_shared<const Dataset>(*dataset));
  const quarn_core::Field* field = quarn_core::field_by_path(dataset->manifest->schema, column);
  if (!field) return std::unexpected(invalid(fmt::format("No column with name {}", column)));
  // A caller that names no kind gets a BTree.
  const ScalarIndexKind kind = requested.value_or(ScalarIndexKind::BTree);
  const columnar::DataType type = quarn_core::field_arrow_data_type(*field);
  QUARN_TRY(check_column(kind, column, type));
  QUARN_ASSIGN_OR_RETURN(IndexStorePtr store, index_store_for(*dataset, uuid));

  // There is no default case: a kind added without one here would skip training and still reach
  // the return of its details.
  switch (kind) {
    case ScalarIndexKind::BTree: {
      quarn_index::FlatIndexMetadata pages(type);
      QUARN_TRY(quarn_index::btree_train(source, pages, *store, kScalarTrainingChunkSize));
      break;
    }
    case ScalarIndexKind::Bitmap:
      QUARN_TRY(quarn_index::build_bitmap_index(source, type, *store));
      break;
    case ScalarIndexKind::LabelList:
      QUARN_TRY(quarn_index::build_label_list_index(source, type, *store));
      break;
    case ScalarIndexKind::NGram:
      // Stricter than `check_column`: any type id but `Utf8` is refused, `LargeUtf8` included.
      if (type.id() != TypeId::Utf8) {
        return std::unexpected(invalid("NGram index can only be created on Utf8 type columns"));
      }
      QUARN_TRY(quarn_index::ngram_train(source, *store));
      break;
    case ScalarIndexKind::Inverted:
      QUARN_TRY(
          quarn_index::full_text_train_entry(source, *store, quarn_index::InvertedIndexParams{}));
      break;
  }
  // Reached only after training succeeded, so details are not returned for a build that failed.
  return index_details_for(kind);
}

}  // namespace quarn
