#pragma once

// Key pages of dictionary-encoded columns: the keys of a batch as a plain page of the key
// type (one of the eight integer types). The dictionary values are stored elsewhere, once
// per file, and handed to the decoder already loaded.
//
// Key pages carry no nulls. A null key slot is written as the index of a null dictionary
// value when the dictionary has one (so it reads back null), otherwise as 0, never as the
// arbitrary bytes the slot holds: those could lie outside the dictionary and make the whole
// page unreadable.

#include "quarn-io/encodings/legacy.h"

namespace quarn_io {

// Not thread-safe: holds its writer exclusively.
class LegacyDictionaryEncoder final : public LegacyEncoder {
 public:
  LegacyDictionaryEncoder(Writer& writer, columnar::DataType key_type)
      : writer_(writer), key_type_(std::move(key_type)) {}
  // Dictionary arrays with keys of the key type; returns the key page's position.
  Result<uint64_t> encode(std::span<const columnar::ArrayRef> arrays) override;

 private:
  Writer& writer_;
  columnar::DataType key_type_;
};

// Immutable; thread-safe. Construction does no I/O and accepts any type; `get` refuses a
// type that is not a dictionary with integer keys before reading.
class LegacyDictionaryDecoder {
 public:
  LegacyDictionaryDecoder(ReaderPtr reader, columnar::DataType data_type, columnar::ArrayRef values,
                          uint64_t position, uint64_t length)
      : reader_(std::move(reader)),
        data_type_(std::move(data_type)),
        values_(std::move(values)),
        position_(position),
        length_(length) {}

  // The selected keys joined with the values (shared, never copied); a key outside the
  // values is `Arrow`.
  Result<columnar::ArrayRef> get(const quarn_core::ReadBatchParams& params) const;

 private:
  ReaderPtr reader_;
  columnar::DataType data_type_;
  columnar::ArrayRef values_;
  uint64_t position_;
  uint64_t length_;
};

}  // namespace quarn_io
