/*
 * Folds text to ASCII spellings, lower-cases it, and checks or repairs its UTF-8 with the help of
 * ICU. A fold comes from a hand-written table first and otherwise from the character's
 * compatibility decomposition. Folds below U+10000 are derived together when `fold_to_ascii` first
 * meets non-ASCII text, and are looked up afterwards. Characters without a fold pass through, so
 * folded text may still hold non-ASCII bytes.
 */
#include "quarn-index/scalar/text_folding.h"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/base/immortal.h"

namespace quarn_index {
namespace {

// Letters and marks that have no decomposition into ASCII but an evident ASCII spelling.
struct HandFold {
  char32_t code;
  std::string_view ascii;
};
// Spellings keep the case of the letter, so folding and lower-casing stay separate steps. The
// views point at string literals and remain valid for the whole run. If a code were listed twice,
// the first entry would win.
constexpr HandFold kHandFolds[] = {
    {0x00A1, "!"},  {0x00AB, "\""}, {0x00BB, "\""}, {0x00BF, "?"},  {0x00C6, "AE"}, {0x00D0, "D"},
    {0x00D8, "O"},  {0x00DE, "TH"}, {0x00DF, "ss"}, {0x00E6, "ae"}, {0x00F0, "d"},  {0x00F8, "o"},
    {0x00FE, "th"}, {0x0110, "D"},  {0x0111, "d"},  {0x0126, "H"},  {0x0127, "h"},  {0x0131, "i"},
    {0x0138, "q"},  {0x013F, "L"},  {0x0140, "l"},  {0x0141, "L"},  {0x0142, "l"},  {0x0149, "'n"},
    {0x014A, "N"},  {0x014B, "n"},  {0x0152, "OE"}, {0x0153, "oe"}, {0x0166, "T"},  {0x0167, "t"},
    {0x0180, "b"},  {0x0181, "B"},  {0x0182, "B"},  {0x0183, "b"},  {0x0187, "C"},  {0x0188, "c"},
    {0x0189, "D"},  {0x018A, "D"},  {0x018B, "D"},  {0x018C, "d"},  {0x018E, "E"},  {0x018F, "E"},
    {0x0190, "E"},  {0x0191, "F"},  {0x0192, "f"},  {0x0193, "G"},  {0x0197, "I"},  {0x0198, "K"},
    {0x0199, "k"},  {0x019A, "l"},  {0x019D, "N"},  {0x019E, "n"},  {0x01A4, "P"},  {0x01A5, "p"},
    {0x01AB, "t"},  {0x01AC, "T"},  {0x01AD, "t"},  {0x01AE, "T"},  {0x01B3, "Y"},  {0x01B4, "y"},
    {0x01B5, "Z"},  {0x01B6, "z"},  {0x01DD, "e"},  {0x01E4, "G"},  {0x01E5, "g"},  {0x0221, "d"},
    {0x0234, "l"},  {0x0235, "n"},  {0x0236, "t"},  {0x0237, "j"},  {0x0238, "db"}, {0x0239, "qp"},
    {0x023A, "A"},  {0x023B, "C"},  {0x023C, "c"},  {0x023D, "L"},  {0x023E, "T"},  {0x023F, "s"},
    {0x0240, "z"},  {0x0243, "B"},  {0x0244, "U"},  {0x0246, "E"},  {0x0247, "e"},  {0x0248, "J"},
    {0x0249, "j"},  {0x024C, "R"},  {0x024D, "r"},  {0x024E, "Y"},  {0x024F, "y"},  {0x0250, "a"},
    {0x0253, "b"},  {0x0254, "o"},  {0x0255, "c"},  {0x0256, "d"},  {0x0257, "d"},  {0x0258, "e"},
    {0x0259, "e"},  {0x025B, "e"},  {0x0260, "g"},  {0x0261, "g"},  {0x0262, "G"},  {0x0266, "h"},
    {0x0268, "i"},  {0x026A, "I"},  {0x026B, "l"},  {0x026C, "l"},  {0x026D, "l"},  {0x026F, "m"},
    {0x0271, "m"},  {0x0272, "n"},  {0x0273, "n"},  {0x0274, "N"},  {0x0275, "o"},  {0x0276, "OE"},
    {0x027C, "r"},  {0x027D, "r"},  {0x027E, "r"},  {0x0280, "R"},  {0x0282, "s"},  {0x0288, "t"},
    {0x0289, "u"},  {0x028B, "v"},  {0x028F, "Y"},  {0x0290, "z"},  {0x0291, "z"},  {0x0299, "B"},
    {0x029C, "H"},  {0x029D, "j"},  {0x029F, "L"},  {0x02A0, "q"},  {0x02B9, "'"},  {0x02BA, "\""},
    {0x02BC, "'"},  {0x1D00, "A"},  {0x1D04, "C"},  {0x1D05, "D"},  {0x1D07, "E"},  {0x1D0A, "J"},
    {0x1D0B, "K"},  {0x1D0D, "M"},  {0x1D0F, "O"},  {0x1D18, "P"},  {0x1D1B, "T"},  {0x1D1C, "U"},
    {0x1D20, "V"},  {0x1D21, "W"},  {0x1D22, "Z"},  {0x1E9E, "SS"}, {0x2010, "-"},  {0x2011, "-"},
    {0x2012, "-"},  {0x2013, "-"},  {0x2014, "-"},  {0x2015, "-"},  {0x2018, "'"},  {0x2019, "'"},
    {0x201A, "'"},  {0x201B, "'"},  {0x201C, "\""}, {0x201D, "\""}, {0x201E, "\""}, {0x201F, "\""},
    {0x2032, "'"},  {0x2033, "\""}, {0x2035, "'"},  {0x2036, "\""}, {0x2039, "'"},  {0x203A, "'"},
    {0x2044, "/"},  {0x2212, "-"},  {0x2215, "/"},  {0x2C60, "L"},  {0x2C61, "l"},  {0x2C62, "L"},
    {0x2C63, "P"},  {0x2C64, "R"},  {0x2C65, "a"},  {0x2C66, "t"},  {0x2C67, "H"},  {0x2C68, "h"},
    {0x2C69, "K"},  {0x2C6A, "k"},  {0x2C6B, "Z"},  {0x2C6C, "z"},  {0xA730, "F"},  {0xA731, "S"},
    {0xA732, "AA"}, {0xA733, "aa"}, {0xA734, "AO"}, {0xA735, "ao"}, {0xA736, "AU"}, {0xA737, "au"},
    {0xA738, "AV"}, {0xA739, "av"}, {0xA73C, "AY"}, {0xA73D, "ay"},
};

// A linear scan is enough because the table below keeps the results for the Basic Multilingual
// Plane.
std::optional<std::string_view> hand_fold(char32_t c) {
  for (const HandFold& fold : kHandFolds) {
    if (fold.code == c) return fold.ascii;
  }
  return std::nullopt;
}

// Spacing combining marks are not counted, so a decomposition that contains one yields no fold.
bool is_nonspacing_mark(UChar32 c) {
  const int8_t type = u_charType(c);
  return type == U_NON_SPACING_MARK || type == U_ENCLOSING_MARK;
}

// The ASCII spelling of one non-ASCII character, when it has one: its hand fold, or its
// compatibility decomposition without the combining marks, each part ASCII or hand-folded
// (so "½" becomes "1/2" through the fraction slash).
std::optional<std::string> derive_fold(UChar32 c) {
  // The hand fold goes first because it can succeed where decomposition fails: U+013F decomposes
  // to L and a middle dot, and the dot has no fold.
  if (auto hand = hand_fold(static_cast<char32_t>(c))) return std::string(*hand);
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfkd = icu::Normalizer2::getNFKDInstance(status);
  if (U_FAILURE(status)) return std::nullopt;
  icu::UnicodeString decomposed;
  if (!nfkd->getDecomposition(c, decomposed)) return std::nullopt;
  std::string out;
  // Walks by code point, since a character past U+FFFF takes two UTF-16 units.
  for (int32_t i = 0; i < decomposed.length();) {
    const UChar32 part = decomposed.char32At(i);
    i += U16_LENGTH(part);
    if (part < 0x80) {
      // A fold must never bring control characters into the text.
      if (part < 0x20 || part == 0x7F) return std::nullopt;
      out.push_back(static_cast<char>(part));
    } else if (is_nonspacing_mark(part)) {
      continue;
    } else if (auto hand = hand_fold(static_cast<char32_t>(part))) {
      out.append(*hand);
    } else {
      // One part without a spelling rejects the whole character, so a partial fold is never
      // returned.
      return std::nullopt;
    }
  }
  // A character made only of marks, such as U+0344, ends up empty here and counts as having no
  // fold. `BmpFoldTable` relies on this: a stored length is never 0.
  if (out.empty()) return std::nullopt;
  return out;
}

// The folds of the Basic Multilingual Plane, derived once; characters past it are rare
// enough to be derived each time.
class BmpFoldTable {
 public:
  BmpFoldTable() : spans_(0x10000, 0) {
    // ASCII slots stay 0, as `fold_to_ascii` copies those bytes without a lookup.
    for (UChar32 c = 0x80; c < 0x10000; ++c) {
      if (U_IS_SURROGATE(c)) continue;
      if (auto fold = derive_fold(c)) {
        // The offset must be read before the append. U+00A0 folds to a space at offset 0, giving
        // span 1; U+00A1 then folds to "!" at offset 1, giving 1 << 8 | 1 = 257. A length above
        // 255 would run into the offset bits.
        spans_[c] = static_cast<uint32_t>(pool_.size()) << 8 | static_cast<uint32_t>(fold->size());
        pool_.append(*fold);
      }
    }
  }
  // Requires 0 <= c < 0x10000, as the index is not checked. The view points into `pool_`, which
  // does not change after construction.
  std::optional<std::string_view> find(UChar32 c) const {
    const uint32_t span = spans_[c];
    if (span == 0) return std::nullopt;
    return std::string_view(pool_).substr(span >> 8, span & 0xFF);
  }

