/*
 * Stores a page as one index per row plus a dictionary of values, and turns such pages back into
 * rows. Both encoders end in finish_dictionary, which fixes the order of the page's buffers. On
 * the read side the scheduler requests index ranges and dictionary together and, once awaited,
 * builds one of two decoders. Two index conventions live side by side: pages built from strings
 * keep 0 for null and count entries from 1, while pages that arrive as dictionaries keep
 * zero-based keys. finish_dictionary records no mark of which one was used, so the
 * should_decode_dict flag given to the scheduler has to match the writer.
 */
#include "quarn-encoding/encodings/physical/dictionary.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <string_view>
#include <unordered_map>

#include "platform/columnar/array.h"
#include "platform/columnar/buffer.h"
#include "quarn-encoding/data_from_arrow.h"
#include "quarn-encoding/internal/contract.h"
#include "quarn-encoding/internal/gather.h"

namespace quarn_encoding {
namespace {

using columnar::DataType;
using columnar::TypeId;
using quarn_core::QuarnError;

// One-byte indices with 0 kept for null rows.
constexpr size_t kMaxDictionaryEntries = 255;

// Faults found in stored pages are reported as invalid input through this helper. A child encoder
// that returns the wrong kind of block is reported as an internal error instead.
QuarnError corrupt(std::string message) {
  return quarn_core::invalid_input_error_owned(std::move(message));
}

// Common tail of both encoders. buffer_index is a running counter passed by reference to both
// child encoders, so encoding the indices first gives them the lower buffer numbers and the
// dictionary the ones after. Swapping the two calls would change the page layout.
Result<EncodedBlock> finish_dictionary(const ArrayEncoder& indices_encoder,
                                       const ArrayEncoder& items_encoder, DataBlock indices,
                                       const DataType& key_type, DataBlock dictionary,
                                       const DataType& value_type, uint32_t& buffer_index) {
  // Read before the dictionary is moved into its encoder below.
  const auto entries = static_cast<uint32_t>(dictionary.num_values());
  QUARN_ASSIGN_OR_RETURN(auto encoded_indices,
                         indices_encoder.encode(std::move(indices), key_type, buffer_index));
  QUARN_ASSIGN_OR_RETURN(auto encoded_items,
                         items_encoder.encode(std::move(dictionary), value_type, buffer_index));
  // DictionaryDataBlock holds its indices as a fixed-width block, so an indices encoder that
  // yields another kind cannot be used here.
  auto* fixed = encoded_indices.data.get_if<FixedWidthDataBlock>();
  if (fixed == nullptr)
    return std::unexpected(QuarnError::internal(
        fmt::format("the indices encoder of a dictionary page returned a {} block",
                    data_block_name(encoded_indices.data))));
  EncodedBlock out;
  auto* description = out.encoding.mutable_dictionary();
  *description->mutable_indices() = std::move(encoded_indices.encoding);
  *description->mutable_items() = std::move(encoded_items.encoding);
  // The reader asks the items decoder for exactly this many entries and refuses the page if it
  // gets another count.
  description->set_num_dictionary_items(entries);
  DictionaryDataBlock block;
  block.indices = std::move(*fixed);
  block.dictionary = std::make_unique<DataBlock>(std::move(encoded_items.data));
  out.data = DataBlock(std::move(block));
  return out;
}

// Builds the dictionary in one pass over the rows and hands indices and values to
// finish_dictionary. If the distinct values outgrow one-byte indices, the work done so far is
// dropped and the whole array goes to items_ alone.
class DictionaryEncoder final : public ArrayEncoder {
 public:
  DictionaryEncoder(std::unique_ptr<ArrayEncoder> indices, std::unique_ptr<ArrayEncoder> items)
      : indices_(std::move(indices)), items_(std::move(items)) {}

  std::string debug() const override {
    return fmt::format("DictionaryEncoder {{ indices_encoder: {}, items_encoder: {} }}",
                       indices_->debug(), items_->debug());
  }

