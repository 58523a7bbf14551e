/*
 * Looks up entries and pages by binary search, which works only while both spans are sorted by key
 * in string_view order.
 */
#include "platform/shell/assets.h"

#include <algorithm>

namespace shell {

const AssetEntry* AssetTable::find(std::string_view key) const {
  auto it = std::lower_bound(entries.begin(), entries.end(), key,
                             [](const AssetEntry& e, std::string_view k) { return e.key < k; });
  // lower_bound stops at the first key not below the wanted one: "/b" among "/a" and "/c" lands on
  // "/c", so equality must still be checked.
  return it != entries.end() && it->key == key ? &*it : nullptr;
}

std::span<const std::string_view> AssetTable::page_hashes(std::string_view key) const {
  auto it = std::lower_bound(pages.begin(), pages.end(), key,
                             [](const PageScripts& p, std::string_view k) { return p.key < k; });
  return it != pages.end() && it->key == key ? it->hashes : std::span<const std::string_view>{};
}

}  // namespace shell
