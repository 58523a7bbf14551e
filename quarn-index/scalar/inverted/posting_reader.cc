#include "quarn-index/scalar/inverted/posting_reader.h"

#include <fmt/format.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "quarn-core/compute_pool.h"
#include "quarn-core/datatypes/schema.h"
#include "quarn-core/json_error.h"
#include "quarn-index/scalar/inverted/stored_column.h"

namespace quarn_index {
namespace {

using columnar::DataType;
using inverted_detail::stored_column;
using Json = nlohmann::json;

// Valid JSON of the wrong form is refused like JSON that does not parse: as `Arrow`.
QuarnError json_form_error(std::string_view key, std::string_view expected) {
  return QuarnError::arrow(fmt::format("the value of \"{}\" must be {}", key, expected));
}

Result<Json> parse_json(std::string_view text) {
  try {
    return Json::parse(text);
  } catch (const Json::exception& error) {
    return std::unexpected(quarn_core::json_error_to_quarn_error(error));
  }
}

// The two arrays hold one number per token: an index of a hundred thousand tokens has
// megabytes of them, and a general JSON reader spends tens of milliseconds on a node per
// number. They are read here without it, in pieces of about `kPieceBytes` cut at commas and
// scanned in parallel, since the open of an index waits for them. The scan accepts only the
// plain form a writer gives (numbers of the JSON grammar, `null` where asked for, JSON
// whitespace); on anything else it gives up and the general reader decides, so that the
// values, the errors and their texts are those of the general reader.
constexpr size_t kPieceBytes = 64 * 1024;

bool json_space(char c) {
  return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

bool digit(char c) {
  return c >= '0' && c <= '9';
}

// The metadata's arrays are megabytes of digits read at every open: runs of digits are taken
// eight bytes at a time where the machine's byte order lets a word hold them in text order.
constexpr bool kWordDigits = std::endian::native == std::endian::little;

uint64_t load_word(const char* at) {
  uint64_t word;
  std::memcpy(&word, at, sizeof word);
  return word;
}

// How many of the word's bytes, from its first in the text, are digits before another byte.
unsigned word_digits(uint64_t word) {
  constexpr uint64_t kHigh = 0xF0F0F0F0F0F0F0F0ull;
  constexpr uint64_t kLow = 0x0F0F0F0F0F0F0F0Full;
  // A byte is a digit when its high half is 3 and its low half with 6 added stays below 16;
  // neither sum carries into the next byte.
  const uint64_t other =
      ((word & kHigh) ^ 0x3030303030303030ull) | (((word & kLow) + 0x0606060606060606ull) & kHigh);
  return other == 0 ? 8 : static_cast<unsigned>(std::countr_zero(other)) / 8;
}

// The value of the word's first `count` (1 to 8) bytes, all digits.
uint64_t word_value(uint64_t word, unsigned count) {
  // The digits moved to the word's last bytes, with zero bytes before them as leading zeros.
  word = (word << (8 * (8 - count))) & 0x0F0F0F0F0F0F0F0Full;
  word = (word * 10 + (word >> 8)) & 0x00FF00FF00FF00FFull;
  word = (word * 100 + (word >> 16)) & 0x0000FFFF0000FFFFull;
  return (word * 10000 + (word >> 32)) & 0xFFFFFFFFull;
}

const char* skip_digits(const char* at, const char* end) {
  if constexpr (kWordDigits) {
    while (end - at >= 8) {
      const unsigned count = word_digits(load_word(at));
      at += count;
      if (count < 8) return at;
    }
  }
  while (at != end && digit(*at)) ++at;
  return at;
}

// The digits at `at` as a number, moving `at` past them; the value wraps past 64 bits.
uint64_t read_digits(const char*& at, const char* end) {
  uint64_t value = 0;
  if constexpr (kWordDigits) {
    static constexpr uint64_t kPowers[] = {1,      10,      100,      1000,     10000,
                                           100000, 1000000, 10000000, 100000000};
    while (end - at >= 8) {
      const uint64_t word = load_word(at);
      const unsigned count = word_digits(word);
      if (count == 0) return value;
      value = value * kPowers[count] + word_value(word, count);
      at += count;
      if (count < 8) return value;
    }
  }
  while (at != end && digit(*at)) {
    value = value * 10 + static_cast<uint64_t>(*at - '0');
    ++at;
  }
  return value;
}

// One number of the JSON grammar (sign, integer part without leading zeros, fraction,
// exponent) or "null", as its text and whether it is written as an integer.
struct NumberText {
  std::string_view text;
  bool integral = true;
};

// The values of one piece: numbers separated by commas, with JSON whitespace around them.
class PieceScanner {
 public:
  explicit PieceScanner(std::string_view piece) : at_(piece.data()), end_(at_ + piece.size()) {}

  bool done() const { return at_ == end_; }

  // The next value, then steps over the comma after it; none when the text holds something
  // else, a comma with no value after it included.
  std::optional<NumberText> next_value() {
    skip_space();
    NumberText number;
    const char* start = at_;
    if (end_ - at_ >= 4 && std::string_view(at_, 4) == "null") {
      at_ += 4;
    } else {
      if (at_ != end_ && *at_ == '-') ++at_;
      if (at_ == end_) return std::nullopt;
      if (*at_ == '0') {
        ++at_;
      } else if (!skip_digits()) {
        return std::nullopt;
      }
      if (at_ != end_ && *at_ == '.') {
        ++at_;
        number.integral = false;
        if (!skip_digits()) return std::nullopt;
      }
      if (at_ != end_ && (*at_ == 'e' || *at_ == 'E')) {
        ++at_;
        number.integral = false;
        if (at_ != end_ && (*at_ == '+' || *at_ == '-')) ++at_;
        if (!skip_digits()) return std::nullopt;
      }
    }
    number.text = std::string_view(start, static_cast<size_t>(at_ - start));
    skip_space();
    if (at_ != end_) {
      if (*at_ != ',') return std::nullopt;
      ++at_;
      // A value must follow the comma.
      skip_space();
      if (at_ == end_) return std::nullopt;
    }
    return number;
  }

 private:
  void skip_space() {
    while (at_ != end_ && json_space(*at_)) ++at_;
  }
  bool skip_digits() {
    const char* start = at_;
    while (at_ != end_ && digit(*at_)) ++at_;
    return at_ != start;
  }

  const char* at_;
  const char* end_;
};

// The value of the whole text as a T, or none (a value out of T's range included).
template <class T>
std::optional<T> whole_number(std::string_view text) {
  T number{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return number;
}

std::string_view trim_space(std::string_view text) {
  while (!text.empty() && json_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && json_space(text.back())) text.remove_suffix(1);
  return text;
}

// The values of an array's text, each made by `convert` (NumberText → optional T); none when
// the text is not an array of such values.
// The values of a number array cut into pieces of about `kPieceBytes`, each cut at the first
// comma past that size, which belongs to neither piece.
std::vector<std::string_view> split_at_commas(std::string_view values) {
  std::vector<std::string_view> pieces;
  for (size_t from = 0;;) {
    const size_t cut = from + kPieceBytes < values.size() ? values.find(',', from + kPieceBytes)
                                                          : std::string_view::npos;
    if (cut == std::string_view::npos) {
      pieces.push_back(values.substr(from));
      return pieces;
    }
    pieces.push_back(values.substr(from, cut - from));
    from = cut + 1;
  }
}

// `plain_piece` (piece → optional list of T) may take a piece in one tight pass over a form
// narrower than the scanner's; where it gives none, the scanner reads the piece.
template <class T, class Convert, class PlainPiece>
std::optional<std::vector<T>> scan_number_array(std::string_view text, Convert convert,
                                                PlainPiece plain_piece) {
  text = trim_space(text);
  if (text.size() < 2 || text.front() != '[' || text.back() != ']') return std::nullopt;
  const std::string_view values = trim_space(text.substr(1, text.size() - 2));
  if (values.empty()) return std::vector<T>();
  const std::vector<std::string_view> pieces = split_at_commas(values);
  std::vector<std::optional<std::vector<T>>> parts(pieces.size());
  auto scan_piece = [&](size_t i) {
    if (auto plain = plain_piece(pieces[i])) {
      parts[i] = std::move(plain);
      return;
    }
    PieceScanner scanner(pieces[i]);
    std::vector<T> out;
    // A lower bound of the count: every value but the last is followed by a comma.
    out.reserve(pieces[i].size() / 16);
    do {
      const auto number = scanner.next_value();
      if (!number) return;
      const std::optional<T> value = convert(*number);
      if (!value) return;
      out.push_back(*value);
    } while (!scanner.done());
    parts[i] = std::move(out);
  };
  if (pieces.size() == 1) {
    scan_piece(0);
  } else {
    tbb::parallel_for(size_t{0}, pieces.size(), scan_piece);
  }
  size_t total = 0;
  for (const auto& part : parts) {
    if (!part) return std::nullopt;
    total += part->size();
  }
  std::vector<T> joined;
  joined.reserve(total);
  for (const auto& part : parts) joined.insert(joined.end(), part->begin(), part->end());
  return joined;
}

// The values of a piece in a form narrower than the scanner's: values that `read_one` (start,
// end → optional T, moving start past the value) reads, separated by single commas, nothing
// else; none otherwise. `least_bytes` is the fewest bytes a value takes with its comma.
template <class T, class ReadOne>
std::optional<std::vector<T>> plain_values(std::string_view piece, size_t least_bytes,
                                           ReadOne read_one) {
  std::vector<T> out;
  out.reserve(piece.size() / least_bytes + 1);
  const char* at = piece.data();
  const char* const end = at + piece.size();
  while (true) {
    const std::optional<T> value = read_one(at, end);
    if (!value) return std::nullopt;
    out.push_back(*value);
    if (at == end) return out;
    if (*at != ',') return std::nullopt;
    ++at;
  }
}

// The offsets of a piece in the form every writer gives them: unsigned integers of at most
// 19 digits (which cannot pass 64 bits) without leading zeros. Read in one pass, since this
// array is read whole at every open.
std::optional<std::vector<uint64_t>> plain_offsets(std::string_view piece) {
  return plain_values<uint64_t>(piece, 2,
                                [](const char*& at, const char* end) -> std::optional<uint64_t> {
                                  const char* const start = at;
                                  const uint64_t value = read_digits(at, end);
                                  const auto length = static_cast<size_t>(at - start);
                                  if (length == 0 || length > 19 || (length > 1 && *start == '0'))
                                    return std::nullopt;
                                  return value;
                                });
}

// The offsets read, and the first token whose offset lies below the one before it or past
// the file's rows, if any.
struct ReadOffsets {
  std::vector<uint64_t> values;
  std::optional<size_t> out_of_order;
};

// How many of the bytes are commas, eight at a time.
size_t count_commas(std::string_view text) {
  constexpr uint64_t kSevenBits = 0x7F7F7F7F7F7F7F7Full;
  constexpr uint64_t kCommas = 0x2C2C2C2C2C2C2C2Cull;
  size_t count = 0;
  const char* at = text.data();
  const char* const end = at + text.size();
  for (; end - at >= 8; at += 8) {
    const uint64_t x = load_word(at) ^ kCommas;
    // The high bit of each byte that is zero, and of no other; their sum gathered in the top
    // byte by one product, since the machines built for may have no population count.
    const uint64_t zeros = ~(((x & kSevenBits) + kSevenBits) | x | kSevenBits);
    count += static_cast<size_t>(((zeros >> 7) * 0x0101010101010101ull) >> 56);
  }
  for (; at != end; ++at) count += *at == ',';
  return count;
}

// The `count` offsets of a piece in the plain form (`plain_offsets`) into `out`, which the
// piece's first value takes at `first`; false when the piece holds anything else. Notes in
// `out_of_order` the first of them above `rows` or below the value before it in the piece.
bool read_plain_offsets(std::string_view piece, std::span<uint64_t> out, size_t first,
                        uint64_t rows, std::optional<size_t>& out_of_order) {
  const char* at = piece.data();
  const char* const end = at + piece.size();
  uint64_t previous = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    if (i > 0) {
      if (at == end || *at != ',') return false;
      ++at;
    }
    const char* const start = at;
    uint64_t value;
    // Most offsets have fewer than eight digits: one word holds them and the comma after.
    const uint64_t word = kWordDigits && end - at >= 8 ? load_word(at) : 0;
    const unsigned count = kWordDigits && end - at >= 8 ? word_digits(word) : 8;
    if (count - 1 < 7) {
      if (count > 1 && *at == '0') return false;
      value = word_value(word, count);
      at += count;
    } else {
      value = read_digits(at, end);
      const auto length = static_cast<size_t>(at - start);
      if (length == 0 || length > 19 || (length > 1 && *start == '0')) return false;
    }
    out[i] = value;
    if (value > rows || value < previous) {
      // The first value's predecessor lies in the piece before, checked once all are read.
      if (!out_of_order && (value > rows || i > 0)) out_of_order = first + i;
    }
    previous = value;
  }
  return at == end;
}

// The offsets in the form every writer gives them (brackets around plain offsets, nothing
// else), read in parallel pieces straight into their places, with the order check made on
// the way; none for any other text, which `parse_offsets` reads.
std::optional<ReadOffsets> read_writer_offsets(std::string_view text, uint64_t rows) {
  if (text.size() < 3 || text.front() != '[' || text.back() != ']') return std::nullopt;
  const std::string_view values = text.substr(1, text.size() - 2);
  const std::vector<std::string_view> pieces = split_at_commas(values);
  // Where each piece's values start: a piece holds one value more than commas.
  std::vector<size_t> firsts(pieces.size() + 1);
  tbb::parallel_for(size_t{0}, pieces.size(),
                    [&](size_t i) { firsts[i + 1] = count_commas(pieces[i]) + 1; });
  for (size_t i = 0; i < pieces.size(); ++i) firsts[i + 1] += firsts[i];
  ReadOffsets read{std::vector<uint64_t>(firsts.back()), std::nullopt};
  std::vector<std::optional<size_t>> out_of_order(pieces.size());
  std::vector<char> plain(pieces.size());
  tbb::parallel_for(size_t{0}, pieces.size(), [&](size_t i) {
    const std::span<uint64_t> out(read.values.data() + firsts[i], firsts[i + 1] - firsts[i]);
    plain[i] = read_plain_offsets(pieces[i], out, firsts[i], rows, out_of_order[i]);
  });
  if (std::find(plain.begin(), plain.end(), 0) != plain.end()) return std::nullopt;
  // The pieces' own checks, and at each piece's start the last value of the one before.
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0 && read.values[firsts[i]] < read.values[firsts[i] - 1]) {
      read.out_of_order = firsts[i];
      break;
    }
    if (out_of_order[i]) {
      read.out_of_order = out_of_order[i];
      break;
    }
  }
  return read;
}

// Unsigned integers only; anything else (a sign, a fraction, a value past 64 bits) is left
// to the general reader.
std::optional<std::vector<uint64_t>> scan_offsets(std::string_view text) {
  return scan_number_array<uint64_t>(
      text,
      [](const NumberText& number) -> std::optional<uint64_t> {
        if (!number.integral || number.text.front() == '-' || number.text.front() == 'n') {
          return std::nullopt;
        }
        return whole_number<uint64_t>(number.text);
      },
      plain_offsets);
}

// The scores of a piece in the form the writers give them: numbers with a fraction and no
// exponent (an optional minus, an integer part without leading zeros, a point, digits), each
// taken as the nearest double, then narrowed, as the general reader takes it.
std::optional<std::vector<float>> plain_scores(std::string_view piece) {
  return plain_values<float>(piece, 4,
                             [](const char*& at, const char* end) -> std::optional<float> {
                               const char* const start = at;
                               if (at != end && *at == '-') ++at;
                               const char* const whole = at;
                               while (at != end && digit(*at)) ++at;
                               const auto whole_digits = static_cast<size_t>(at - whole);
                               if (whole_digits == 0 || (whole_digits > 1 && *whole == '0'))
                                 return std::nullopt;
                               if (at == end || *at != '.') return std::nullopt;
                               const char* const fraction = ++at;
                               while (at != end && digit(*at)) ++at;
                               if (at == fraction) return std::nullopt;
                               double value = 0;
                               const auto [stop, error] = std::from_chars(start, at, value);
                               if (error != std::errc() || stop != at) return std::nullopt;
                               return static_cast<float>(value);
                             });
}

// A number or null taken as the general reader takes it: an integer as an integer, then
// widened; any other number as the nearest double; then narrowed to float; null as NaN.
std::optional<float> score_of_number(const NumberText& number) {
  if (number.text.front() == 'n') return std::numeric_limits<float>::quiet_NaN();
  // An integer is unsigned, or signed when negative (so "-0" is a plain zero).
  std::optional<double> value;
  if (!number.integral) {
    value = whole_number<double>(number.text);
  } else if (number.text.front() == '-') {
    if (auto integer = whole_number<int64_t>(number.text)) value = static_cast<double>(*integer);
  } else if (auto integer = whole_number<uint64_t>(number.text)) {
    value = static_cast<double>(*integer);
  }
  if (!value) return std::nullopt;
  return static_cast<float>(*value);
}

std::optional<std::vector<float>> scan_max_scores(std::string_view text) {
  return scan_number_array<float>(text, score_of_number, plain_scores);
}

// The score of one value's whole text, with no whitespace around it; none when it is not a
// number or null, or is out of range.
std::optional<float> score_of_text(std::string_view value) {
  PieceScanner scanner(value);
  const auto number = scanner.next_value();
  if (!number || !scanner.done() || number->text.size() != value.size()) return std::nullopt;
  return score_of_number(*number);
}

// Whether the value is a number with a fraction and no exponent of at most 40 bytes, which
// the nearest double always holds: the form writers give all but the tiniest scores.
// `at` moves past the value's text when it has that form; `end` ends the whole text.
bool plain_decimal(const char*& at, const char* end) {
  const char* const start = at;
  const char* p = at;
  if (p != end && *p == '-') ++p;
  const char* const whole = p;
  p = skip_digits(p, end);
  if (p == whole || (p - whole > 1 && *whole == '0')) return false;
  if (p == end || *p != '.') return false;
  const char* const fraction = ++p;
  p = skip_digits(p, end);
  if (p == fraction || p - start > 40) return false;
  at = p;
  return true;
}

// The values of an array's text, checked and counted but left as text, in runs that start
// about every `kRunBytes`: none unless the text is the array's brackets around values that
// `score_of_text` reads, separated by single commas, without whitespace.
constexpr size_t kRunBytes = 4096;

std::optional<TokenMaxScores> unread_max_scores(std::string_view text) {
  if (text.size() < 2 || text.front() != '[' || text.back() != ']') return std::nullopt;
  const std::string_view values = text.substr(1, text.size() - 2);
  if (values.empty()) return TokenMaxScores(values, {}, 0);
  std::vector<TokenMaxScores::Run> runs;
  std::vector<uint64_t> ends;  // where each run's text ends
  for (size_t from = 0;;) {
    runs.push_back({0, from});
    const size_t cut = from + kRunBytes < values.size() ? values.find(',', from + kRunBytes)
                                                        : std::string_view::npos;
    if (cut == std::string_view::npos) {
      ends.push_back(values.size());
      break;
    }
    ends.push_back(cut);
    from = cut + 1;
  }
  // Each run's count of values, or 0 where one does not read.
  std::vector<uint64_t> counts(runs.size());
  auto check_run = [&](size_t r) {
    const char* at = values.data() + runs[r].start;
    const char* const end = values.data() + ends[r];
    uint64_t count = 0;
    while (true) {
      const char* const value = at;
      if (!plain_decimal(at, end) || (at != end && *at != ',')) {
        // Any other form, read as the general reader reads it.
        const auto* comma = static_cast<const char*>(std::memchr(value, ',', size_t(end - value)));
        at = comma ? comma : end;
        if (!score_of_text(std::string_view(value, size_t(at - value)))) return;
      }
      ++count;
      if (at == end) break;
      ++at;
    }
    counts[r] = count;
  };
  tbb::parallel_for(size_t{0}, runs.size(), check_run);
  uint64_t total = 0;
  for (size_t r = 0; r < runs.size(); ++r) {
    if (counts[r] == 0) return std::nullopt;
    runs[r].first = total;
    total += counts[r];
  }
  return TokenMaxScores(values, std::move(runs), total);
}

Result<std::vector<uint64_t>> parse_offsets(std::string_view text) {
  if (auto scanned = scan_offsets(text)) return std::move(*scanned);
  auto json = parse_json(text);
  if (!json) return std::unexpected(std::move(json.error()));
  if (!json->is_array())
    return std::unexpected(json_form_error(kOffsetsKey, "an array of unsigned integers"));
  std::vector<uint64_t> offsets;
  offsets.reserve(json->size());
  for (const Json& value : *json) {
    if (!value.is_number_unsigned()) {
      return std::unexpected(json_form_error(kOffsetsKey, "an array of unsigned integers"));
    }
    offsets.push_back(value.get<uint64_t>());
  }
  return offsets;
}

// Stored offsets must ascend within the file, or a token's row range would run backwards or
// past the end.
Result<ReadOffsets> read_offsets(std::string_view text, uint64_t rows) {
  if (auto read = read_writer_offsets(text, rows)) return std::move(*read);
  QUARN_ASSIGN_OR_RETURN(std::vector<uint64_t> values, parse_offsets(text));
  ReadOffsets read{std::move(values), std::nullopt};
  for (size_t t = 0; t < read.values.size(); ++t) {
    const uint64_t previous = t == 0 ? 0 : read.values[t - 1];
    if (read.values[t] < previous || read.values[t] > rows) {
      read.out_of_order = t;
      break;
    }
  }
  return read;
}

// Absent for the JSON null. A null element stands for a score that JSON cannot write (NaN).
Result<std::optional<TokenMaxScores>> parse_max_scores(const std::string& text) {
  if (auto unread = unread_max_scores(text)) return unread;
  if (auto scanned = scan_max_scores(text)) return TokenMaxScores(std::move(*scanned));
  auto json = parse_json(text);
  if (!json) return std::unexpected(std::move(json.error()));
  if (json->is_null()) return std::optional<TokenMaxScores>();
  if (!json->is_array())
    return std::unexpected(json_form_error(kMaxScoresKey, "an array of numbers or null"));
  std::vector<float> scores;
  scores.reserve(json->size());
  for (const Json& value : *json) {
    if (value.is_null()) {
      scores.push_back(std::numeric_limits<float>::quiet_NaN());
    } else if (value.is_number()) {
      scores.push_back(static_cast<float>(value.get<double>()));
    } else {
      return std::unexpected(json_form_error(kMaxScoresKey, "an array of numbers or null"));
    }
  }
  return TokenMaxScores(std::move(scores));
}

}  // namespace