  Result<EncodedBlock> encode(DataBlock data, const DataType& data_type,
                              uint32_t& buffer_index) const override {
    // The type is tested before the block is looked at, so even an all-null block is refused when
    // its type is LargeUtf8.
    if (data_type.id() != TypeId::Utf8)
      return std::unexpected(quarn_core::invalid_input_error_owned(fmt::format(
          "DictionaryEncoder only supports string arrays but got {}", data_type.to_string())));
    QUARN_ASSIGN_OR_RETURN(auto parts,
                           data_block_into_arrow(std::move(data), DataType::utf8(), false));
    auto array = columnar::downcast<columnar::StringArray>(columnar::make_array(std::move(parts)));
    const int64_t n = array->length();

    // The keys are views into the array's bytes, not copies, so array has to stay alive as long as
    // this map is used.
    std::unordered_map<std::string_view, uint8_t> seen;
    std::vector<uint8_t> indices;
    indices.reserve(size_t(n));
    // Starts with 0 so that entry k spans offsets[k] to offsets[k + 1]; with m entries there are m
    // + 1 offsets.
    std::vector<int32_t> offsets = {0};
    std::vector<uint8_t> bytes;
    // For the rows "abc", null, "xyz", "abc" this loop leaves indices 1, 0, 2, 1, offsets 0, 3, 6
    // and bytes "abcxyz".
    for (int64_t i = 0; i < n; ++i) {
      // A null row takes index 0 and adds no entry, so nulls do not count towards the limit of
      // 255.
      if (array->is_null(i)) {
        indices.push_back(0);
        continue;
      }
      const std::string_view value = array->value(i);
      auto found = seen.find(value);
      if (found != seen.end()) {
        indices.push_back(found->second);
        continue;
      }
      // Reached only for a value not seen before, so a page with exactly 255 distinct values
      // passes however many rows repeat them. One more entry would need index 256, which as a
      // uint8_t is 0 and would read back as null.
      if (seen.size() == kMaxDictionaryEntries) {
        // The indices would wrap: the page is written plainly instead.
        QUARN_ASSIGN_OR_RETURN(auto plain, block_from_array(array));
        // No child encoder has run yet, so buffer_index is still the caller's value and the plain
        // page leaves no gap in the numbering. The returned encoding is that of items_, with no
        // dictionary around it.
        return items_->encode(std::move(plain), DataType::utf8(), buffer_index);
      }
      // Taken before the emplace: the first value sees a size of 0 and gets index 1, the 255th
      // gets 255.
      const auto index = static_cast<uint8_t>(seen.size() + 1);
      seen.emplace(value, index);
      indices.push_back(index);
      bytes.insert(bytes.end(), value.begin(), value.end());
      // The cast holds because each distinct value is stored once, so the bytes are no more than
      // those of the Utf8 array, whose own offsets are 32-bit.
      offsets.push_back(static_cast<int32_t>(bytes.size()));
    }

    DataBlock dictionary;
    // True when no row had a value, which includes a page of no rows. The dictionary then gets a
    // single null entry rather than none, and the indices, if there are any, are all 0. An empty
    // string is a value, so a page of empty strings takes the other branch.
    if (seen.empty()) {
      dictionary = DataBlock(AllNullDataBlock{1});
    } else {
      VariableWidthBlock values;
      values.num_values = seen.size();
      values.bits_per_offset = 32;
      values.offsets = QuarnBuffer::buffer_from_vec(std::move(offsets));
      values.data = QuarnBuffer::owned(std::move(bytes));
      dictionary = DataBlock(std::move(values));
    }
    FixedWidthDataBlock keys;
    // Has to agree with the one-byte elements of indices and with the uint8 type passed below.
    keys.bits_per_value = 8;
    keys.num_values = uint64_t(n);
    keys.data = QuarnBuffer::owned(std::move(indices));
    return finish_dictionary(*indices_, *items_, DataBlock(std::move(keys)), DataType::uint8(),
                             std::move(dictionary), DataType::utf8(), buffer_index);
  }

