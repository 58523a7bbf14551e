/*
 * Pins down what the analyzer emits and how its configuration is stored. The configuration tests
 * compare written JSON byte for byte and match the reader's messages; the analyzer tests mostly go
 * through `tokens_of`, which builds an analyzer and returns tokens with their positions. Many
 * tests loop over a table of cases under `SCOPED_TRACE`, so that a failure names its case. Exact
 * stems, positions and word counts matter because stored tokens have to match those made later
 * from a query.
 */
#include "quarn-index/scalar/inverted/tokenizer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

namespace quarn_index {
namespace {

using quarn_core::QuarnErrorKind;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The compiler joins the two literals into one line without spaces; a change of key order or
// spacing in the writer fails the comparison.
constexpr std::string_view kDefaultJson =
    R"({"base_tokenizer":"simple","language":"English","max_token_length":40,)"
    R"("lower_case":true,"stem":false,"remove_stop_words":false,"ascii_folding":false})";

TEST(TokenizerConfigJson, DefaultIsWrittenExactlyAndReadsBack) {
  const TokenizerConfig config = default_tokenizer_config();
  EXPECT_EQ(config.base_tokenizer, "simple");
  EXPECT_EQ(config.language, Language::English);
  EXPECT_EQ(config.max_token_length, 40u);
  EXPECT_TRUE(config.lower_case);
  EXPECT_FALSE(config.stem || config.remove_stop_words || config.ascii_folding);
  auto json = tokenizer_config_to_json(config);
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ(*json, kDefaultJson);
  auto read = tokenizer_config_from_json(*json);
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(*read, config);
}

// Each value differs from its default, so a field lost in writing or reading shows up. Turkish
// with stop-word removal could not be built, but the JSON form does not judge combinations.
TEST(TokenizerConfigJson, EveryFieldRoundTrips) {
  TokenizerConfig config{"whitespace", Language::Turkish, std::nullopt, false, true, true, true};
  auto json = tokenizer_config_to_json(config);
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ(*json,
            R"({"base_tokenizer":"whitespace","language":"Turkish","max_token_length":null,)"
            R"("lower_case":false,"stem":true,"remove_stop_words":true,"ascii_folding":true})");
  auto read = tokenizer_config_from_json(*json);
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(*read, config);
}

TEST(TokenizerConfigJson, LanguageNamesAreStoredInOrder) {
  const char* names[] = {"Arabic",   "Danish",  "Dutch",     "English", "Finnish",   "French",
                         "German",   "Greek",   "Hungarian", "Italian", "Norwegian", "Portuguese",
                         "Romanian", "Russian", "Spanish",   "Swedish", "Tamil",     "Turkish"};
  // A language added to the enum and its count fails here until its name is listed.
  ASSERT_EQ(std::size(names), kLanguageCount);
  for (size_t i = 0; i < kLanguageCount; ++i) {
    // The position in the list is cast to the enum, so this fixes the stored numbers along with
    // the names, and checks the table, the formatter and the parser against one another.
    const auto language = static_cast<Language>(i);
    EXPECT_EQ(language_name(language), names[i]);
    EXPECT_EQ(fmt::format("{}", language), names[i]);
    EXPECT_EQ(parse_language(names[i]), language);
  }
}

TEST(TokenizerConfigJson, TheReaderAcceptsAndRefuses) {
  // Leaves out `max_token_length`, so that each case can add its own or none.
  const std::string body =
      R"("base_tokenizer":"raw","language":"German","lower_case":false,"stem":true,)"
      R"("remove_stop_words":false,"ascii_folding":true)";
  struct Case {
    std::string json;
    // The inner optional is the length itself: an empty inner one means the text is accepted with
    // no limit, which is not the same as an empty outer one.
    std::optional<std::optional<uint64_t>> length;  // none: refused
    std::string message;                            // part of the reader's description
  };
  // Cases that cut `body` at its first comma put another field in place of "base_tokenizer". The
  // "english" case thus still holds a second "language", but reading stops at the first. The
  // sequence case skips 12 characters, the length of `,"stem":true`, to put an array in its place.
  const Case cases[] = {
      {"{" + body + "}", std::optional<uint64_t>{}, ""},
      {"{" + body + R"(,"max_token_length":null})", std::optional<uint64_t>{}, ""},
      {R"({"max_token_length":7,)" + body + "}", 7u, ""},
      {"{" + body + R"(,"extra":{"nested":[1,{"stem":3}]},"more":null})", std::optional<uint64_t>{},
       ""},
      {R"({"base_tokenizer":"raw","language":"German","lower_case":false,)"
       R"("remove_stop_words":false,"ascii_folding":true})",
       std::nullopt, "missing field `stem`"},
      {"{" + body + R"(,"stem":false})", std::nullopt, "duplicate field `stem`"},
      {R"({"language":"english")" + body.substr(body.find(',')) + "}", std::nullopt,
       "unknown language `english`"},
      {"{" + body + R"(,"max_token_length":-1})", std::nullopt, "invalid type: integer `-1`"},
      {"{" + body + R"(,"max_token_length":1.5})", std::nullopt, "floating point"},
      {R"({"base_tokenizer":1)" + body.substr(body.find(',')) + "}", std::nullopt,
       "invalid type: integer `1`"},
      {R"({"stem":[true])" + body.substr(body.find(",\"stem\":true") + 12) + "}", std::nullopt,
       "invalid type: sequence"},
      {R"(["simple","Greek",40,true,false,false,false])", 40u, ""},
      {R"(["simple","Greek",null,true,false,false,false])", std::optional<uint64_t>{}, ""},
      {R"(["simple","Greek",40,true,false,false])", std::nullopt, "invalid length 6"},
      {R"(["simple","Greek",40,true,false,false,false,1])", std::nullopt, "invalid length 8"},
      {R"("simple")", std::nullopt, "invalid type"},
      {"{" + body, std::nullopt, "parse error"},
      {"", std::nullopt, "parse error"},
      {"{" + body + "} x", std::nullopt, "parse error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto read = tokenizer_config_from_json(c.json);
    if (!c.length) {
      ASSERT_FALSE(read.has_value());
      // Syntax errors and wrong contents share one kind, so only the message tells them apart.
      EXPECT_EQ(read.error().kind(), QuarnErrorKind::Arrow);
      EXPECT_THAT(read.error().text(), ::testing::HasSubstr(c.message));
      continue;
    }
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(read->max_token_length, *c.length);
    // The first character gives the form: accepted objects share the values of `body`, accepted
    // arrays name Greek. The empty text is among the refused cases and never gets here.
    if (c.json.front() == '{') {
      EXPECT_EQ(read->base_tokenizer, "raw");
      EXPECT_EQ(read->language, Language::German);
      EXPECT_FALSE(read->lower_case);
      EXPECT_TRUE(read->stem);
      EXPECT_TRUE(read->ascii_folding);
    } else {
      EXPECT_EQ(read->language, Language::Greek);
    }
  }
}

TEST(TokenizerConfigJson, UnwritableNameIsAnArrowError) {
  TokenizerConfig config;
  // The byte 0xff occurs nowhere in valid UTF-8, so the writer must refuse the name.
  config.base_tokenizer = "\xff";
  auto json = tokenizer_config_to_json(config);
  ASSERT_FALSE(json.has_value());
  EXPECT_EQ(json.error().kind(), QuarnErrorKind::Arrow);
}

std::vector<Token> tokens_of(const TokenizerConfig& config, std::string_view text) {
  auto analyzer = build_tokenizer(config);
  EXPECT_TRUE(analyzer.has_value()) << analyzer.error();
  // ASSERT macros need a function returning void, so the failure is recorded above and an empty
  // list returned, which keeps the analyzer from being used without a value.
  if (!analyzer) return {};
  return analyzer->tokenize(text);
}

// The other fields keep their defaults, so the 40-byte limit also holds for "raw" text.
TokenizerConfig with(std::string base, bool lower_case) {
  TokenizerConfig config;
  config.base_tokenizer = std::move(base);
  config.lower_case = lower_case;
  return config;
}

TEST(TokenAnalyzer, BaseTokenizersAndLowerCasing) {
  struct Case {
    TokenizerConfig config;
    std::string_view text;
    std::vector<Token> tokens;
  };
  // In the mixed line the double space, "€", the dash and the no-break space all separate, yet no
  // empty token appears and no number is skipped: "12" is 2 and "été" is 3.
  const Case cases[] = {
      {with("simple", true), "Hello, World!", {{"hello", 0}, {"world", 1}}},
      {with("simple", false), "Hello, World!", {{"Hello", 0}, {"World", 1}}},
      {with("whitespace", true), "Hello, World!", {{"hello,", 0}, {"world!", 1}}},
      {with("whitespace", false), "Hello, World!", {{"Hello,", 0}, {"World!", 1}}},
      {with("raw", true), "Hello, World!", {{"hello, world!", 0}}},
      {with("raw", false), "Hello, World!", {{"Hello, World!", 0}}},
      // Unicode letters, digits and spaces; a combining accent stays in its word.
      {with("simple", true),
       "Ça  coûte 12€—ÉTÉ\u00a0x2 cafe\u0301",
       {{"ça", 0}, {"coûte", 1}, {"12", 2}, {"été", 3}, {"x2", 4}, {"cafe\u0301", 5}}},
      {with("whitespace", false), " a\u2003b\u00a0\tc\n", {{"a", 0}, {"b", 1}, {"c", 2}}},
      {with("simple", true), "ΣΟΦΟΣ Straße", {{"σοφος", 0}, {"straße", 1}}},
      {with("simple", true), "", {}},
      {with("whitespace", true), " \t ", {}},
      // Ill-formed bytes read as U+FFFD: a separator for words, kept inside raw text.
      {with("simple", true),
       "ab\xff"
       "CD",
       {{"ab", 0}, {"cd", 1}}},
      {with("raw", false), "a\xc3", {{"a\xef\xbf\xbd", 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(tokens_of(c.config, c.text), c.tokens);
  }
}

TEST(TokenAnalyzer, LengthLimitCountsBytes) {
  const std::string forty(40, 'a');
  const std::string thirty_nine(39, 'b');
  std::string twenty_two_byte_letters;
  // "é" takes two bytes, so these 20 letters make 40 bytes and reach the default limit, though
  // they are only 20 characters.
  for (int i = 0; i < 20; ++i) twenty_two_byte_letters += "é";
  // The words at 0 and 2 are dropped at 40 bytes each; the 39-byte word and "z" keep their numbers
  // 1 and 3.
  EXPECT_THAT(tokens_of({}, forty + " " + thirty_nine + " " + twenty_two_byte_letters + " z"),
              ElementsAre(Token{thirty_nine, 1}, Token{"z", 3}));
  TokenizerConfig unlimited;
  unlimited.max_token_length.reset();
  EXPECT_THAT(tokens_of(unlimited, forty), ElementsAre(Token{forty, 0}));
  TokenizerConfig zero;
  // Every token is at least 0 bytes long, so a limit of 0 drops them all; it does not mean
  // unlimited.
  zero.max_token_length = 0;
  EXPECT_THAT(tokens_of(zero, "a b"), IsEmpty());
}

TEST(TokenAnalyzer, LengthIsCheckedBeforeLowerCasing) {
  // "İ" is two bytes and lower-cases to three ("i" and a combining dot).
  TokenizerConfig config;
  config.max_token_length = 3;
  // "İİ" is four bytes and goes. "İ" is two bytes and stays, though its three lower-cased bytes
  // would reach the limit if the length were taken afterwards.
  EXPECT_THAT(tokens_of(config, "İİ İ"), ElementsAre(Token{"i\u0307", 1}));
}

TEST(TokenAnalyzer, StopWordsLeaveGapsInPositions) {
  TokenizerConfig config;
  config.remove_stop_words = true;
  EXPECT_THAT(tokens_of(config, "the cat sat"), ElementsAre(Token{"cat", 1}, Token{"sat", 2}));
  EXPECT_THAT(tokens_of(config, "The cat"), ElementsAre(Token{"cat", 1}));
  // The list is in lower case, so without lower-casing "The" does not match and keeps position 0.
  config.lower_case = false;
  EXPECT_THAT(tokens_of(config, "The cat"), ElementsAre(Token{"The", 0}, Token{"cat", 1}));
}

TEST(TokenAnalyzer, StopWordsAreComparedAfterStemming) {
  // German: "dieser" is a stop word whose stem "dies" is not on the list; "keinen" stems to
  // "kein", which is.
  TokenizerConfig config;
  config.language = Language::German;
  config.remove_stop_words = true;
  // Unstemmed, both German words are on the list as written, so only "hund" is left.
  EXPECT_THAT(tokens_of(config, "dieser Hund keinen"), ElementsAre(Token{"hund", 1}));
  config.stem = true;
  // With stemming "dieser" survives as "dies", while "keinen" is still dropped, now through its
  // stem.
  EXPECT_THAT(tokens_of(config, "dieser Hund keinen"),
              ElementsAre(Token{"dies", 0}, Token{"hund", 1}));
}

TEST(TokenAnalyzer, FoldingComesLast) {
  TokenizerConfig config;
  config.ascii_folding = true;
  // The last word begins with the single character "ﬁ", which folds to two letters; the capitals
  // show lower-casing at work along with folding.
  EXPECT_THAT(tokens_of(config, "Crème BRÛLÉE ﬁn"),
              ElementsAre(Token{"creme", 0}, Token{"brulee", 1}, Token{"fin", 2}));
  // French stop word "à" is removed before it could fold to "a".
  config.language = Language::French;
  config.remove_stop_words = true;
  EXPECT_THAT(tokens_of(config, "à Paris"), ElementsAre(Token{"paris", 1}));
}

TEST(TokenAnalyzer, BuildErrors) {
  struct Case {
    TokenizerConfig config;
    std::string message;  // empty: builds
  };
  // Sets only the fields that building can refuse, leaving the rest at their defaults.
  auto config = [](std::string base, Language language, bool stem, bool stop) {
    TokenizerConfig c;
    c.base_tokenizer = std::move(base);
    c.language = language;
    c.stem = stem;
    c.remove_stop_words = stop;
    return c;
  };
  // The "ngram" case with Greek and stop words breaks two rules and must report the base
  // tokenizer, which is checked first. "Simple" shows that case matters, and the last two that a
  // language without a stop-word list can still be stemmed.
  const Case cases[] = {
      {config("ngram", Language::English, false, false), "unknown base tokenizer ngram"},
      {config("Simple", Language::English, false, false), "unknown base tokenizer Simple"},
      {config("ngram", Language::Greek, false, true), "unknown base tokenizer ngram"},
      {config("simple", Language::Greek, false, true),
       "removing stop words for language Greek is not supported yet"},
      {config("simple", Language::Tamil, false, true),
       "removing stop words for language Tamil is not supported yet"},
      {config("simple", Language::Arabic, true, true),
       "removing stop words for language Arabic is not supported yet"},
      {config("simple", Language::Romanian, false, true),
       "removing stop words for language Romanian is not supported yet"},
      {config("simple", Language::Turkish, false, true),
       "removing stop words for language Turkish is not supported yet"},
      {config("simple", Language::Greek, true, false), ""},
      {config("whitespace", Language::Tamil, true, false), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto analyzer = build_tokenizer(c.config);
    if (c.message.empty()) {
      EXPECT_TRUE(analyzer.has_value());
      continue;
    }
    ASSERT_FALSE(analyzer.has_value());
    EXPECT_EQ(analyzer.error().kind(), QuarnErrorKind::InvalidInput);
    // The text is compared on the wrapped cause, so a missing cause has to end the test before it
    // is read.
    ASSERT_NE(analyzer.error().cause(), nullptr);
    EXPECT_EQ(analyzer.error().cause()->display(), c.message);
  }
}

TEST(TokenAnalyzer, StemsInEveryLanguage) {
  struct Case {
    Language language;
    std::string_view text;
    std::vector<std::string> stems;
  };
  // Lower-casing is on by default and comes before the stemmer, so "Running" reaches it as
  // "running" and gives "run". Stop words stay in, so each word of the text yields one stem.
  const Case cases[] = {
      {Language::Arabic, "الكتاب", {"كتاب"}},
      {Language::Danish, "bilerne kærligheden", {"bil", "kær"}},
      {Language::Dutch, "fietsen lopende", {"fiets", "lopend"}},
      {Language::English, "Running connections", {"run", "connect"}},
      {Language::Finnish, "taloissa kirjoja", {"talo", "kirj"}},
      {Language::French, "continuellement chevaux", {"continuel", "cheval"}},
      {Language::German, "Häuser laufende", {"haus", "laufend"}},
      {Language::Greek, "ανθρώπους", {"ανθρωπ"}},
      {Language::Hungarian, "házakban almák", {"ház", "alma"}},
      {Language::Italian, "gattini parlando", {"gattin", "parl"}},
      {Language::Norwegian, "bilene huset", {"bil", "hus"}},
      {Language::Portuguese, "cidades falando", {"cidad", "fal"}},
      {Language::Romanian, "copiilor frumoasele", {"cop", "frumoas"}},
      {Language::Russian, "книгами бегущий", {"книг", "бегущ"}},
      {Language::Spanish, "corriendo ciudades", {"corr", "ciudad"}},
      {Language::Swedish, "flickorna husen", {"flick", "hus"}},
      {Language::Tamil, "படங்கள் வீடுகள்", {"படங்", "வீடு"}},
      {Language::Turkish, "kitaplar evlerden", {"kitap", "ev"}},
  };
  // Every language needs a case of its own; one added to the enum fails here until it has one.
  ASSERT_EQ(std::size(cases), kLanguageCount);
  for (const Case& c : cases) {
    SCOPED_TRACE(language_name(c.language));
    TokenizerConfig config;
    config.language = c.language;
    config.stem = true;
    std::vector<std::string> stems;
    for (const Token& token : tokens_of(config, c.text)) stems.push_back(token.text);
    EXPECT_EQ(stems, c.stems);
  }
}

TEST(TokenAnalyzer, StopWordListsHaveTheirSizes) {
  const std::pair<Language, size_t> sizes[] = {
      {Language::Danish, 94},      {Language::Dutch, 101},   {Language::English, 33},
      {Language::Finnish, 234},    {Language::French, 154},  {Language::German, 231},
      {Language::Hungarian, 199},  {Language::Italian, 279}, {Language::Norwegian, 172},
      {Language::Portuguese, 203}, {Language::Russian, 159}, {Language::Spanish, 308},
      {Language::Swedish, 114},
  };
  // Counted over all languages, so a list given to a language missing from `sizes` is noticed: 18
  // languages less the 5 without a list leave 13.
  size_t with_list = 0;
  for (size_t i = 0; i < kLanguageCount; ++i) {
    if (stop_word_count(static_cast<Language>(i))) ++with_list;
  }
  EXPECT_EQ(with_list, std::size(sizes));
  for (auto [language, size] : sizes) {
    SCOPED_TRACE(language_name(language));
    EXPECT_EQ(stop_word_count(language), size);
    // The line above reads the count in the table, this one counts the words in the file, so the
    // two cannot drift apart.
    EXPECT_EQ(stop_word_list(language).size(), size);
  }
  // The matcher ignores order, so rearranging the file passes but adding, losing or repeating a
  // word does not.
  EXPECT_THAT(stop_word_list(Language::English),
              ::testing::UnorderedElementsAre(
                  "a", "an", "and", "are", "as", "at", "be", "but", "by", "for", "if", "in", "into",
                  "is", "it", "no", "not", "of", "on", "or", "such", "that", "the", "their", "then",
                  "there", "these", "they", "this", "to", "was", "will", "with"));
}

TEST(TokenAnalyzer, EveryStopWordIsDroppedAsWritten) {
  // Each list holds distinct lower-case words that its own analyzer removes.
  for (size_t i = 0; i < kLanguageCount; ++i) {
    const auto language = static_cast<Language>(i);
    // Building would refuse these languages, as stop-word removal is on.
    if (!stop_word_count(language)) continue;
    SCOPED_TRACE(language_name(language));
    TokenizerConfig config;
    config.language = language;
    config.remove_stop_words = true;
    // Keeps each entry whole, so that one with an apostrophe, for example, is compared as a single
    // token instead of being split.
    config.base_tokenizer = "raw";
    for (const std::string& word : stop_word_list(language)) {
      EXPECT_THAT(tokens_of(config, word), IsEmpty()) << word;
    }
  }
}

TEST(TokenAnalyzer, ClonesAreIndependentAndAlike) {
  TokenizerConfig config;
  config.stem = true;
  config.remove_stop_words = true;
  auto analyzer = build_tokenizer(config);
  ASSERT_TRUE(analyzer.has_value());
  auto copy = analyzer->clone();
  ASSERT_TRUE(copy.has_value());
  // Moving the original away before the copy is used shows that the copy does not lean on the
  // object it came from.
  TokenAnalyzer moved = std::move(*analyzer);
  const std::string_view text = "The connections are running into the night";
  EXPECT_EQ(copy->tokenize(text), moved.tokenize(text));
  // The seven words are numbered 0 to 6; "the", "are", "into" and "the" fall out at 0, 2, 4 and 5,
  // and the others arrive stemmed at 1, 3 and 6.
  EXPECT_THAT(copy->tokenize(text),
              ElementsAre(Token{"connect", 1}, Token{"run", 3}, Token{"night", 6}));
  EXPECT_EQ(copy->config(), config);
}

}  // namespace
}  // namespace quarn_index
