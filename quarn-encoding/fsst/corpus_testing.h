#pragma once

// Real text for the codec's tests and benchmarks: the word list of the wamerican-insane
// package (6.9 MB, one word a line), which scripts/install-deps.sh installs. Loaded once
// per process; empty when the file is missing, which callers report as a fault.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace fsst::testing {

inline constexpr const char* kWordListPath = "/usr/share/dict/american-english-insane";

// Concatenated values and their 32-bit offsets (one more than the values, the first 0).
struct Values {
  std::vector<std::uint8_t> bytes;
  std::vector<std::int32_t> offsets{0};

  void add(std::string_view value);
  std::string_view value(std::size_t i) const;
  std::size_t size() const { return offsets.size() - 1; }
};

const std::string& word_list_text();
// One value per line.
const Values& word_list_words();
// The text cut into values of 0 to 2999 bytes: many span several pieces, a few are empty.
const Values& word_list_passages();

}  // namespace fsst::testing
