/*
 * Prints the text to stderr, then aborts without returning.
 */
#include "quarn/utils/future.h"

namespace quarn::internal {

void prerequisite_misuse(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::abort();
}

}  // namespace quarn::internal
