/*
 * Unravels the levels before it moves the block into a page, so levels that the layers refuse
 * yield the unraveler's error and no half-built page.
 */
#include "quarn-encoding/structural_page.h"

namespace quarn_encoding {

Result<DecodedPage> decoded_page(DataBlock data, std::optional<std::vector<uint16_t>> rep,
                                 std::optional<std::vector<uint16_t>> def,
                                 std::vector<LayerKind> def_meaning, uint64_t num_items) {
  auto repdef =
      LevelUnraveler::create(std::move(rep), std::move(def), std::move(def_meaning), num_items);
  if (!repdef) return std::unexpected(std::move(repdef).error());
  return DecodedPage{std::move(data), std::move(*repdef)};
}

}  // namespace quarn_encoding
