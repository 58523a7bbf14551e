#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include "platform/base/random.h"
#include "quarn-encoding/fsst/fsst.h"
#include "quarn-encoding/fsst/learn.h"
#include "quarn-encoding/fsst/symbol_table.h"
#include "quarn-encoding/fsst/values.h"

namespace fsst {
namespace {

using internal::Bucket;
using internal::Entry;
using internal::FinalTable;

// A piece, its terminator byte and zeros: every position of the piece can read 8 bytes.
constexpr std::size_t kPieceBuffer = 520;

std::unexpected<FsstError> invalid_input(
    std::string message, std::source_location location = std::source_location::current()) {
  return std::unexpected(FsstError(FsstErrorKind::InvalidInput, std::move(message), location));
}

// The uncompressed form: a new table's header with the compressed flag clear, then the
// input's bytes and offsets as they are.
Result<void> store(std::span<std::uint8_t> symbol_table, std::span<const std::uint8_t> input,
                   std::span<const std::int32_t> input_offsets, std::vector<std::uint8_t>& output,
                   std::vector<std::int32_t>& output_offsets) {
  for (unsigned i = 0; i < 8; ++i) symbol_table[i] = std::uint8_t(FSST_MAGIC >> (8 * i));
  output.assign(input.begin(), input.end());
  output_offsets.assign(input_offsets.begin(), input_offsets.end());
  return {};
}

// Appends the codes of values to `out`, never past `capacity` bytes. The terminator after a
// piece keeps symbols from reaching past its end, except when the sample had no byte rare
// enough to be one; then only lookups that fit in what remains may match.
class Encoder {
 public:
  Encoder(const FinalTable& table, std::uint8_t* out, std::size_t capacity)
      : table_(table), out_(out), capacity_(capacity) {
    piece_.fill(0);
  }

  std::size_t length() const { return pos_; }

  Result<void> code_value(const std::uint8_t* first, const std::uint8_t* last) {
    const std::size_t length = std::size_t(last - first);
    for (std::size_t start = 0; start < length; start += FSST_PIECE_SIZE) {
      const std::size_t piece = std::min(FSST_PIECE_SIZE, length - start);
      std::memcpy(piece_.data(), first + start, piece);
      piece_[piece] = std::uint8_t(table_.terminator);
      std::memset(piece_.data() + piece + 1, 0, 8);
      // Every byte escaped takes twice the piece; short of that room, each code checks.
      const bool done =
          capacity_ - pos_ >= 2 * piece ? encode_piece<false>(piece) : encode_piece<true>(piece);
      if (!done) return invalid_input("output buffer too small for FSST encoder");
    }
    return {};
  }

 private:
  // One code: the bucket's symbol when it matches, else the pair's or the byte's entry,
  // chosen without a branch on which matched.
  struct Step {
    std::uint8_t code;
    std::uint8_t length;  // bytes of the piece that it covers
    bool escape;
    std::uint8_t byte;  // the literal after an escape
  };

  Step step_at(std::size_t at, std::size_t length) const {
    std::uint64_t word;
    std::memcpy(&word, piece_.data() + at, 8);
    const std::size_t remaining = length - at;
    const Bucket& bucket = table_.buckets[internal::bucket_of(word)];
    const Entry& entry =
        remaining >= 2 ? table_.pair_codes[word & 0xFFFF] : table_.byte_codes[word & 0xFF];
    const bool hit = bucket.matches(word, remaining);
    // An escape entry's code is the escape code itself.
    return Step{std::uint8_t(hit ? bucket.code : entry.code), hit ? bucket.length : entry.length,
                !hit && entry.escape, std::uint8_t(word)};
  }

  // Unchecked when there is room for every byte escaped: the literal is then written after
  // every code, and the next code overwrites it when it was not needed.
  template <bool kChecked>
  bool encode_piece(std::size_t length) {
    for (std::size_t at = 0; at < length;) {
      const Step step = step_at(at, length);
      if (kChecked && capacity_ - pos_ < 1u + step.escape) return false;
      out_[pos_] = step.code;
      if (!kChecked || step.escape) out_[pos_ + 1] = step.byte;
      pos_ += 1 + step.escape;
      at += step.length;
    }
    return true;
  }

  const FinalTable& table_;
  std::uint8_t* out_;
  std::size_t capacity_;
  std::size_t pos_ = 0;
  std::array<std::uint8_t, kPieceBuffer> piece_;
};

}  // namespace

Result<void> fsst_compress(std::span<std::uint8_t> symbol_table,
                           std::span<const std::uint8_t> input,
                           std::span<const std::int32_t> input_offsets,
                           std::vector<std::uint8_t>& output,
                           std::vector<std::int32_t>& output_offsets) {
  if (symbol_table.size() != FSST_SYMBOL_TABLE_SIZE) {
    return invalid_input(fmt::format("the symbol table buffer for FSST encoder must have size {}",
                                     FSST_SYMBOL_TABLE_SIZE));
  }
  if (input.size() < FSST_LEAST_INPUT_SIZE) {
    return store(symbol_table, input, input_offsets, output, output_offsets);
  }
  if (output.size() < input.size()) {
    return invalid_input("output buffer too small for FSST encoder");
  }
  if (output_offsets.size() < input_offsets.size()) {
    return invalid_input("output offsets buffer too small for FSST encoder");
  }
  if (!internal::offsets_are_valid(input_offsets, input.size())) {
    return invalid_input("the input offsets for FSST encoder decrease or pass the input's end");
  }

  const internal::Sample sample = internal::draw_sample(input, input_offsets, base::random_u64());
  const internal::SymbolTable learned = internal::learn_table(sample);
  // No table saved anything on the sample (data without patterns, in values so long that
  // every byte value is common): the values are stored as they are, which every reader
  // takes, rather than failing the write.
  if (learned.n_symbols() == 0) {
    return store(symbol_table, input, input_offsets, output, output_offsets);
  }
  const FinalTable table = learned.finalize();
  table.serialise(symbol_table);

  return internal::code_values<Encoder>(table, input, input_offsets, output, output_offsets);
}

}  // namespace fsst
