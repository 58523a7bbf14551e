#pragma once

// `QuarnFileVersion`: the version of the data-file format a table writes and a reader
// expects. It decides whether encoders produce the 2.0 layout (array encodings) or the 2.1
// structural layout. Chosen per table from a text, stored with every data file as a
// (major, minor) pair.
//
//   value    display   (major, minor)
//   Legacy   "0.1"     (0, 2)
//   V2_0     "2.0"     (2, 0)      the default
//   Stable   "stable"  (2, 0)      another name of 2.0
//   V2_1     "2.1"     (2, 1)
//   Next     "next"    (2, 1)      another name of 2.1
//
// Versions compare in the order of that table, so `Stable` is older than `V2_1` and `Next`
// newer; `resolve` first where the concrete version matters. A small immutable value.

#include <compare>
#include <cstdint>
#include <string_view>
#include <utility>

#include "quarn-core/error.h"

namespace quarn_encoding {

class QuarnFileVersion {
 public:
  enum Value : uint8_t { Legacy, V2_0, Stable, V2_1, Next };

  constexpr QuarnFileVersion() = default;
  constexpr QuarnFileVersion(Value value) : value_(value) {}

  // Lower-cases the text, then accepts "0.1", "2.0", "2.1", "stable", "legacy" and "0.3"
  // (2.0). Anything else is `InvalidInput` "Unknown Quarn storage version: <text as given>";
  // "next" is refused although `Next` displays so.
  static quarn_core::Result<QuarnFileVersion> parse(
      std::string_view text,
      quarn_core::SourceLocation where = quarn_core::SourceLocation::current());
  // (0, 0..2) Legacy, (0, 3) and (2, 0) V2_0, (2, 1) V2_1; never an alias. Anything else is
  // `InvalidInput` "Unknown Quarn storage version: <major>.<minor>".
  static quarn_core::Result<QuarnFileVersion> from_major_minor(
      uint32_t major, uint32_t minor,
      quarn_core::SourceLocation where = quarn_core::SourceLocation::current());

  std::pair<uint32_t, uint32_t> to_major_minor() const;
  // `Stable` gives `V2_0`, `Next` gives `V2_1`, others themselves.
  QuarnFileVersion resolve() const;
  // "0.1", "2.0", "stable", "2.1", "next".
  std::string_view display() const;
  // The value's name: "Legacy", "V2_0", "Stable", "V2_1", "Next".
  std::string_view debug() const;

  constexpr Value value() const { return value_; }
  friend constexpr bool operator==(QuarnFileVersion a, QuarnFileVersion b) {
    return a.value_ == b.value_;
  }
  friend constexpr auto operator<=>(QuarnFileVersion a, QuarnFileVersion b) {
    return a.value_ <=> b.value_;
  }

 private:
  Value value_ = V2_0;
};

}  // namespace quarn_encoding
