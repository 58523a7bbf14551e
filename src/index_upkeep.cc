#include "src/index_upkeep.h"

namespace zelvo_client {

void check_or_build_idx(std::shared_ptr<ImageDb> db) {
  (void)db;
}

void spawn_index_upkeep(std::shared_ptr<ImageDb> db) {
  (void)db;
}

}  // namespace zelvo_client
