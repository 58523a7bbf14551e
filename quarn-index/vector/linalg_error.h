#pragma once

// Errors of the linear-algebra library as the engine's: a broken call contract is the
// engine's invalid input, every other kind an `Arrow` error carrying the display text
// ("Invalid argument error: KMeans: ...").

#include "quarn-core/error.h"
#include "quarn-linalg/error.h"

namespace quarn_index {

quarn_core::QuarnError linalg_error_to_quarn_error(
    const quarn_linalg::Error& error,
    quarn_core::SourceLocation where = quarn_core::SourceLocation::current());

}  // namespace quarn_index
