#pragma once

// The 2.0 array encoding choice: the tree of array encoders a page gets from its arrays,
// its data type, its size, the file version and the field's metadata. The choice is made
// as a plain tree first (`ArrayEncoderChoice`, whose text names each encoder) and built
// into encoders second, so that it can be examined whole.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/columnar/array.h"
#include "quarn-encoding/compression_strategy.h"
#include "quarn-encoding/encoder.h"
#include "quarn-encoding/encodings/physical/block_compress.h"
#include "quarn-encoding/version.h"

namespace quarn_encoding {

inline constexpr uint64_t kDefaultDictEncodingThreshold = 100;

struct ArrayEncoderChoice {
  enum class Kind {
    Value,               // BasicEncoder { ValueEncoder }
    BitpackedForNonNeg,  // bit_width, data_type
    Dictionary,          // children: indices, items
    FixedSizeBinary,     // BasicEncoder { FixedSizeBinaryEncoder }: byte_width; child: bytes
    Binary,              // child: indices; compression
    Fsst,                // child: the binary choice
    FixedSizeList,       // BasicEncoder { FslEncoder }: dimension; child: items
    PackedStruct,        // children: one per field
    AlreadyDictionary,   // children: indices, items
  };
  Kind kind = Kind::Value;
  std::vector<ArrayEncoderChoice> children;
  uint64_t width = 0;  // bit width, byte width or dimension
  columnar::DataType data_type;
  std::optional<CompressionConfig> compression;

  // "BasicEncoder { ValueEncoder }", "BinaryEncoder { indices: ..., compression: zstd(3) }", ...
  std::string describe() const;
};

// The threshold of the dictionary decision: `QUARN_DICT_ENCODING_THRESHOLD` as an unsigned
// decimal (an optional leading "+"), read on every call; 100 when unset or unparsable.
uint64_t dict_encoding_threshold();
// Whether a Utf8 page gets a dictionary: at least `threshold` rows, and an estimate of its
// distinct values (HyperLogLog++ at precision 12, randomly keyed) that stays below it.
bool use_dictionary_encoding(std::span<const columnar::ArrayRef> arrays, uint64_t threshold);

// The choice for `data_type` (the arrays' type at the top, a nested type below it).
// `field_meta` is the top-level field's metadata or none.
ArrayEncoderChoice choose_array_encoding(std::span<const columnar::ArrayRef> arrays,
                                         const columnar::DataType& data_type, uint64_t data_size,
                                         bool use_dictionary, QuarnFileVersion version,
                                         const columnar::Metadata* field_meta);

// The encoders of a choice. Encodings that are not built yet (bit-packing, packed structs)
// are `NotSupported`.
Result<std::unique_ptr<ArrayEncoder>> build_array_encoder(const ArrayEncoderChoice& choice);

// The whole page choice: data size from the arrays' buffers, the dictionary decision for
// Utf8 pages, then the tree (the strategy's `pick_array_encoder`).
ArrayEncoderChoice pick_array_encoding(std::span<const columnar::ArrayRef> arrays,
                                       QuarnFileVersion version,
                                       const columnar::Metadata& field_meta);

}  // namespace quarn_encoding
