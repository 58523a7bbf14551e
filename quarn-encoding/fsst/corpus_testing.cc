/*
 * Reads the word list into one string on first use and cuts it two ways, by lines and into
 * passages of uneven length; the text and both cuts are kept in function-local statics.
 */
#include "quarn-encoding/fsst/corpus_testing.h"

#include <algorithm>
#include <fstream>
#include <iterator>

namespace fsst::testing {

void Values::add(std::string_view value) {
  bytes.insert(bytes.end(), value.begin(), value.end());
  // Pushed after the bytes, since the new offset is their total: adding "ab" and then "c" gives
  // offsets 0, 2, 3.
  offsets.push_back(std::int32_t(bytes.size()));
}

std::string_view Values::value(std::size_t i) const {
  return {reinterpret_cast<const char*>(bytes.data()) + offsets[i],
          std::size_t(offsets[i + 1] - offsets[i])};
}

const std::string& word_list_text() {
  static const std::string text = [] {
    std::ifstream in(kWordListPath, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }();
  return text;
}

const Values& word_list_words() {
  static const Values values = [] {
    const std::string_view text = word_list_text();
    Values all;
    std::size_t start = 0;
    // Text after the last newline makes no value.
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      all.add(text.substr(start, end - start));
    }
    return all;
  }();
  return values;
}

const Values& word_list_passages() {
  static const Values values = [] {
    const std::string_view text = word_list_text();
    Values all;
    for (std::size_t start = 0, i = 0; start < text.size(); ++i) {
      // For i = 0, 1, 2 the lengths are 0, 1919 and 838; i advances even on a length of 0, so the
      // loop ends.
      const std::size_t length = std::min((i * 7919) % 3000, text.size() - start);
      all.add(text.substr(start, length));
      start += length;
    }
    return all;
  }();
  return values;
}

}  // namespace fsst::testing