 private:
  std::vector<uint32_t> spans_;  // offset into pool_ << 8 | length; 0 when none
  std::string pool_;
};

const BmpFoldTable& bmp_folds() {
  // A function-local static is initialized once even when threads race, and the first caller pays
  // for the whole derivation.
  static const base::Immortal<BmpFoldTable> table;
  return *table;
}

}  // namespace

bool is_ascii(std::string_view text) {
  for (char c : text) {
    // Plain `char` may be signed, in which case bytes from 0x80 up would be negative and pass the
    // test without the cast.
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

bool is_valid_utf8(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int64_t>(text.size());
  int64_t i = 0;
  while (i < length) {
    if (s[i] < 0x80) {
      ++i;
      continue;
    }
    UChar32 c;
    // Moves `i` past the sequence and sets `c` negative when it is ill-formed.
    U8_NEXT(s, i, length, c);
    if (c < 0) return false;
  }
  return true;
}

// Valid sequences are copied byte for byte, and each ill-formed one becomes U+FFFD. The result can
// be longer than the input: `a`, 0xFF, `b` grows from 3 bytes to 5.
std::string repair_utf8(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int64_t>(text.size());
  std::string out;
  out.reserve(text.size());
  int64_t i = 0;
  while (i < length) {
    const int64_t start = i;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0) {
      out.append("\xEF\xBF\xBD");
    } else {
      out.append(text.substr(start, i - start));
    }
  }
  return out;
}

std::string lower_case(std::string_view text) {
  std::string out;
  if (is_ascii(text)) {
    out.resize(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
      const char c = text[i];
      out[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
    }
    return out;
  }
  // ICU takes the length as a 32-bit integer, so longer non-ASCII text is returned as it came, not
  // lower-cased.
  if (text.size() > INT32_MAX) return std::string(text);
  out.reserve(text.size());
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode status = U_ZERO_ERROR;
  icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())),
                            sink, nullptr, status);
  // On failure the sink may hold partial output, so the original text is returned instead.
  if (U_FAILURE(status)) return std::string(text);
  return out;
}