 private:
  std::unique_ptr<ArrayEncoder> indices_;
  std::unique_ptr<ArrayEncoder> items_;
};

// Passes existing keys and values through without looking at them. Keys stay zero-based and no
// index is set aside for null, so these pages belong with DictionaryBlockPageDecoder;
// DictionaryPageDecoder would take key 0 for a null row and shift the others by one.
class AlreadyDictionaryEncoder final : public ArrayEncoder {
 public:
  AlreadyDictionaryEncoder(std::unique_ptr<ArrayEncoder> indices,
                           std::unique_ptr<ArrayEncoder> items)
      : indices_(std::move(indices)), items_(std::move(items)) {}

  std::string debug() const override {
    return fmt::format("AlreadyDictionaryEncoder {{ indices_encoder: {}, items_encoder: {} }}",
                       indices_->debug(), items_->debug());
  }

  Result<EncodedBlock> encode(DataBlock data, const DataType& data_type,
                              uint32_t& buffer_index) const override {
    // A wrong type or block kind here is a caller's mistake, so it goes to contract_stop and not
    // into the returned Result.
    if (data_type.id() != TypeId::Dictionary) internal::contract_stop("Expected dictionary type");
    const DataType& key = data_type.dictionary_key();
    const DataType& value = data_type.dictionary_value();
    // An all-null block carries a row count but neither keys nor dictionary, so both are made up
    // here.
    if (auto* all_null = data.get_if<AllNullDataBlock>()) {
      // Width in bytes, with 4 used when the key type reports none. An Int16 key gives 2, so three
      // null rows become 6 zero bytes at 16 bits per value.
      const uint64_t width = uint64_t(key.primitive_width().value_or(4));
      FixedWidthDataBlock keys;
      keys.bits_per_value = 8 * width;
      keys.num_values = all_null->num_values;
      keys.data = QuarnBuffer::zeroed_bytes(width * all_null->num_values);
      return finish_dictionary(*indices_, *items_, DataBlock(std::move(keys)), key,
                               DataBlock(AllNullDataBlock{1}), value, buffer_index);
    }
    auto* dictionary = data.get_if<DictionaryDataBlock>();
    if (dictionary == nullptr) internal::contract_stop("Expected dictionary data");
    return finish_dictionary(*indices_, *items_, DataBlock(std::move(dictionary->indices)), key,
                             std::move(*dictionary->dictionary), value, buffer_index);
  }