uint64_t inverted_cache_size_from(std::optional<std::string_view> setting) {
  if (!setting) return kDefaultInvertedCacheSize;
  std::string_view text = *setting;
  if (text.starts_with('+')) text.remove_prefix(1);
  return quarn_core::parse_unsigned_setting(text).value_or(kDefaultInvertedCacheSize);
}

uint64_t inverted_cache_size() {
  // A plain integer: nothing to destroy at exit.
  static const uint64_t size = [] {
    const char* text = std::getenv(kInvertedCacheSizeSetting.data());
    return inverted_cache_size_from(text ? std::optional<std::string_view>(text) : std::nullopt);
  }();
  return size;
}

TokenMaxScores::TokenMaxScores(std::vector<float> values)
    : values_(std::move(values)), count_(values_.size()) {}

TokenMaxScores::TokenMaxScores(std::string_view values, std::vector<Run> runs, uint64_t count)
    : text_(values), runs_(std::move(runs)), count_(count) {}

float TokenMaxScores::at(uint64_t token) const {
  if (runs_.empty()) return values_[token];
  const auto run = std::prev(std::upper_bound(
      runs_.begin(), runs_.end(), token, [](uint64_t t, const Run& r) { return t < r.first; }));
  const char* at = text_.data() + run->start;
  const char* const end = text_.data() + text_.size();
  for (uint64_t t = run->first; t < token; ++t)
    at = static_cast<const char*>(std::memchr(at, ',', size_t(end - at))) + 1;
  const auto* comma = static_cast<const char*>(std::memchr(at, ',', size_t(end - at)));
  // Every value was checked at open.
  return *score_of_text(std::string_view(at, size_t((comma ? comma : end) - at)));
}

