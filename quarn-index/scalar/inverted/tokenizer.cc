/*
 * Splits text into index tokens and runs the configured filters over each piece. `build_tokenizer`
 * checks a configuration and fills a `State` with the parsed base, an optional stemmer and an
 * optional stop-word set. `tokenize` then repairs ill-formed text, lets `split` find the byte
 * ranges, and filters each range on its way to the sink. One table, indexed by the enum's value,
 * gives names, stemming algorithms and stop-word files to all of these steps. Clones share the
 * constant stop-word set but each gets its own stemmer, because a stemmer holds the result of its
 * last call.
 */
#include "quarn-index/scalar/inverted/tokenizer.h"

#include <libstemmer.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <array>
#include <climits>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "quarn-core/json_error.h"
#include "quarn-index/scalar/text_folding.h"

namespace quarn_index {

// The bytes of the stop-word files beside this source, compiled in by the build.
std::string_view stop_word_file(std::string_view file_name);

namespace {

struct LanguageInfo {
  std::string_view name;
  std::string_view stemmer;     // the stemming algorithm's name
  std::string_view stop_words;  // the stop-word file; empty when the language has none
  size_t stop_word_count;
};

// The rows must keep the order of `Language`, since the enum's value is the index: German is 6 and
// takes the seventh row. A count has to change together with its file, because `stop_word_count`
// answers from here without reading the words.
constexpr std::array<LanguageInfo, kLanguageCount> kLanguages = {{
    {"Arabic", "arabic", "", 0},
    {"Danish", "danish", "stop_words_danish.txt", 94},
    {"Dutch", "dutch", "stop_words_dutch.txt", 101},
    {"English", "english", "stop_words_english.txt", 33},
    {"Finnish", "finnish", "stop_words_finnish.txt", 234},
    {"French", "french", "stop_words_french.txt", 154},
    {"German", "german", "stop_words_german.txt", 231},
    {"Greek", "greek", "", 0},
    {"Hungarian", "hungarian", "stop_words_hungarian.txt", 199},
    {"Italian", "italian", "stop_words_italian.txt", 279},
    {"Norwegian", "norwegian", "stop_words_norwegian.txt", 172},
    {"Portuguese", "portuguese", "stop_words_portuguese.txt", 203},
    {"Romanian", "romanian", "", 0},
    {"Russian", "russian", "stop_words_russian.txt", 159},
    {"Spanish", "spanish", "stop_words_spanish.txt", 308},
    {"Swedish", "swedish", "stop_words_swedish.txt", 114},
    {"Tamil", "tamil", "", 0},
    {"Turkish", "turkish", "", 0},
}};

// Indexes without a range check, so the value must be below `kLanguageCount`; `build_tokenizer`
// and `stop_word_list` test that first.
const LanguageInfo& info(Language language) {
  return kLanguages[static_cast<size_t>(language)];
}

// `is_transparent`, together with `std::equal_to<>`, lets `contains` look up a string_view without
// building a std::string for every token.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};
using StopWordSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;

// One word a line; blank lines and surrounding white space are ignored.
std::vector<std::string> stop_word_lines(std::string_view file) {
  std::vector<std::string> words;
  while (!file.empty()) {
    // A last line without a newline gives npos, which the minimum turns into the file's length.
    // For "a\nbc" the first pass drops 2 bytes; the second finds `end` 2, and min(3, 2) empties
    // the view instead of running past it.
    const size_t end = std::min(file.find('\n'), file.size());
    std::string_view line = file.substr(0, end);
    file.remove_prefix(std::min(end + 1, file.size()));
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    if (!line.empty()) words.emplace_back(line);
  }
  return words;
}

enum class BaseTokenizer { Simple, Whitespace, Raw };

std::optional<BaseTokenizer> parse_base(std::string_view name) {
  if (name == "simple") return BaseTokenizer::Simple;
  if (name == "whitespace") return BaseTokenizer::Whitespace;
  if (name == "raw") return BaseTokenizer::Raw;
  return std::nullopt;
}

struct StemmerDeleter {
  void operator()(sb_stemmer* stemmer) const { sb_stemmer_delete(stemmer); }
};
using Stemmer = std::unique_ptr<sb_stemmer, StemmerDeleter>;

Result<Stemmer> make_stemmer(Language language) {
  // libstemmer wants a null-terminated name, which a string_view does not promise, hence the copy.
  const std::string algorithm(info(language).stemmer);
  Stemmer stemmer(sb_stemmer_new(algorithm.c_str(), "UTF_8"));
  if (!stemmer) {
    return std::unexpected(QuarnError::internal(
        fmt::format("the stemmer for {} could not be created", language_name(language))));
  }
  return stemmer;
}

// Other numbers count too, so "²" and "½" belong to words, while a currency sign such as "€" ends
// one.
bool is_word_character(UChar32 c) {
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const int8_t type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// A mark continues the word it follows, so that a letter written with a combining accent
// (or an Indic vowel sign or virama) does not split the word.
bool is_mark(UChar32 c) {
  const int8_t type = u_charType(c);
  return type == U_NON_SPACING_MARK || type == U_COMBINING_SPACING_MARK || type == U_ENCLOSING_MARK;
}

bool is_ascii_alnum(uint8_t b) {
  return (b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z');
}

// The range '\t' to '\r' takes in tab, line feed, vertical tab, form feed and carriage return,
// which with the space are the ASCII members of Unicode White_Space; both branches of `split`
// therefore agree on what a space is.
bool is_ascii_space(uint8_t b) {
  return b == ' ' || (b >= '\t' && b <= '\r');
}

// Calls `emit(begin, end)` for each token of the base tokenizer, in text order; `text` is
// valid UTF-8.
template <class Emit>
void split(BaseTokenizer base, std::string_view text, Emit&& emit) {
  // Empty text still gives one empty token here, while the other two bases give none.
  if (base == BaseTokenizer::Raw) {
    emit(size_t{0}, text.size());
    return;
  }
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int64_t>(text.size());
  int64_t i = 0;
  int64_t start = -1;  // the current token's first byte, or -1 outside one
  while (i < length) {
    // Kept because `i` moves past the character before it is judged, and a token ends before its
    // separator. In "ab, c" the comma at 2 emits (0, 2), and "c" starts at 4 and is emitted as (4,
    // 5) after the loop.
    const int64_t at = i;
    bool inside;
    if (s[i] < 0x80) {
      inside = base == BaseTokenizer::Simple ? is_ascii_alnum(s[i]) : !is_ascii_space(s[i]);
      ++i;
    } else {
      UChar32 c;
      U8_NEXT(s, i, length, c);
      if (base == BaseTokenizer::Simple) {
        // A mark only extends an open word; one that is not itself alphabetic cannot start a
        // token.
        inside = is_word_character(c) || (start >= 0 && is_mark(c));
      } else {
        inside = !u_isUWhiteSpace(c);
      }
    }
    if (inside && start < 0) {
      start = at;
    } else if (!inside && start >= 0) {
      emit(static_cast<size_t>(start), static_cast<size_t>(at));
      start = -1;
    }
  }
  if (start >= 0) emit(static_cast<size_t>(start), text.size());
}

}  // namespace

// Checks the range itself, so a byte cast to `Language` that names no member can still be printed.
std::string_view language_name(Language language) {
  const auto index = static_cast<size_t>(language);
  return index < kLanguageCount ? kLanguages[index].name : std::string_view("Unknown");
}

std::optional<Language> parse_language(std::string_view name) {
  for (size_t i = 0; i < kLanguageCount; ++i) {
    if (kLanguages[i].name == name) return static_cast<Language>(i);
  }
  return std::nullopt;
}

std::optional<size_t> stop_word_count(Language language) {
  const LanguageInfo& language_info = info(language);
  if (language_info.stop_words.empty()) return std::nullopt;
  return language_info.stop_word_count;
}

std::vector<std::string> stop_word_list(Language language) {
  if (static_cast<size_t>(language) >= kLanguageCount) return {};
  const LanguageInfo& language_info = info(language);
  if (language_info.stop_words.empty()) return {};
  return stop_word_lines(stop_word_file(language_info.stop_words));
}

TokenizerConfig default_tokenizer_config() {
  return TokenizerConfig{};
}

// Defined here so that the header needs neither libstemmer nor the set type. The moves and the
// destructor are defaulted below it because `unique_ptr` needs the complete type to destroy it.
struct TokenAnalyzer::State {
  TokenizerConfig config;
  BaseTokenizer base = BaseTokenizer::Simple;
  Stemmer stemmer;                                // set when stemming
  std::shared_ptr<const StopWordSet> stop_words;  // set when removing stop words
};

TokenAnalyzer::TokenAnalyzer(std::unique_ptr<State> state) : state_(std::move(state)) {}
TokenAnalyzer::TokenAnalyzer(TokenAnalyzer&&) noexcept = default;
TokenAnalyzer& TokenAnalyzer::operator=(TokenAnalyzer&&) noexcept = default;
TokenAnalyzer::~TokenAnalyzer() = default;

// A moved-from analyzer has no state, so it may only be assigned to or destroyed.
const TokenizerConfig& TokenAnalyzer::config() const {
  return state_->config;
}

Result<TokenAnalyzer> TokenAnalyzer::clone() const {
  auto state = std::make_unique<State>();
  state->config = state_->config;
  state->base = state_->base;
  state->stop_words = state_->stop_words;
  if (state_->stemmer) {
    QUARN_ASSIGN_OR_RETURN(state->stemmer, make_stemmer(state_->config.language));
  }
  return TokenAnalyzer(std::move(state));
}

void TokenAnalyzer::tokenize(std::string_view text, const TokenSink& sink) {
  // Declared outside the branch because `text`, and the tokens cut from it, view this string until
  // the end of the call.
  std::string repaired;
  if (!is_ascii(text) && !is_valid_utf8(text)) {
    repaired = repair_utf8(text);
    text = repaired;
  }
  const State& state = *state_;
  const TokenizerConfig& config = state.config;
  uint32_t position = 0;
  std::string owned;
  split(state.base, text, [&](size_t begin, size_t end) {
    // The number is taken before any filter can return, which is what leaves the gaps: with stop
    // words removed, "the cat" gives "cat" at 1.
    const uint32_t at = position++;
    std::string_view token = text.substr(begin, end - begin);
    // Measures the bytes as they stand in the text, before lower-casing can change their number; a
    // limit of 40 keeps 39 bytes and drops 40.
    if (config.max_token_length && token.size() >= *config.max_token_length) return;
    if (config.lower_case) {
      owned = lower_case(token);
      token = owned;
    }
    // libstemmer takes the length as an int, so a longer token passes unstemmed.
    if (state.stemmer && token.size() <= INT_MAX) {
      const sb_symbol* stemmed =
          sb_stemmer_stem(state.stemmer.get(), reinterpret_cast<const sb_symbol*>(token.data()),
                          static_cast<int>(token.size()));
      // A stemmer that runs out of memory leaves the token as it is.
      if (stemmed != nullptr) {
        // The result lies in the stemmer's own buffer and lasts only until its next call. Copying
        // it into `owned` is possible even when `token` views `owned`, as the stemmer has finished
        // reading by then.
        owned.assign(reinterpret_cast<const char*>(stemmed),
                     static_cast<size_t>(sb_stemmer_length(state.stemmer.get())));
        token = owned;
      }
    }
    // The set holds the words as the files write them, so it is the lower-cased and stemmed form
    // that must match; a stop word whose stem is not listed stays.
    if (state.stop_words && state.stop_words->contains(token)) return;
    if (config.ascii_folding) {
      owned = fold_to_ascii(token);
      token = owned;
    }
    sink(token, at);
  });
}

std::vector<Token> TokenAnalyzer::tokenize(std::string_view text) {
  std::vector<Token> tokens;
  tokenize(text, [&](std::string_view token, uint32_t position) {
    // The sink's view ends with the call, since the next token reuses `owned`, so the text is
    // copied.
    tokens.push_back(Token{std::string(token), position});
  });
  return tokens;
}

Result<TokenAnalyzer> build_tokenizer(const TokenizerConfig& config) {
  const std::optional<BaseTokenizer> base = parse_base(config.base_tokenizer);
  if (!base) {
    return std::unexpected(
        quarn_core::invalid_input_error_owned("unknown base tokenizer " + config.base_tokenizer));
  }
  // Must come before `info` and `make_stemmer`, which index the table with this value.
  if (static_cast<size_t>(config.language) >= kLanguageCount) {
    return std::unexpected(quarn_core::invalid_input_error_owned(
        fmt::format("unknown language {}", static_cast<int>(config.language))));
  }
  auto state = std::make_unique<TokenAnalyzer::State>();
  state->config = config;
  state->base = *base;
  if (config.remove_stop_words) {
    const LanguageInfo& language = info(config.language);
    // Refused rather than ignored, so that a configuration never claims a filter that does
    // nothing.
    if (language.stop_words.empty()) {
      return std::unexpected(quarn_core::invalid_input_error_owned(
          fmt::format("removing stop words for language {} is not supported yet", language.name)));
    }
    std::vector<std::string> words = stop_word_list(config.language);
    state->stop_words = std::make_shared<const StopWordSet>(std::make_move_iterator(words.begin()),
                                                            std::make_move_iterator(words.end()));
  }
  if (config.stem) {
    QUARN_ASSIGN_OR_RETURN(state->stemmer, make_stemmer(config.language));
  }
  return TokenAnalyzer(std::move(state));
}

}  // namespace quarn_index