 private:
  std::unique_ptr<ArrayEncoder> indices_;
  std::unique_ptr<ArrayEncoder> items_;
};

// The stored indices of the decoded rows as unsigned values of their width.
Result<FixedWidthDataBlock> decode_indices(const PageValueDecoder& decoder, uint64_t rows_to_skip,
                                           uint64_t num_rows) {
  QUARN_ASSIGN_OR_RETURN(auto block, decoder.decode(rows_to_skip, num_rows));
  auto* fixed = block.get_if<FixedWidthDataBlock>();
  if (fixed == nullptr)
    return std::unexpected(corrupt(fmt::format(
        "the indices of a dictionary page decode to a {} block", data_block_name(block))));
  // Both decoders rely on this check: index_at and gather read num_rows keys without testing the
  // buffer's size again, and their switches treat whatever is not 8, 16 or 32 bits as 64. As an
  // example, 100 rows of 16 bits need at least 200 bytes.
  const uint64_t bits = fixed->bits_per_value;
  if ((bits != 8 && bits != 16 && bits != 32 && bits != 64) ||
      fixed->data.size() < num_rows * bits / 8)
    return std::unexpected(
        corrupt(fmt::format("the indices of a dictionary page are {} rows of {} bits in {} bytes",
                            num_rows, bits, fixed->data.size())));
  // fixed points into the local block, so the explicit move is needed to take the buffer out of
  // it.
  return std::move(*fixed);
}

// The stored indices of rows, read at their width.
template <class Index>
Index load_index(const uint8_t* p, uint64_t i) {
  // Copied with memcpy because the buffer need not be aligned for Index.
  Index v;
  std::memcpy(&v, p + sizeof(Index) * i, sizeof(Index));
  return v;
}

// Chooses the width anew on each call, which suits the bounds check in DictionaryBlockPageDecoder.
// DictionaryPageDecoder chooses it once per decode through gather's template arguments.
uint64_t index_at(const FixedWidthDataBlock& indices, uint64_t i) {
  const uint8_t* p = indices.data.data();
  switch (indices.bits_per_value) {
    case 8:
      return p[i];
    case 16:
      return load_index<uint16_t>(p, i);
    case 32:
      return load_index<uint32_t>(p, i);
    // Means 64 bits: decode_indices has refused the other widths.
    default:
      return load_index<uint64_t>(p, i);
  }
}

// Rows as plain values: the dictionary entry of each index (0 = null). The entries' bounds
// are read once from the dictionary, which the scheduler checked in full; each decode
// gathers the rows' ends first, so that the bytes are allocated once, then their bytes.
class DictionaryPageDecoder final : public PageValueDecoder {
 public:
  // Turns the dictionary's offsets into tables indexed directly by the stored index. With offsets
  // 0, 3, 6 and no nulls, starts_ becomes 0, 0, 3, lengths_ 0, 3, 3 and valid_ 0, 1, 1. Slot 0
  // stays zero, so gather looks up a null row like any other.
  DictionaryPageDecoder(columnar::ArrayRef dictionary, std::unique_ptr<PageValueDecoder> indices)
      : dictionary_(std::move(dictionary)), indices_(std::move(indices)) {
    const auto& data = dictionary_->data();
    const bool large = data.type.id() == TypeId::LargeBinary || data.type.id() == TypeId::LargeUtf8;
    const auto entries = uint64_t(dictionary_->length());
    // Index 0 is the null row; index k names entry k - 1.
    starts_.assign(entries + 1, 0);
    lengths_.assign(entries + 1, 0);
    valid_.assign(entries + 1, 0);
    for (uint64_t k = 0; k < entries; ++k) {
      const uint64_t start =
          large ? uint64_t(data.values<int64_t>(0)[k]) : uint64_t(data.values<int32_t>(0)[k]);
      const uint64_t end = large ? uint64_t(data.values<int64_t>(0)[k + 1])
                                 : uint64_t(data.values<int32_t>(0)[k + 1]);
      starts_[k + 1] = start;
      lengths_[k + 1] = end - start;
      // An entry can itself be null, as in the one-entry dictionary of an all-null page; rows that
      // name it come back as null too.
      valid_[k + 1] = dictionary_->is_null(int64_t(k)) ? 0 : 1;
      longest_ = std::max(longest_, end - start);
    }
  }

  Result<DataBlock> decode(uint64_t rows_to_skip, uint64_t num_rows) const override {
    QUARN_ASSIGN_OR_RETURN(auto indices, decode_indices(*indices_, rows_to_skip, num_rows));
    const bool large = dictionary_->type().id() == TypeId::LargeBinary ||
                       dictionary_->type().id() == TypeId::LargeUtf8;
    // The widths are settled once here so that gather's loops run with fixed types. Offset follows
    // the dictionary's type, which gives the rows the same offset width as their dictionary.
    switch (indices.bits_per_value) {
      case 8:
        return large ? gather<int64_t, uint8_t>(indices, num_rows)
                     : gather<int32_t, uint8_t>(indices, num_rows);
      case 16:
        return large ? gather<int64_t, uint16_t>(indices, num_rows)
                     : gather<int32_t, uint16_t>(indices, num_rows);
      case 32:
        return large ? gather<int64_t, uint32_t>(indices, num_rows)
                     : gather<int32_t, uint32_t>(indices, num_rows);
      default:
        return large ? gather<int64_t, uint64_t>(indices, num_rows)
                     : gather<int32_t, uint64_t>(indices, num_rows);
    }
  }

