#pragma once

// The two commands that read the image table for the page: `search` (the pictures nearest
// to a typed text, nearest first) and `show_all` (every row, in scan order).
//
// Thread-safe; any number may run at once.

#include <memory>
#include <vector>

#include "src/app_state.h"
#include "src/error.h"
#include "src/models.h"

namespace zelvo_client {

// Holds the read side of `server` from the presence test until the list is complete, so
// an API-key change waits for it. No client: `Auth` "server not ready", nothing sent and
// nothing queried. At most `top` results, 1024 rows per batch.
Result<std::vector<ZelvoResult>> search(const SearchModel& model,
                                        const std::shared_ptr<AppState>& state);

// Every row without a score; takes no lock.
Result<std::vector<ZelvoResult>> show_all(const std::shared_ptr<AppState>& state);

}  // namespace zelvo_client
