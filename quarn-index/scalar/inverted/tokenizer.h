#pragma once

// The text analyzer of a full-text index and its stored description. An index tokenises its
// column and every query with the one analyzer its `TokenizerConfig` describes; a text
// tokenised any other way does not match the stored tokens.
//
// An analyzer is a base tokenizer ("simple", "whitespace" or "raw") followed by the filters
// the configuration enables, always in this order: length limit, lower-casing, stemming,
// stop-word removal, ASCII folding. Positions are numbered by the base tokenizer (0, 1, ...)
// and never renumbered, so a dropped token leaves a gap.

#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarn-core/error.h"

namespace quarn_index {

using quarn_core::QuarnError;
using quarn_core::Result;

// Stored as one byte; the values and names are stored too.
enum class Language : uint8_t {
  Arabic = 0,
  Danish = 1,
  Dutch = 2,
  English = 3,
  Finnish = 4,
  French = 5,
  German = 6,
  Greek = 7,
  Hungarian = 8,
  Italian = 9,
  Norwegian = 10,
  Portuguese = 11,
  Romanian = 12,
  Russian = 13,
  Spanish = 14,
  Swedish = 15,
  Tamil = 16,
  Turkish = 17,
};
inline constexpr size_t kLanguageCount = 18;

// The member's name: its display text and its JSON form ("English").
std::string_view language_name(Language language);
// The member of that exact name (case matters), or none.
std::optional<Language> parse_language(std::string_view name);
// The number of words of the language's stop-word list, or none for a language without one.
std::optional<size_t> stop_word_count(Language language);
// The words of the language's stop-word list in file order; empty for a language without one.
std::vector<std::string> stop_word_list(Language language);

struct TokenizerConfig {
  std::string base_tokenizer = "simple";
  Language language = Language::English;
  // Tokens this many bytes long or longer are dropped; none keeps every length.
  std::optional<uint64_t> max_token_length = 40;
  bool lower_case = true;
  bool stem = false;
  bool remove_stop_words = false;
  bool ascii_folding = false;

  friend bool operator==(const TokenizerConfig&, const TokenizerConfig&) = default;
};

TokenizerConfig default_tokenizer_config();

// Compact JSON with the seven keys in field order; an absent length is null. A base tokenizer
// name that is not valid UTF-8 cannot be written: `Arrow` with the writer's message.
Result<std::string> tokenizer_config_to_json(const TokenizerConfig& config);

// Reads the JSON object (keys in any order, unknown keys skipped, `max_token_length` missing
// or null read as absent) or the array of the seven values in field order. Every failure
// (malformed JSON, a value of the wrong type, a missing or repeated key, an unknown language,
// an array of another length) is `Arrow` with the reader's description.
Result<TokenizerConfig> tokenizer_config_from_json(std::string_view json);

struct Token {
  std::string text;
  uint32_t position = 0;

  friend bool operator==(const Token&, const Token&) = default;
};

// Owned and thread-compatible: one task uses an analyzer at a time; parallel work clones it.
// Clones share the immutable stop-word set and nothing else.
class TokenAnalyzer {
 public:
  // Called with each token that passes the filters; the text view lives until the call
  // returns.
  using TokenSink = std::function<void(std::string_view text, uint32_t position)>;

  TokenAnalyzer(TokenAnalyzer&&) noexcept;
  TokenAnalyzer& operator=(TokenAnalyzer&&) noexcept;
  ~TokenAnalyzer();

  // An independent analyzer with the same chain. Fails only when the stemmer cannot be made
  // (out of memory).
  Result<TokenAnalyzer> clone() const;

  // Text that is not valid UTF-8 is read with each ill-formed sequence as U+FFFD, so every
  // token is valid UTF-8.
  void tokenize(std::string_view text, const TokenSink& sink);
  std::vector<Token> tokenize(std::string_view text);

  const TokenizerConfig& config() const;

 private:
  struct State;
  explicit TokenAnalyzer(std::unique_ptr<State> state);
  friend Result<TokenAnalyzer> build_tokenizer(const TokenizerConfig& config);

  std::unique_ptr<State> state_;
};

// `InvalidInput` "unknown base tokenizer <name>" for a name other than the three, checked
// first; `InvalidInput` "removing stop words for language <name> is not supported yet" when
// stop-word removal is asked for Arabic, Greek, Romanian, Tamil or Turkish.
Result<TokenAnalyzer> build_tokenizer(const TokenizerConfig& config);

}  // namespace quarn_index

template <>
struct fmt::formatter<quarn_index::Language> : fmt::formatter<std::string_view> {
  auto format(quarn_index::Language language, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(quarn_index::language_name(language), ctx);
  }
};
