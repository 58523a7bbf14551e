/*
 * Turns a schema field into the tree of column encoders that will write it.
 * default_encoding_strategy maps a file version to one of two field strategies, and each walks the
 * field's children recursively, drawing column indices from one shared allocator as it goes. The
 * order of those draws fixes the column layout, so moving a draw renumbers the columns after it.
 * The core strategy gives lists and structs a column of their own, while the structural one
 * numbers only leaves. Array encoders and compressors are picked separately, from actual data.
 * Anything that cannot be written comes back as an error result.
 */
#include "quarn-encoding/strategy.h"

#include <fmt/format.h>

#include "quarn-encoding/array_strategy.h"
#include "quarn-encoding/encodings/logical/blob.h"
#include "quarn-encoding/encodings/logical/list_encoder.h"
#include "quarn-encoding/encodings/logical/primitive_encoder.h"
#include "quarn-encoding/encodings/logical/struct_encoder.h"
#include "quarn-encoding/encodings/logical/structural_encoders.h"
#include "quarn-encoding/encodings/logical/structural_primitive_encoder.h"
#include "quarn-encoding/encodings/physical/basic.h"
#include "quarn-encoding/encodings/physical/value.h"
#include "quarn-encoding/structural_decoder.h"

namespace quarn_encoding {
namespace {

using columnar::DataType;
using columnar::TypeId;

quarn_core::QuarnError not_supported(std::string message) {
  return quarn_core::QuarnError::not_supported(
      quarn_core::make_boxed_error(quarn_core::MessageError(std::move(message))));
}

// Both field strategies ask this before drawing an index. Nested fields are tested when the walk
// reaches them, so one unsupported descendant fails the whole column.
bool is_unsupported_field_type(const DataType& type) {
  switch (type.id()) {
    case TypeId::BinaryView:
    case TypeId::Utf8View:
    case TypeId::ListView:
    case TypeId::LargeListView:
    case TypeId::Union:
    case TypeId::Map:
    case TypeId::RunEndEncoded:
      return true;
    default:
      return false;
  }
}

// The types a primitive column holds: everything but lists, structs, dictionaries and the
// unsupported types (a fixed-size list counts as primitive).
bool is_primitive_field_type(const DataType& type) {
  switch (type.id()) {
    case TypeId::List:
    case TypeId::LargeList:
    case TypeId::Struct:
    case TypeId::Dictionary:
      return false;
    default:
      return !is_unsupported_field_type(type);
  }
}

// When the "packed" key is present it decides alone, and only the exact text "true" counts:
// "packed" = "false" wins even if the second key is set. Without it, the mere presence of
// "quarn-encoding:packed" is enough, whatever its value.
bool is_packed_for_v2_0(const quarn_core::Field& field) {
  if (auto it = field.metadata.find("packed"); it != field.metadata.end())
    return it->second == "true";
  return field.metadata.contains("quarn-encoding:packed");
}

}  // namespace

std::string CoreArrayEncodingStrategy::debug() const {
  return fmt::format("CoreArrayEncodingStrategy {{ version: {} }}", version_.debug());
}

Result<std::unique_ptr<ArrayEncoder>> CoreArrayEncodingStrategy::pick_array_encoder(
    std::span<const columnar::ArrayRef> arrays, const quarn_core::Field& field) const {
  // The choice is made by looking at the arrays, so an empty span is refused before the picker
  // sees it.
  if (arrays.empty())
    return std::unexpected(quarn_core::QuarnError::internal("no arrays to pick an encoder for"));
  return build_array_encoder(pick_array_encoding(arrays, version_, field.metadata));
}

// This and the two methods below choose from the block alone; the field is ignored, so its
// metadata cannot steer the compressor here.
Result<BlockCompressorChoice> CoreArrayEncodingStrategy::create_block_encoder(
    const quarn_core::Field&, const DataBlock& block) const {
  return choose_block_compressor(block);
}

Result<std::unique_ptr<PerValueEncoder>> CoreArrayEncodingStrategy::create_per_value_encoder(
    const quarn_core::Field&, const DataBlock& block) const {
  return choose_per_value_compressor(block);
}

Result<std::unique_ptr<MiniBlockEncoder>> CoreArrayEncodingStrategy::create_mini_block_encoder(
    const quarn_core::Field&, const DataBlock& block) const {
  return choose_mini_block_compressor(block);
}

std::string CoreFieldEncodingStrategy::debug() const {
  return fmt::format("CoreFieldEncodingStrategy {{ array_encoding_strategy: {}, version: {} }}",
                     array_encoding_strategy_->debug(), version_.debug());
}

// Indices are drawn parent first, then children in field order. With an allocator counting from 0
// and this strategy as root, a struct of an integer and a list of integers gets 0 for the struct
// header, 1 for the integer, 2 for the list offsets and 3 for the items.
Result<std::unique_ptr<ColumnEncoder>> CoreFieldEncodingStrategy::new_column_encoder(
    const FieldEncodingStrategy& root, const quarn_core::Field& field,
    ColumnIndexAllocator& column_index, const EncoderSettings& options) const {
  const DataType type = quarn_core::field_arrow_data_type(field);
  const auto field_id = static_cast<uint32_t>(field.id);
  if (is_unsupported_field_type(type))
    return std::unexpected(
        not_supported(fmt::format("not yet implemented: Implement encoding for field {}", field)));
  switch (type.id()) {
    case TypeId::List:
    case TypeId::LargeList: {
      // The offsets column's index comes before the items'.
      const uint32_t offsets = column_index.next_index(field_id);
      // Guards the children[0] access below. The offsets index is already spent by then, but the
      // error abandons the whole column.
      if (field.children.empty())
        return std::unexpected(quarn_core::QuarnError::internal(
            fmt::format("the list field {} has no item field", field)));
      // Items are resolved through `root`, not this object, so a strategy that delegates to this
      // one can still choose the encoder for them.
      QUARN_ASSIGN_OR_RETURN(
          auto items, root.new_column_encoder(root, field.children[0], column_index, options));
      // Offsets get a plain value encoder here and do not go through array_encoding_strategy_.
      return make_list_column_encoder(
          options, std::shared_ptr<const ArrayEncoder>(make_basic_encoder(make_value_encoder())),
          offsets, std::move(items));
    }
    case TypeId::Struct: {
      // A packed struct is written as one primitive column, so its children are never visited and
      // draw no index.
      if (is_packed_for_v2_0(field))
        return make_primitive_column_encoder(options, array_encoding_strategy_,
                                             column_index.next_index(field_id), field);
      const uint32_t header = column_index.next_index(field_id);
      std::vector<std::unique_ptr<ColumnEncoder>> children;
      // The first child that fails ends the walk, and the encoders built so far are freed with the
      // vector. `root` is handed on so that lists deeper down still reach it.
      for (const auto& child : field.children) {
        QUARN_ASSIGN_OR_RETURN(auto encoder,
                               new_column_encoder(root, child, column_index, options));
        children.push_back(std::move(encoder));
      }
      return make_struct_column_encoder(std::move(children), header);
    }
    case TypeId::Dictionary:
      // The value type must be one a primitive column could hold, which rules out lists, structs
      // and nested dictionaries but admits fixed-size lists. The dictionary then takes a single
      // column.
      if (!is_primitive_field_type(type.dictionary_value()))
        return std::unexpected(not_supported(
            fmt::format("cannot encode a dictionary column whose value type is a logical type ({})",
                        type.dictionary_value().to_string())));
      return make_primitive_column_encoder(options, array_encoding_strategy_,
                                           column_index.next_index(field_id), field);
    default: {
      const uint32_t index = column_index.next_index(field_id);
      // Only the key's presence matters. The index already drawn goes to the descriptions column,
      // which replaces the field's own column and is encoded from a fixed descriptions field; the
      // blob encoder wraps it without drawing another.
      if (field.metadata.contains("quarn-encoding:blob")) {
        QUARN_ASSIGN_OR_RETURN(auto descriptions, make_primitive_column_encoder(
                                                      options, array_encoding_strategy_, index,
                                                      blob_description_column_field()));
        return make_blob_column_encoder(std::move(descriptions));
      }
      return make_primitive_column_encoder(options, array_encoding_strategy_, index, field);
    }
  }
}

std::string StructuralEncodingStrategy::debug() const {
  return fmt::format("StructuralEncodingStrategy {{ compression_strategy: {}, version: {} }}",
                     compression_strategy_->debug(), version_.debug());
}

Result<std::unique_ptr<ColumnEncoder>> StructuralEncodingStrategy::new_column_encoder(
    const FieldEncodingStrategy&, const quarn_core::Field& field,
    ColumnIndexAllocator& column_index, const EncoderSettings& options) const {
  // Checked once, at the entry point; the recursion goes through encoder_for and does not repeat
  // it.
  if (options.max_page_bytes == 0)
    return std::unexpected(quarn_core::invalid_input_error("max_page_bytes must be at least 1"));
  // The top-level field's metadata is copied into a map with shared ownership, so leaves at any
  // depth can hold it without depending on the lifetime of `field`.
  return encoder_for(field, column_index, options,
                     std::make_shared<const std::map<std::string, std::string>>(
                         field.metadata.begin(), field.metadata.end()));
}

// Only leaves draw an index; lists and structs wrap their children's encoders without a column of
// their own. With an allocator counting from 0, a struct of an integer and a list of integers gets
// 0 for the integer and 1 for the list's items. Every level passes the same `root_metadata` on,
// next to the leaf's own field.
Result<std::unique_ptr<ColumnEncoder>> StructuralEncodingStrategy::encoder_for(
    const quarn_core::Field& field, ColumnIndexAllocator& column_index,
    const EncoderSettings& options,
    const std::shared_ptr<const std::map<std::string, std::string>>& root_metadata) const {
  const DataType type = quarn_core::field_arrow_data_type(field);
  const auto field_id = static_cast<uint32_t>(field.id);
  if (is_unsupported_field_type(type))
    return std::unexpected(
        not_supported(fmt::format("not yet implemented: Implement encoding for field {}", field)));
  // The index is drawn when this is called, not when it is defined, so branches that return an
  // error or recurse use none up themselves.
  auto leaf = [&]() {
    return make_structural_primitive_encoder(
        options, compression_strategy_, column_index.next_index(field_id), field, root_metadata);
  };
  switch (type.id()) {
    case TypeId::List:
    case TypeId::LargeList: {
      if (field.children.empty())
        return std::unexpected(
            quarn_core::QuarnError::internal(fmt::format("List should have a child: {}", field)));
      QUARN_ASSIGN_OR_RETURN(auto items,
                             encoder_for(field.children[0], column_index, options, root_metadata));
      return make_structural_list_encoder(std::move(items));
    }
    case TypeId::Struct: {
      // Packed structs become a single leaf holding all their fields, so the children are not
      // walked.
      if (quarn_core::is_packed_struct(field)) return leaf();
      std::vector<std::unique_ptr<ColumnEncoder>> children;
      for (const auto& child : field.children) {
        QUARN_ASSIGN_OR_RETURN(auto encoder,
                               encoder_for(child, column_index, options, root_metadata));
        children.push_back(std::move(encoder));
      }
      return make_structural_struct_encoder(std::move(children));
    }
    case TypeId::Dictionary:
      // Same restriction as in the core strategy: the values must themselves fit a primitive
      // column.
      if (!is_primitive_field_type(type.dictionary_value()))
        return std::unexpected(not_supported(
            fmt::format("cannot encode a dictionary column whose value type is a logical type ({})",
                        type.dictionary_value().to_string())));
      return leaf();
    default:
      // A second, narrower filter: a type can pass the unsupported-type check above and still have
      // no leaf form in this layout. It runs before leaf(), so a refused field takes no index.
      if (!is_structural_leaf_type(type))
        return std::unexpected(not_supported(
            fmt::format("writing the field {} of type {} in the 2.1 layout is not supported",
                        field.name, type.to_string())));
      return leaf();
  }
}

// No version means 2.0. `Stable` gives the same strategy as 2.0 and `Next` the same as 2.1, so
// changing what either name stands for is done by moving its case label.
Result<std::shared_ptr<const FieldEncodingStrategy>> default_encoding_strategy(
    std::optional<QuarnFileVersion> version) {
  const QuarnFileVersion v = version.value_or(QuarnFileVersion::V2_0);
  switch (v.value()) {
    case QuarnFileVersion::V2_0:
    case QuarnFileVersion::Stable:
      return std::make_shared<CoreFieldEncodingStrategy>(
          std::make_shared<CoreArrayEncodingStrategy>(QuarnFileVersion::V2_0),
          QuarnFileVersion::V2_0);
    case QuarnFileVersion::V2_1:
    case QuarnFileVersion::Next:
      // Version 2.0 in the compressor choice, as every default strategy carries.
      return std::make_shared<StructuralEncodingStrategy>(
          std::make_shared<CoreArrayEncodingStrategy>(QuarnFileVersion::V2_0),
          QuarnFileVersion::V2_0);
    case QuarnFileVersion::Legacy:
      // Leaves the switch for the error below; the other versions have all returned by then.
      break;
  }
  return std::unexpected(quarn_core::QuarnError::internal(
      "the legacy layout is not written through encoding strategies"));
}

}  // namespace quarn_encoding
