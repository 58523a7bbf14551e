#pragma once

// The set-up step: opens the image table, the settings store of "Auth.json" (saved 100 ms
// after a change) and, when a usable key is stored, the service client, and builds the
// one `AppState`. It runs once, before any command.

#include <expected>
#include <memory>
#include <string>

#include "src/app_state.h"

namespace zelvo_client {

inline constexpr std::string_view kAuthStoreName = "Auth.json";

struct SetupOptions {
  ServerOptions server = default_server_options();
};

// The state, or the message the process stops with: "Failed to init db: " and the
// `AppError` in its debug form when the table cannot be opened, else the store's error
// text (the table handle is then released).
std::expected<std::shared_ptr<AppState>, std::string> app_setup(const SetupOptions& options = {});

}  // namespace zelvo_client
