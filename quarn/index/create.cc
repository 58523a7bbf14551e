/*
 * Makes an index by checking the request, building the files and committing a record that points
 * to them. `create_index` runs `check_name`, then `build`, which picks the scalar, full-text or
 * vector builder and hands back the details for the record. One uuid ties the two halves together:
 * its text goes to the builder and its bytes into the record. The caller's `dataset` is only read
 * until `commit_index_transaction`, so an error before that point leaves the handle unchanged.
 */
#include "quarn/index/create.h"

#include <fmt/format.h>

#include "platform/base/uuid.h"
#include "quarn-index/scalar/inverted/builder.h"
#include "quarn/commit.h"
#include "quarn/dataset/indices.h"
#include "quarn/index/load.h"
#include "quarn/index/metadata.h"
#include "quarn/index/scalar_build.h"
#include "quarn/index/store.h"
#include "quarn/index/training_source.h"
#include "quarn/index/vector/build.h"
#include "quarn/manifest_builder.h"

namespace quarn {

using quarn_core::QuarnError;
using quarn_index::EngineIndexType;

namespace {

constexpr uint32_t kIndexCommitRetries = 20;

// The bare `std::unexpected` converts to a `Result` of any value type, so functions with different
// results can all return it directly.
std::unexpected<QuarnError> index_error(std::string message) {
  return std::unexpected(QuarnError::index(std::move(message)));
}

// The name check: an index of `name` on exactly `field` may only be replaced; one on other
// fields never.
Result<void> check_name(const Dataset& dataset, const std::string& name, int32_t field,
                        bool replace) {
  QUARN_ASSIGN_OR_RETURN(IndexListPtr indices, load_indices(dataset));
  for (const IndexMetadata& existing : *indices) {
    if (existing.name != name) continue;
    // The whole field list is compared, so with `field` 2 an existing index on {2, 3} counts as
    // different. This comes before the look at `replace`, which therefore cannot take a name away
    // from other fields.
    if (existing.fields != std::vector<int32_t>{field}) {
      return index_error(fmt::format(
          "Index name '{} already exists with different fields, please specify a different name",
          name));
    }
    if (!replace) {
      return index_error(fmt::format(
          "Index name '{} already exists, please specify a different name or use replace=True",
          name));
    }
    return {};
  }
  return {};
}

std::unexpected<QuarnError> not_supported(EngineIndexType type, std::string_view family) {
  return index_error(fmt::format("Index type {} with name {} is not supported",
                                 quarn_index::to_string(type), family));
}

// The family name of `params` picks the route: the engine's own family goes to
// `build_vector_index`, any other is looked up among the extensions of the session. An extension
// is given the uuid but not the index name.
Result<IndexMetadata::Details> build_vector(const DatasetPtr& dataset, const std::string& column,
                                            const std::string& name, const std::string& uuid,
                                            const IndexParams& params) {
  const std::string family = params.index_name();
  if (family == kVectorIndexName) {
    const auto* vector = params.as_any().as<VectorIndexParams>();
    if (!vector) return index_error("Vector index type must take a VectorIndexParams");
    QUARN_TRY(build_vector_index(dataset, column, name, uuid, *vector));
  } else {
    IndexExtensionPtr extension =
        dataset->session->index_extension(EngineIndexType::Vector, family);
    if (!extension) return not_supported(EngineIndexType::Vector, family);
    // The lookup returns the general extension type, and an extension registered under a vector
    // key need not build vector indices. Hence the checked cast, with an internal error rather
    // than a complaint about the request.
    const auto* vector = dynamic_cast<const VectorIndexExtension*>(extension.get());
    if (!vector) {
      return std::unexpected(QuarnError::internal("unable to cast index extension to vector"));
    }
    QUARN_TRY(vector->create_index(dataset, column, uuid, params));
  }
  // Both routes return the same type URL with an empty value, so the details do not tell an engine
  // index from one built by an extension.
  return IndexMetadata::Details{std::string(kVectorIndexDetailsUrl), ""};
}

// The record type is checked before the store is opened, so a wrong `params` fails without
// touching storage. The training entry then reads the column through `source` and writes into the
// store of `uuid`.
Result<IndexMetadata::Details> build_full_text(const DatasetPtr& dataset, const std::string& column,
                                               const std::string& uuid, const IndexParams& params) {
  const auto* inverted = params.as_any().as<InvertedIndexParams>();
  if (!inverted) return index_error("Inverted index type must take a InvertedIndexParams");
  QUARN_ASSIGN_OR_RETURN(IndexStorePtr store, index_store_for(*dataset, uuid));
  DatasetTrainingSource source(column, dataset);
  QUARN_TRY(quarn_index::full_text_train_entry(source, *store, inverted->options()));
  return IndexMetadata::Details{std::string(kInvertedIndexDetailsUrl), ""};
}

// The order of the branches matters. `Inverted` with a scalar-family record is caught by the
// second one and goes to `build_scalar_index`; with an `InvertedIndexParams`, whose family
// differs, it falls through to `build_full_text`.
Result<IndexMetadata::Details> build(const DatasetPtr& dataset, const std::string& column,
                                     const std::string& name, const std::string& uuid,
                                     EngineIndexType type, const IndexParams& params) {
  const bool scalar_family = params.index_name() == kScalarIndexName;
  // `Scalar` is the one code whose kind comes from the record, so the record must really be a
  // `ScalarIndexParams`. Matching the family name alone is not enough.
  if (scalar_family && type == EngineIndexType::Scalar) {
    const auto* scalar = params.as_any().as<ScalarIndexParams>();
    if (!scalar) return index_error("Scalar index type must take a ScalarIndexParams");
    return build_scalar_index(dataset, column, uuid, scalar->kind());
  }
  if (scalar_family && quarn_index::is_scalar_index_type(type)) {
    // The code alone decides the kind; the record is not consulted further.
    return build_scalar_index(dataset, column, uuid, scalar_kind_of_index_type(type));
  }
  if (type == EngineIndexType::Inverted) return build_full_text(dataset, column, uuid, params);
  if (type == EngineIndexType::Vector) return build_vector(dataset, column, name, uuid, params);
  // Reached by pairings such as `IvfPq` with a vector record, or `Scalar` with a record outside
  // the scalar family.
  return not_supported(type, params.index_name());
}

// Lists every fragment of the manifest as covered, so it must be given the manifest of the version
// that the build read.
std::string fragment_ids_bitmap(const quarn_table::Manifest& manifest) {
  quarn_core::Bitmap32 ids;
  for (const quarn_table::Fragment& fragment : *manifest.fragments) ids.add(uint32_t(fragment.id));
  return serialize_fragment_bitmap(ids);
}

}  // namespace

std::optional<ScalarIndexKind> scalar_kind_of_index_type(EngineIndexType type) {
  // Indexed by the code: the n-gram and inverted codes are crossed relative to the kinds.
  static constexpr ScalarIndexKind kKinds[] = {
      ScalarIndexKind::BTree,     ScalarIndexKind::BTree,    ScalarIndexKind::Bitmap,
      ScalarIndexKind::LabelList, ScalarIndexKind::Inverted, ScalarIndexKind::NGram,
  };
  const auto code = static_cast<size_t>(type);
  // The table has six entries for codes 0 to 5. Code 5 gives `NGram`, while `Vector`, code 100, is
  // past the end and gives none. A new scalar code needs its entry at the matching position.
  if (code >= std::size(kKinds)) return std::nullopt;
  return kKinds[code];
}

Result<void> commit_index_transaction(Dataset& dataset, const Transaction& transaction) {
  return commit_and_checkout(dataset, transaction, kIndexCommitRetries, index_fragments_opener());
}

Result<void> create_index(Dataset& dataset, std::span<const std::string> columns,
                          EngineIndexType type, std::optional<std::string> name,
                          const IndexParams& params, bool replace) {
  if (columns.size() != 1)
    return index_error("Only support building index on 1 column at the moment");
  const std::string& column = columns[0];
  // The field is used again for the record after the build. That works because `dataset`, whose
  // schema was searched, is not moved to another version before the commit.
  const quarn_core::Field* field = quarn_core::field_by_path(dataset.manifest->schema, column);
  if (!field) return index_error(fmt::format("CreateIndex: column '{}' does not exist", column));
  // A given name is used as it stands, even an empty one; only a missing name becomes, for
  // example, "id_idx" for column "id".
  const std::string index_name = name ? *name : column + "_idx";
  QUARN_TRY(check_name(dataset, index_name, field->id, replace));

  // Drawn after the checks, and fresh for each build, so a replacement writes beside the files of
  // the older index instead of over them.
  const base::Uuid uuid = base::Uuid::new_v4();
  const std::string uuid_text = uuid.to_string();
  // The build reads the version it started from, whatever happens to the handle.
  auto snapshot = std::make_shared<const Dataset>(dataset);
  QUARN_ASSIGN_OR_RETURN(IndexMetadata::Details details,
                         build(snapshot, column, index_name, uuid_text, type, params));

  IndexMetadata record;
  record.uuid = uuid.bytes();
  record.name = index_name;
  record.fields = {field->id};
  // The version that was read, not the one the commit makes: an index built from version 2 and
  // committed as version 3 records 2. The fragment bitmap below comes from the same manifest, so
  // fragments added later are not claimed as covered.
  record.dataset_version = dataset.version();
  record.fragment_bitmap = fragment_ids_bitmap(*dataset.manifest);
  record.index_details = std::move(details);

  // `replace` has already done its work in `check_name`. The transaction does not mention the
  // older index; the commit lets it go because the new record has the same name.
  return commit_index_transaction(
      dataset, new_transaction(dataset.version(), CreateIndex{{std::move(record)}, {}}));
}

}  // namespace quarn
