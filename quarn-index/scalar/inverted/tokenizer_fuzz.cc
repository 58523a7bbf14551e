// Feeds arbitrary text to the configuration reader, and arbitrary bytes to an analyzer whose
// base tokenizer, language, length limit and filters come from the first three bytes.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "quarn-index/scalar/inverted/tokenizer.h"

// The first three bytes choose the analyzer and the rest is its text, while the configuration
// reader gets the whole input; inputs under three bytes test the reader alone.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto config = quarn_index::tokenizer_config_from_json(input);
  if (config) {
    auto json = quarn_index::tokenizer_config_to_json(*config);
    if (json) {
      auto again = quarn_index::tokenizer_config_from_json(*json);
      // Whatever is read and can be written must read back equal.
      if (!again || !(*again == *config)) __builtin_trap();
    }
  }
  if (size < 3) return 0;
  static constexpr std::string_view kBases[] = {"simple", "whitespace", "raw"};
  quarn_index::TokenizerConfig chosen;
  chosen.base_tokenizer = kBases[data[0] % 3];
  chosen.language = static_cast<quarn_index::Language>(data[1] % quarn_index::kLanguageCount);
  chosen.lower_case = data[2] & 1;
  chosen.stem = data[2] & 2;
  chosen.remove_stop_words = data[2] & 4;
  chosen.ascii_folding = data[2] & 8;
  if (data[2] & 16) chosen.max_token_length.reset();
  // Comes after the reset, so with both bits set the small limit wins: bytes 9, 3, 48 give
  // "simple", English and a limit of 1.
  if (data[2] & 32) chosen.max_token_length = data[0] % 8;
  auto analyzer = quarn_index::build_tokenizer(chosen);
  if (!analyzer) return 0;
  // Starting at -1 lets position 0 pass; gaps are fine, repeats are not.
  int64_t last = -1;
  analyzer->tokenize(input.substr(3), [&](std::string_view, uint32_t position) {
    if (static_cast<int64_t>(position) <= last) __builtin_trap();
    last = position;
  });
  return 0;
}
