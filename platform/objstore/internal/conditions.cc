/*
 * Tests a get's conditions against metadata the store already holds, in a fixed order, and the
 * first one that fails decides between a precondition error and a not-modified one.
 */
#include "platform/objstore/internal/conditions.h"

namespace objstore::internal {

Result<void> check_get_conditions(const ObjectMeta& meta, const GetOptions& options) {
  const std::string tag = meta.e_tag.value_or("");
  if (options.if_match && *options.if_match != "*" && *options.if_match != tag) {
    return std::unexpected(Error::precondition(
        meta.location.as_str(), "entity tag " + tag + " does not match " + *options.if_match));
  }
  if (options.if_none_match && (*options.if_none_match == "*" || *options.if_none_match == tag)) {
    return std::unexpected(Error::not_modified(meta.location.as_str(), "entity tag " + tag));
  }
  if (options.if_unmodified_since && meta.last_modified > *options.if_unmodified_since) {
    return std::unexpected(Error::precondition(meta.location.as_str(), "modified since"));
  }
  // A last change at exactly the given time counts as not modified here, while the check above
  // lets the same equality through.
  if (options.if_modified_since && meta.last_modified <= *options.if_modified_since) {
    return std::unexpected(Error::not_modified(meta.location.as_str(), "not modified since"));
  }
  return {};
}

}  // namespace objstore::internal
