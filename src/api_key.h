#pragma once

// The API-key change: after the page has stored a new key in "Auth.json", a new service
// client replaces the old one. Requests that hold the old client finish with it; the swap
// waits for them.
//
// Thread-safe; overlapping calls swap in turn.

#include <memory>

#include "src/app_state.h"
#include "src/error.h"

namespace zelvo_client {

// The command body: a Debug record "after_apikey_set" (target zelvo_client::auth), then
// `reset_server`.
Result<void> after_apikey_set(const std::shared_ptr<AppState>& state);

// A client from the stored key put into `server`. No key: `Auth` "Failed to init server,
// apikey lack"; a key that is not a JSON string: `Auth` with a text that never holds the
// value. A failure leaves `server` as it was.
Result<void> reset_server(AppState& state);

}  // namespace zelvo_client
