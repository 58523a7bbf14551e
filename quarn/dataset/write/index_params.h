#pragma once

// The parameter records that the database layer hands to the engine's index creation,
// behind the `IndexParams` interface, beside the index-type code it asks for. The engine
// checks the record's exact type through `as_any` (a scalar code needs a
// `ScalarIndexParams`, the inverted code an `InvertedIndexParams`).
//
// Records are immutable values; any number of threads may read one at once.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "quarn-index/index.h"
#include "quarn-index/scalar/inverted/builder.h"
#include "quarn-index/vector/build_params.h"
#include "quarn-linalg/distance_type.h"
#include "quarn/index/metadata.h"
#include "quarn/index/vector/ivf/train.h"

namespace quarn {

class IndexParams {
 public:
  virtual ~IndexParams() = default;
  // The record with its exact type, valid as long as the record.
  virtual quarn_index::AnyRef as_any() const = 0;
  // The engine's index-type code the record builds.
  virtual quarn_index::EngineIndexType index_type() const = 0;
  virtual std::string index_name() const = 0;
};

inline constexpr std::string_view kScalarIndexName = "__quarn_scalar_index";

class ScalarIndexParams final : public IndexParams {
 public:
  // No kind asks for the default, a B-tree; it is the one kind a record may leave out.
  ScalarIndexParams() = default;
  explicit ScalarIndexParams(std::optional<ScalarIndexKind> kind) : kind_(kind) {}

  std::optional<ScalarIndexKind> kind() const { return kind_; }

  quarn_index::AnyRef as_any() const override { return quarn_index::AnyRef::of(*this); }
  // BTree 1, Bitmap 2, LabelList 3, NGram 5, Inverted 4, none 1: the n-gram and inverted
  // codes are crossed relative to the kinds.
  quarn_index::EngineIndexType index_type() const override;
  // "__quarn_scalar_index", whatever the kind.
  std::string index_name() const override { return std::string(kScalarIndexName); }

 private:
  std::optional<ScalarIndexKind> kind_;
};

// A full-text index: the tokenizer and position options of the inverted-index build,
// carried whole.
class InvertedIndexParams final : public IndexParams {
 public:
  InvertedIndexParams() = default;
  explicit InvertedIndexParams(quarn_index::InvertedIndexParams options)
      : options_(std::move(options)) {}

  const quarn_index::InvertedIndexParams& options() const { return options_; }

  quarn_index::AnyRef as_any() const override { return quarn_index::AnyRef::of(*this); }
  // Inverted (4).
  quarn_index::EngineIndexType index_type() const override {
    return quarn_index::EngineIndexType::Inverted;
  }
  // "INVERTED".
  std::string index_name() const override { return "INVERTED"; }

 private:
  quarn_index::InvertedIndexParams options_;
};

inline constexpr std::string_view kVectorIndexName = "__quarn_vector_index";

// Which layout a vector index is written in: the legacy single file (IVF_PQ only) or the
// layout of the IVF index builder.
enum class IndexFormatVersion : uint8_t { Legacy = 0, V3 = 1 };

// One stage of a vector index build (see quarn-index/vector/build_params.h).
using BuildStage = quarn_index::BuildStage;

// "[Ivf(IvfBuildParams { num_partitions: 16, … }), PQ(PQBuildParams { … })]": each stage as
// its variant name around its record, fields in declared order.
std::string build_stages_debug(const std::vector<BuildStage>& stages);

// A vector index: the build pipeline, coarse stage first, the distance and the layout.
class VectorIndexParams final : public IndexParams {
 public:
  VectorIndexParams() = default;
  VectorIndexParams(quarn_linalg::DistanceType metric_type, IndexFormatVersion version)
      : metric_type_(metric_type), version_(version) {}
  VectorIndexParams(std::vector<BuildStage> stages, quarn_linalg::DistanceType metric_type,
                    IndexFormatVersion version)
      : stages_(std::move(stages)), metric_type_(metric_type), version_(version) {}

  const std::vector<BuildStage>& stages() const { return stages_; }
  quarn_linalg::DistanceType metric_type() const { return metric_type_; }
  IndexFormatVersion version() const { return version_; }

  quarn_index::AnyRef as_any() const override { return quarn_index::AnyRef::of(*this); }
  // Vector (100).
  quarn_index::EngineIndexType index_type() const override {
    return quarn_index::EngineIndexType::Vector;
  }
  // "__quarn_vector_index".
  std::string index_name() const override { return std::string(kVectorIndexName); }

 private:
  std::vector<BuildStage> stages_;
  quarn_linalg::DistanceType metric_type_ = quarn_linalg::DistanceType::L2;
  IndexFormatVersion version_ = IndexFormatVersion::Legacy;
};

}  // namespace quarn
