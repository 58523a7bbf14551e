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

#include "quarn-index/index.h"
#include "quarn-index/scalar/inverted/builder.h"
#include "quarn/index/metadata.h"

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

}  // namespace quarn