std::vector<float> TokenMaxScores::all() const {
  if (runs_.empty()) return values_;
  std::vector<float> out;
  out.reserve(count_);
  const char* at = text_.data();
  const char* const end = at + text_.size();
  for (uint64_t t = 0; t < count_; ++t) {
    const auto* comma = static_cast<const char*>(std::memchr(at, ',', size_t(end - at)));
    const char* const stop = comma ? comma : end;
    out.push_back(*score_of_text(std::string_view(at, size_t(stop - at))));
    at = stop + 1;
  }
  return out;
}

std::optional<float> InvertedListReader::max_score(uint32_t token_id) const {
  if (!max_scores_) return std::nullopt;
  return max_scores_->at(token_id);
}

std::optional<std::vector<float>> InvertedListReader::max_scores() const {
  if (!max_scores_) return std::nullopt;
  return max_scores_->all();
}

InvertedListReader::InvertedListReader(std::shared_ptr<const IndexFileReader> reader,
                                       std::vector<uint64_t> offsets,
                                       std::optional<TokenMaxScores> max_scores, bool has_position,
                                       uint64_t cache_size)
    : reader_(std::move(reader)),
      offsets_(std::move(offsets)),
      max_scores_(std::move(max_scores)),
      has_position_(has_position),
      cache_size_(cache_size),
      postings_(PostingCache::Options{
          .max_capacity = cache_size,
          .weigher =
              [](const uint32_t&, const std::shared_ptr<const PostingList>& list) {
                return uint64_t{8 + 4} * list->size() + sizeof(PostingList);
              }}),
      positions_(PositionCache::Options{
          .max_capacity = cache_size,
          .weigher = [](const uint32_t&, const std::shared_ptr<const columnar::ListArray>& lists) {
            return static_cast<uint64_t>(lists->array_memory_size());
          }}) {}

