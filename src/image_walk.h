#pragma once

// `list_image_files`: the walk of an image folder for the pictures to index.
//
// Blocks for its file-system work; takes no lock; any number may run at once.

#include <string>
#include <string_view>
#include <vector>

#include "src/error.h"

namespace zelvo_client {

// The picture files below `root`, as path texts, in the order the file system lists them,
// a folder's own pictures before those of the folders after it, every sub-folder walked
// where it is met. Kept: entries whose metadata, links followed, names a regular file and
// whose name passes the picture test (a link to a picture counts, under the link's path).
//
// `root` is followed when it is a link; every other link is an entry, never walked into.
// A root that names a file is its one entry. A root that cannot be walked (missing, not a
// folder, unreadable) is `Internal` with the walker's text. Below the root, a folder that
// cannot be read and a name that is not valid UTF-8 are logged (Warn,
// `zelvo_client::path_utils`) and skipped, so one bad sub-folder does not lose the rest.
Result<std::vector<std::string>> list_image_files(std::string_view root);

}  // namespace zelvo_client
