/*
 * Checks the text folding functions against tables of input and expected output. Each test loops
 * over its own table and shares no state with the others, so a new case is one more row.
 */
#include "quarn-index/scalar/text_folding.h"

#include <gtest/gtest.h>

namespace quarn_index {
namespace {

TEST(TextFolding, FoldsToAscii) {
  // A mark at the start of the text has no folded character before it and stays, while both marks
  // after `a` go.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"plain ASCII, unchanged!", "plain ASCII, unchanged!"},
      {"Crème Brûlée", "Creme Brulee"},
      {"ÀÁÂÃÄÅ àáâãäå Çç Ññ Ÿÿ", "AAAAAA aaaaaa Cc Nn Yy"},
      {"Æsir œuvre Straße Øre þing Łódź đak", "AEsir oeuvre Strasse Ore thing Lodz dak"},
      {"ﬁne ﬂow", "fine flow"},
      {"ＡＢＣ１２３", "ABC123"},
      {"x² H₂O ½", "x2 H2O 1/2"},
      {"①⑩", "110"},
      {"\U0001D400\U0001D7CF", "A1"},
      {"“quoted” ‘single’ – —", "\"quoted\" 'single' - -"},
      {"cafe\u0301 nai\u0308ve", "cafe naive"},
      {"Ελλάδα Москва 東京", "Ελλάδα Москва 東京"},
      {"a\u0301\u0327", "a"},
      {"\u0301x", "\u0301x"},
  };
  for (auto [text, folded] : cases) {
    EXPECT_EQ(fold_to_ascii(text), folded) << text;
  }
}

TEST(TextFolding, LowerCases) {
  // Two rows need more than a map from one character to one: `İ` becomes two code points, and the
  // last sigma takes its word-final form.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Hello WORLD 42", "hello world 42"},
      {"ÉTÉ Ça", "été ça"},
      {"İ", "i\u0307"},
      {"ΟΔΟΣ", "οδος"},
      {"ДОМ", "дом"},
      {"", ""},
  };
  for (auto [text, lower] : cases) {
    EXPECT_EQ(lower_case(text), lower) << text;
  }
}

TEST(TextFolding, Utf8Checks) {
  EXPECT_TRUE(is_ascii("abc"));
  EXPECT_FALSE(is_ascii("é"));
  EXPECT_TRUE(is_valid_utf8("aé€\U0001F600"));
  // The number of U+FFFD matters: E2 82 is the start of a valid character and gives one, but ED A0
  // cannot begin any, so each byte gets its own.
  const std::pair<std::string_view, std::string_view> bad[] = {
      {"a\xff", "a\uFFFD"},                                // a byte that never starts a character
      {"\xc3", "\uFFFD"},                                  // cut short
      {"\xc0\xaf", "\uFFFD\uFFFD"},                        // overlong
      {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},              // surrogate
      {"\xf4\x90\x80\x80x", "\uFFFD\uFFFD\uFFFD\uFFFDx"},  // past U+10FFFF
      {"\xe2\x82", "\uFFFD"},
  };
  for (auto [text, repaired] : bad) {
    EXPECT_FALSE(is_valid_utf8(text));
    EXPECT_EQ(repair_utf8(text), repaired);
    EXPECT_TRUE(is_valid_utf8(repair_utf8(text)));
  }
  EXPECT_EQ(repair_utf8("aé"), "aé");
}

}  // namespace
}  // namespace quarn_index