Result<std::pair<uint64_t, uint64_t>> InvertedListReader::rows_of(uint32_t token_id) const {
  if (token_id >= offsets_.size()) {
    return std::unexpected(
        QuarnError::index(fmt::format("{}: token id {} has no posting list (the file holds {})",
                                      kInvertFile, token_id, offsets_.size())));
  }
  const uint64_t start = offsets_[token_id];
  const uint64_t end =
      token_id + 1 < offsets_.size() ? offsets_[token_id + 1] : reader_->row_count();
  return std::pair{start, end};
}

Result<uint64_t> InvertedListReader::posting_len(uint32_t token_id) const {
  auto rows = rows_of(token_id);
  if (!rows) return std::unexpected(std::move(rows.error()));
  return rows->second - rows->first;
}

Result<columnar::RecordBatchRef> InvertedListReader::posting_batch(uint32_t token_id,
                                                                   bool with_positions) const {
  return posting_batches(token_id, token_id + 1, with_positions);
}

Result<columnar::RecordBatchRef> InvertedListReader::posting_batches(uint32_t first, uint32_t end,
                                                                     bool with_positions) const {
  auto from = rows_of(first);
  if (!from) return std::unexpected(std::move(from.error()));
  auto to = rows_of(end - 1);
  if (!to) return std::unexpected(std::move(to.error()));
  std::vector<std::string> columns{std::string(quarn_core::kRowIdColumn),
                                   std::string(kFrequencyColumn)};
  if (with_positions) columns.emplace_back(kPositionColumn);
  return reader_->read_rows_bare(from->first, to->second, columns);
}