  // A gather writes at most the longest entry's bytes a row.
  bool is_light(uint64_t rows_to_skip, uint64_t num_rows) const override {
    // The floor of 1 keeps a dictionary of only empty or null entries from making the product 0,
    // which would pass this test for any number of rows. With a longest entry of 40 bytes, 1000
    // rows count as 40000.
    return num_rows * std::max<uint64_t>(longest_, 1) < kLightDecodeBytes &&
           indices_->is_light(rows_to_skip, num_rows);
  }

  // The offsets are made here from entries of a dictionary checked in full when the page
  // was loaded; every row's bytes are a whole entry's.
  bool checks_values() const override { return true; }

 private:
  // Relies on decode_indices for the size of the keys buffer. For indices 1, 0, 2, 1 over "abc"
  // and "xyz", the first loop leaves ends 0, 3, 3, 6, 9, a null bitmap of binary 1101 with the
  // first row in the lowest bit, and valid_rows 3. The second loop then copies three entries into
  // 9 bytes.
  template <class Offset, class Index>
  Result<DataBlock> gather(const FixedWidthDataBlock& indices, uint64_t num_rows) const {
    const uint8_t* bytes = dictionary_->data().buffers[1].data();
    const uint8_t* keys = indices.data.data();
    const uint64_t entries = uint64_t(dictionary_->length());
    // Holds num_rows + 1 offsets. On success each slot has been written: the first just below, the
    // others by the loop.
    auto offsets = columnar::MutableBuffer::for_overwrite(int64_t(sizeof(Offset) * (num_rows + 1)));
    Offset* ends = offsets.typed_data<Offset>();
    ends[0] = 0;
    // One bit per row, set when the row has a value, rounded up to whole bytes: 700 rows take 88.
    std::vector<uint8_t> nulls((num_rows + 7) / 8, 0);
    uint64_t total = 0;
    uint64_t valid_rows = 0;
    for (uint64_t i = 0; i < num_rows; ++i) {
      const uint64_t index = load_index<Index>(keys, i);
      // Must come before the table lookups. The test is > and not >= because the tables have
      // entries + 1 slots: with 2 entries, index 2 is the last valid one and 3 is refused.
      if (index > entries)
        return std::unexpected(corrupt(fmt::format(
            "dictionary index {} points past the {} entries of its page", index, entries)));
      const uint8_t valid = valid_[index];
      nulls[i / 8] |= uint8_t(valid << (i % 8));
      valid_rows += valid;
      // A null entry adds nothing even if its offsets span bytes, so the second loop sees length 0
      // for the row and skips it.
      total += valid ? lengths_[index] : 0;
      // Tested at each row so that the cast below keeps the value. It also keeps the sum from
      // wrapping, since before each addition total is no more than the largest Offset.
      if (total > uint64_t(std::numeric_limits<Offset>::max()))
        return std::unexpected(
            corrupt("a dictionary page decodes to more bytes than its offsets hold"));
      ends[i + 1] = Offset(total);
    }
    auto data = columnar::MutableBuffer::for_overwrite(int64_t(total));
    uint8_t* out = data.data();
    // Goes to copy_entry together with total, so that it is told the size of both the source and
    // the target.
    const uint64_t dictionary_bytes = dictionary_->data().buffers[1].size();
    for (uint64_t i = 0; i < num_rows; ++i) {
      // Row i starts where the row before it ended, so position and length both come from the
      // offsets made above.
      const uint64_t at = uint64_t(ends[i]);
      const uint64_t length = uint64_t(ends[i + 1]) - at;
      if (length == 0) continue;
      // The key is read a second time; the first loop has already shown it to lie within the
      // table.
      const uint64_t start = starts_[load_index<Index>(keys, i)];
      internal::copy_entry(out, at, total, bytes, start, dictionary_bytes, length);
    }
    VariableWidthBlock block;
    block.bits_per_offset = sizeof(Offset) * 8;
    block.num_values = num_rows;
    block.offsets = QuarnBuffer::borrowed(offsets.freeze());
    block.data = QuarnBuffer::borrowed(data.freeze());
    // With no null rows the bitmap is dropped and the plain block returned. A decode of zero rows
    // ends here too.
    if (valid_rows == num_rows) return DataBlock(std::move(block));
    NullableDataBlock nullable;
    nullable.data = std::make_unique<DataBlock>(std::move(block));
    nullable.nulls = QuarnBuffer::owned(std::move(nulls));
    return DataBlock(std::move(nullable));
  }

