/*
 * Renders cache types as short debug text without reading cached values or computing sizes; an
 * absent record or path prints as None.
 */
#include "quarn-core/cache.h"

#include <fmt/format.h>

namespace quarn_core {

std::string SizedRecord::debug() const {
  return fmt::format("SizedRecord {{ record: {} }}", record_ ? type_.name() : "None");
}

std::string FileMetadataCache::debug() const {
  return fmt::format("FileMetadataCache {{ base_path: {} }}",
                     base_path ? fmt::format("Some(\"{}\")", *base_path) : std::string("None"));
}

}  // namespace quarn_core