Result<PostingList> InvertedListReader::load_posting_list(uint32_t token_id,
                                                          bool with_positions) const {
  using Loaded = std::expected<std::shared_ptr<const PostingList>, std::string>;
  auto list = postings_.try_get_with(token_id, [&]() -> Loaded {
    auto batch = posting_batch(token_id, false);
    if (!batch) return std::unexpected(batch.error().to_string());
    auto row_ids = stored_column<columnar::UInt64Array>(**batch, quarn_core::kRowIdColumn,
                                                        kInvertFile, DataType::uint64());
    if (!row_ids) return std::unexpected(row_ids.error().to_string());
    auto frequencies = stored_column<columnar::Float32Array>(**batch, kFrequencyColumn, kInvertFile,
                                                             DataType::float32());
    if (!frequencies) return std::unexpected(frequencies.error().to_string());
    return std::make_shared<const PostingList>(
        posting_list_new(std::move(*row_ids), std::move(*frequencies), max_score(token_id)));
  });
  if (!list) return std::unexpected(quarn_core::io_error_from_message(list.error()));
  PostingList result = **list;
  if (!with_positions) return result;

  using LoadedPositions = std::expected<std::shared_ptr<const columnar::ListArray>, std::string>;
  auto positions = positions_.try_get_with(token_id, [&]() -> LoadedPositions {
    const QuarnError missing = QuarnError::index(
        "position is not found but required for phrase queries, try recreating the index with "
        "position");
    if (!has_position_) return std::unexpected(missing.to_string());
    auto rows = rows_of(token_id);
    if (!rows) return std::unexpected(rows.error().to_string());
    const std::string column(kPositionColumn);
    auto batch = reader_->read_rows_bare(rows->first, rows->second, std::span(&column, 1));
    if (!batch) return std::unexpected(batch.error().to_string());
    const columnar::ArrayRef lists_column = (*batch)->column_by_name(kPositionColumn);
    if (!lists_column) return std::unexpected(missing.to_string());
    auto lists = columnar::downcast<columnar::ListArray>(lists_column);
    if (!lists || lists->values()->type() != DataType::int32()) {
      return std::unexpected(
          QuarnError::index(fmt::format("{}: column {} must be List<Int32>, got {}", kInvertFile,
                                        kPositionColumn, lists_column->type().to_string()))
              .to_string());
    }
    return lists;
  });
  if (!positions) return std::unexpected(quarn_core::io_error_from_message(positions.error()));
  result.positions = std::move(*positions);
  return result;
}