  columnar::ArrayRef dictionary_;
  std::unique_ptr<PageValueDecoder> indices_;
  // starts_, lengths_ and valid_ are filled once in the constructor and share one indexing: slot 0
  // is the null row, slot k entry k - 1. starts_ holds byte positions in the dictionary's value
  // buffer, so dictionary_ must be kept along with it.
  std::vector<uint64_t> starts_;
  std::vector<uint64_t> lengths_;
  std::vector<uint8_t> valid_;
  // Length in bytes of the longest entry, null ones included; used only for the estimate in
  // is_light.
  uint64_t longest_ = 0;
};

// Rows as keys over the page's dictionary, which every decode shares.
class DictionaryBlockPageDecoder final : public PageValueDecoder {
 public:
  DictionaryBlockPageDecoder(DataBlock dictionary, std::unique_ptr<PageValueDecoder> indices)
      : dictionary_(std::move(dictionary)), indices_(std::move(indices)) {}

  Result<DataBlock> decode(uint64_t rows_to_skip, uint64_t num_rows) const override {
    QUARN_ASSIGN_OR_RETURN(auto indices, decode_indices(*indices_, rows_to_skip, num_rows));
    // Keys are zero-based here, so the bound is >= where gather uses >. With 2 entries, keys 0 and
    // 1 pass and 2 is refused.
    const uint64_t entries = dictionary_.num_values();
    for (uint64_t i = 0; i < num_rows; ++i)
      if (index_at(indices, i) >= entries)
        return std::unexpected(
            corrupt(fmt::format("dictionary key {} points past the {} entries of its page",
                                index_at(indices, i), entries)));
    // decode is const and can be called again for other rows, so the result gets a clone and
    // dictionary_ stays in place.
    QUARN_ASSIGN_OR_RETURN(auto dictionary, dictionary_.try_clone());
    DictionaryDataBlock block;
    block.indices = std::move(indices);
    block.dictionary = std::make_unique<DataBlock>(std::move(dictionary));
    return DataBlock(std::move(block));
  }

 private:
  DataBlock dictionary_;
  std::unique_ptr<PageValueDecoder> indices_;
};

// Holds the schedulers of both parts and decides, through should_decode_dict_, which page decoder
// the caller receives. The indices are requested for the wanted rows only, the dictionary from
// entry 0 to entries_, as a row may name any entry.
class DictionaryPageScheduler final : public PageScheduler {
 public:
  DictionaryPageScheduler(std::shared_ptr<const PageScheduler> indices,
                          std::shared_ptr<const PageScheduler> items, uint32_t entries,
                          bool should_decode_dict, DataType value_type)
      : indices_(std::move(indices)),
        items_(std::move(items)),
        entries_(entries),
        should_decode_dict_(should_decode_dict),
        value_type_(std::move(value_type)) {}

  std::string debug() const override {
    return fmt::format(
        "DictionaryPageScheduler {{ indices_scheduler: {}, items_scheduler: {}, "
        "num_dictionary_items: {}, should_decode_dict: {} }}",
        indices_->debug(), items_->debug(), entries_, should_decode_dict_);
  }