std::string fold_to_ascii(std::string_view text) {
  if (is_ascii(text)) return std::string(text);
  const BmpFoldTable& table = bmp_folds();
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int64_t>(text.size());
  std::string out;
  out.reserve(text.size());
  // Decides the fate of a following combining mark. After "e", U+0301 is dropped, as it is for the
  // precomposed "é". After a Cyrillic letter kept as it is, the mark is kept too, because it
  // belongs to that letter.
  bool after_ascii = false;  // whether the last character came out as ASCII
  int64_t i = 0;
  while (i < length) {
    const int64_t start = i;
    if (s[i] < 0x80) {
      out.push_back(static_cast<char>(s[i++]));
      after_ascii = true;
      continue;
    }
    UChar32 c;
    U8_NEXT(s, i, length, c);
    // The flag stays true here, so several marks stacked on one letter are all dropped.
    if (c >= 0 && after_ascii && is_nonspacing_mark(c)) continue;
    // Declared outside the branch because `fold` may view this string and is read after the branch
    // ends.
    std::optional<std::string> derived;
    std::optional<std::string_view> fold;
    if (c >= 0 && c < 0x10000) {
      fold = table.find(c);
    } else if (c >= 0) {
      derived = derive_fold(c);
      if (derived) fold = *derived;
    }
    if (fold) {
      out.append(*fold);
      after_ascii = true;
    } else {
      // Reached by characters without a fold and by ill-formed bytes, both copied unchanged.
      out.append(text.substr(start, i - start));
      after_ascii = false;
    }
  }
  return out;
}

}  // namespace quarn_index
