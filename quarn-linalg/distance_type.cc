#include "quarn-linalg/distance_type.h"

#include <array>
#include <string>

namespace quarn_linalg {
namespace {

struct Names {
  std::string_view text;
  std::string_view debug;
};

constexpr std::array<Names, 4> kNames = {{
    {"l2", "L2"},
    {"cosine", "Cosine"},
    {"dot", "Dot"},
    {"hamming", "Hamming"},
}};

// Full Unicode lower-casing maps exactly one non-ASCII character onto an ASCII letter (the
// Kelvin sign onto 'k'), and no accepted name contains a 'k'; every other non-ASCII
// character stays non-ASCII. So lower-casing ASCII alone accepts exactly the same texts.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

Result<DistanceType> parse_distance_type(std::string_view text) {
  const std::string lower = ascii_lower(text);
  if (lower == "l2" || lower == "euclidean") return DistanceType::L2;
  if (lower == "cosine") return DistanceType::Cosine;
  if (lower == "dot") return DistanceType::Dot;
  if (lower == "hamming") return DistanceType::Hamming;
  return make_error(ErrorKind::InvalidArgument,
                    fmt::format("Metric type '{}' is not supported", text));
}

// A value outside the enumeration (a cast from a corrupt byte) still prints something.
std::string_view to_string(DistanceType type) {
  const auto i = static_cast<std::size_t>(type);
  return i < kNames.size() ? kNames[i].text : "unknown";
}

std::string_view debug_name(DistanceType type) {
  const auto i = static_cast<std::size_t>(type);
  return i < kNames.size() ? kNames[i].debug : "Unknown";
}

}  // namespace quarn_linalg