  // Both requests are submitted here; what remains (decoding the dictionary) waits for the
  // bytes and runs when the decoder is first awaited.
  Deferred<std::unique_ptr<PageValueDecoder>> schedule_ranges(const std::vector<U64Range>& ranges,
                                                              EncodingsIo& io,
                                                              uint64_t priority) const override {
    auto indices = indices_->schedule_ranges(ranges, io, priority);
    auto items = items_->schedule_ranges({{0, entries_}}, io, priority);
    // Captures its own values and not this, so the closure does not read the scheduler's fields
    // when it runs later.
    return [indices = std::move(indices), items = std::move(items), entries = entries_,
            decode = should_decode_dict_,
            type = value_type_]() mutable -> Result<std::unique_ptr<PageValueDecoder>> {
      QUARN_ASSIGN_OR_RETURN(auto items_decoder, items());
      QUARN_ASSIGN_OR_RETURN(auto dictionary, items_decoder->decode(0, entries));
      // The decoders take their index bound from the decoded dictionary, so its size must first
      // agree with the count recorded in the page.
      if (dictionary.num_values() != entries)
        return std::unexpected(
            corrupt(fmt::format("the dictionary of a page decodes to {} of its {} entries",
                                dictionary.num_values(), entries)));
      if (decode) {
        // DictionaryPageDecoder reads an offsets buffer and a bytes buffer, a layout that
        // fixed-width value types do not have.
        if (!type.is_binary_like())
          return std::unexpected(quarn_core::QuarnError::not_supported(
              quarn_core::make_boxed_error(quarn_core::MessageError(
                  fmt::format("dictionary pages decode to binary and string values, not {}",
                              type.to_string())))));
        // Stored bytes: the dictionary is checked in full once, then shared by every decode.
        QUARN_ASSIGN_OR_RETURN(auto parts,
                               data_block_into_arrow(std::move(dictionary), type, true));
        QUARN_ASSIGN_OR_RETURN(auto indices_decoder, indices());
        return std::make_unique<DictionaryPageDecoder>(columnar::make_array(std::move(parts)),
                                                       std::move(indices_decoder));
      }
      QUARN_ASSIGN_OR_RETURN(auto indices_decoder, indices());
      return std::make_unique<DictionaryBlockPageDecoder>(dictionary.shallow_clone(),
                                                          std::move(indices_decoder));
    };
  }

 private:
  std::shared_ptr<const PageScheduler> indices_;
  std::shared_ptr<const PageScheduler> items_;
  uint32_t entries_;
  // Selects the index convention along with the output: true reads 0 as null and k as entry k - 1,
  // false reads zero-based keys.
  bool should_decode_dict_;
  DataType value_type_;
};

}  // namespace

// items_encoder must be able to encode a one-row all-null block and a whole Utf8 page, since it
// receives the first for pages without values and the second when the distinct values exceed the
// limit.
std::unique_ptr<ArrayEncoder> make_dictionary_encoder(std::unique_ptr<ArrayEncoder> indices_encoder,
                                                      std::unique_ptr<ArrayEncoder> items_encoder) {
  return std::make_unique<DictionaryEncoder>(std::move(indices_encoder), std::move(items_encoder));
}

std::unique_ptr<ArrayEncoder> make_already_dictionary_encoder(
    std::unique_ptr<ArrayEncoder> indices_encoder, std::unique_ptr<ArrayEncoder> items_encoder) {
  return std::make_unique<AlreadyDictionaryEncoder>(std::move(indices_encoder),
                                                    std::move(items_encoder));
}

// value_type is used only when should_decode_dict is true; otherwise the dictionary keeps the form
// its items decoder gave it.
std::unique_ptr<PageScheduler> make_dictionary_page_scheduler(
    std::shared_ptr<const PageScheduler> indices_scheduler,
    std::shared_ptr<const PageScheduler> items_scheduler, uint32_t num_dictionary_items,
    bool should_decode_dict, columnar::DataType value_type) {
  return std::make_unique<DictionaryPageScheduler>(std::move(indices_scheduler),
                                                   std::move(items_scheduler), num_dictionary_items,
                                                   should_decode_dict, std::move(value_type));
}

}  // namespace quarn_encoding