Result<std::shared_ptr<const InvertedListReader>> load_inverted_postings(
    const IndexFileStore& store) {
  auto reader = store.open_file(kInvertFile);
  if (!reader) return std::unexpected(std::move(reader.error()));
  const quarn_core::Schema& schema = (*reader)->schema();
  const auto offsets_text = schema.metadata.find(std::string(kOffsetsKey));
  if (offsets_text == schema.metadata.end()) {
    return std::unexpected(quarn_core::io_error_from_message("offsets not found"));
  }
  const auto scores_text = schema.metadata.find(std::string(kMaxScoresKey));
  // The two arrays are read side by side; their errors still come in the order offsets,
  // then max scores.
  const uint64_t rows = (*reader)->row_count();
  std::optional<Result<ReadOffsets>> parsed_offsets;
  std::optional<Result<std::optional<TokenMaxScores>>> parsed_scores;
  tbb::parallel_invoke([&] { parsed_offsets = read_offsets(offsets_text->second, rows); },
                       [&] {
                         if (scores_text != schema.metadata.end()) {
                           parsed_scores = parse_max_scores(scores_text->second);
                         }
                       });
  auto& read = *parsed_offsets;
  if (!read) return std::unexpected(std::move(read.error()));
  if (read->out_of_order) {
    const size_t t = *read->out_of_order;
    return std::unexpected(QuarnError::index(
        fmt::format("{}: offset {} of token {} is out of order or beyond the file's {} rows",
                    kInvertFile, read->values[t], t, rows)));
  }
  std::vector<uint64_t>& offsets = read->values;
  std::optional<TokenMaxScores> max_scores;
  if (parsed_scores) {
    auto& parsed = *parsed_scores;
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    max_scores = std::move(*parsed);
    if (max_scores && max_scores->size() != offsets.size()) {
      return std::unexpected(QuarnError::index(fmt::format(
          "{}: {} max scores for {} tokens", kInvertFile, max_scores->size(), offsets.size())));
    }
  }
  const bool has_position = quarn_core::field_by_path(schema, kPositionColumn) != nullptr;
  return std::make_shared<const InvertedListReader>(std::move(*reader), std::move(offsets),
                                                    std::move(max_scores), has_position,
                                                    inverted_cache_size());
}

}  // namespace quarn_index
