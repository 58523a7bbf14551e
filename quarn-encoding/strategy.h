#pragma once

// Encoding strategies of the 2.0 layout: which column encoder each field gets, and which
// array encoder tree each page gets. Only the file writer builds them; they are immutable
// and shared by every column encoder of a file.
//
// The array strategy here covers the fixed-width types, booleans, fixed-size binary and
// fixed-size lists of those (nullable or not); other types are `NotSupported` when a page
// of them is encoded.

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "quarn-encoding/compression_strategy.h"
#include "quarn-encoding/encoder.h"
#include "quarn-encoding/version.h"

namespace quarn_encoding {

// Also the compressor choice of the 2.1 layout's pages (compression_strategy.h).
class CoreArrayEncodingStrategy final : public ArrayEncodingStrategy, public CompressionStrategy {
 public:
  explicit CoreArrayEncodingStrategy(QuarnFileVersion version) : version_(version) {}
  std::string debug() const override;
  Result<std::unique_ptr<ArrayEncoder>> pick_array_encoder(
      std::span<const columnar::ArrayRef> arrays, const quarn_core::Field& field) const override;
  Result<BlockCompressorChoice> create_block_encoder(const quarn_core::Field& field,
                                                     const DataBlock& block) const override;
  Result<std::unique_ptr<PerValueEncoder>> create_per_value_encoder(
      const quarn_core::Field& field, const DataBlock& block) const override;
  Result<std::unique_ptr<MiniBlockEncoder>> create_mini_block_encoder(
      const quarn_core::Field& field, const DataBlock& block) const override;

 private:
  QuarnFileVersion version_;
};

// Structs get a header column and a column encoder per child; every other field one
// primitive column.
class CoreFieldEncodingStrategy final : public FieldEncodingStrategy {
 public:
  CoreFieldEncodingStrategy(std::shared_ptr<const ArrayEncodingStrategy> array_encoding_strategy,
                            QuarnFileVersion version)
      : array_encoding_strategy_(std::move(array_encoding_strategy)), version_(version) {}
  std::string debug() const override;
  Result<std::unique_ptr<ColumnEncoder>> new_column_encoder(
      const FieldEncodingStrategy& root, const quarn_core::Field& field,
      ColumnIndexAllocator& column_index, const EncoderSettings& options) const override;

 private:
  std::shared_ptr<const ArrayEncodingStrategy> array_encoding_strategy_;
  QuarnFileVersion version_;
};

// The 2.1 layout: structs and lists own no column; every leaf (a primitive, a fixed-size
// list, a packed struct by "packed" = "true" in any letter case) gets a structural
// primitive encoder that reads the top-level field's metadata.
class StructuralEncodingStrategy final : public FieldEncodingStrategy {
 public:
  StructuralEncodingStrategy(std::shared_ptr<const CompressionStrategy> compression_strategy,
                             QuarnFileVersion version)
      : compression_strategy_(std::move(compression_strategy)), version_(version) {}
  std::string debug() const override;
  Result<std::unique_ptr<ColumnEncoder>> new_column_encoder(
      const FieldEncodingStrategy& root, const quarn_core::Field& field,
      ColumnIndexAllocator& column_index, const EncoderSettings& options) const override;

 private:
  Result<std::unique_ptr<ColumnEncoder>> encoder_for(
      const quarn_core::Field& field, ColumnIndexAllocator& column_index,
      const EncoderSettings& options,
      const std::shared_ptr<const std::map<std::string, std::string>>& root_metadata) const;

  std::shared_ptr<const CompressionStrategy> compression_strategy_;
  QuarnFileVersion version_;
};

// The strategy a file writer builds when its options name none; an absent version counts
// as 2.0. The legacy layout is not written through strategies: `Internal`.
Result<std::shared_ptr<const FieldEncodingStrategy>> default_encoding_strategy(
    std::optional<QuarnFileVersion> version);

}  // namespace quarn_encoding
