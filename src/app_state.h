#pragma once

// `AppState`: the application's shared state, registered once with the shell's state
// manager during set-up and handed to every command. Its fields (the image table, the
// service client and its lock) join with the set-up step that fills them.

namespace zelvo_client {

struct AppState {};

}  // namespace zelvo_client
