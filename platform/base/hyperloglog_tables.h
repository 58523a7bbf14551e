#pragma once

// Empirical bias-correction data of HyperLogLog++: for a precision, ascending mean raw
// estimates and the mean bias measured at each. Immutable.

#include <span>

namespace base {

struct BiasTable {
  std::span<const double> raw_estimates;
  std::span<const double> biases;
};

// The table of `precision`, or nullptr when none is held.
const BiasTable* bias_table(int precision);

}  // namespace base
