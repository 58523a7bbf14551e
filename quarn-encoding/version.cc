/*
 * Converts format versions to and from texts and number pairs. Output goes through one table
 * indexed by the version's value, while the two parsers are chains of comparisons, so a new
 * version needs an entry in the table and its own branches in the parsers. An alias shares the
 * number pair of its concrete version, which is why a pair read back never gives the alias.
 */
#include "quarn-encoding/version.h"

#include <fmt/format.h>

#include <array>
#include <string>

namespace quarn_encoding {

namespace {

struct VersionRow {
  std::string_view display;
  std::string_view name;
  uint32_t major;
  uint32_t minor;
};

// The rows must stand in the order of `QuarnFileVersion::Value`, because `row` indexes with the
// value and checks nothing: `V2_1` is 3 and finds "2.1".
constexpr std::array<VersionRow, 5> kVersions = {{
    {"0.1", "Legacy", 0, 2},
    {"2.0", "V2_0", 2, 0},
    {"stable", "Stable", 2, 0},
    {"2.1", "V2_1", 2, 1},
    {"next", "Next", 2, 1},
}};

const VersionRow& row(QuarnFileVersion version) {
  return kVersions[version.value()];
}

}  // namespace

quarn_core::Result<QuarnFileVersion> QuarnFileVersion::parse(std::string_view text,
                                                             quarn_core::SourceLocation where) {
  // Only ASCII letters matter: no other character lower-cases into the accepted texts'
  // letters, so a text with any other character is refused either way.
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (lower == "0.1") return QuarnFileVersion(Legacy);
  if (lower == "2.0") return QuarnFileVersion(V2_0);
  if (lower == "2.1") return QuarnFileVersion(V2_1);
  if (lower == "stable") return QuarnFileVersion(Stable);
  if (lower == "legacy") return QuarnFileVersion(Legacy);
  if (lower == "0.3") return QuarnFileVersion(V2_0);
  return std::unexpected(quarn_core::invalid_input_error_owned(
      fmt::format("Unknown Quarn storage version: {}", text), where));
}

quarn_core::Result<QuarnFileVersion> QuarnFileVersion::from_major_minor(
    uint32_t major, uint32_t minor, quarn_core::SourceLocation where) {
  // Several pairs fold into one version, so a pair need not survive a round trip: (0, 1) reads as
  // `Legacy`, which writes (0, 2).
  if (major == 0 && minor <= 2) return QuarnFileVersion(Legacy);
  if ((major == 0 && minor == 3) || (major == 2 && minor == 0)) return QuarnFileVersion(V2_0);
  if (major == 2 && minor == 1) return QuarnFileVersion(V2_1);
  return std::unexpected(quarn_core::invalid_input_error_owned(
      fmt::format("Unknown Quarn storage version: {}.{}", major, minor), where));
}

std::pair<uint32_t, uint32_t> QuarnFileVersion::to_major_minor() const {
  return {row(*this).major, row(*this).minor};
}

QuarnFileVersion QuarnFileVersion::resolve() const {
  if (value_ == Stable) return V2_0;
  if (value_ == Next) return V2_1;
  return *this;
}

std::string_view QuarnFileVersion::display() const {
  return row(*this).display;
}

std::string_view QuarnFileVersion::debug() const {
  return row(*this).name;
}

}  // namespace quarn_encoding
