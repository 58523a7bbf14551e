#pragma once

// `invoke_handler`: the command handler of the shell. It matches a call's name against
// the commands by exact bytes and starts one detached task per matched call on the
// shell's runtime; it never blocks and never answers itself. The task decodes the
// arguments in the command's order (`state`, from the shell's state manager, last), runs
// the command's body and answers exactly once: the value as JSON (null for none), or the
// body's `AppError` as a JSON string of its display text, or
// "invalid args `<key>` for command `<name>`: <message>" when an argument cannot be
// decoded, in which case the body does not run.
//
// The bodies are plugged in by the code that builds each command. Thread-safe.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/shell/command.h"
#include "src/app_state.h"
#include "src/error.h"
#include "src/models.h"

namespace zelvo_client {

using AppStateRef = std::shared_ptr<AppState>;

// An answer that is JSON text already.
struct JsonText {
  std::string text;
};

struct CommandBodies {
  std::function<Result<std::vector<ZelvoResult>>(SearchModel, AppStateRef)> search;
  std::function<Result<void>(RenameModel, AppStateRef)> rename;
  std::function<Result<void>(std::string path, AppStateRef)> delete_path;
  std::function<Result<void>(std::string root, std::vector<std::string> paths, bool rename,
                             AppStateRef)>
      modify_content;
  std::function<Result<std::vector<ZelvoResult>>(AppStateRef)> show_all;
  std::function<Result<void>(std::string root, bool rename, AppStateRef)> after_add_imgdir;
  std::function<Result<void>(std::string root, AppStateRef)> after_remove_imgdir;
  std::function<Result<void>(AppStateRef)> after_apikey_set;
  std::function<Result<void>(std::string root, bool rename, AppStateRef)> rescan_imgdir;
  std::function<Result<JsonText>(AppStateRef)> indexing_progress;
};

// Beside the page's eight commands, two that keep the library in step and show how far it
// is: "rescan_imgdir" {root, rename} → null, and "indexing_progress" {} → the progress
// JSON of src/index_progress.h.
//
// True when the call's name is one of the commands; the call is then owned by its
// task. A body left unset answers `Internal` "command not available".
bool invoke_handler(std::shared_ptr<const CommandBodies> bodies, shell::Invoke invoke);

// The application's bodies: search and show_all, rename, delete, modify_content,
// after_add_imgdir, after_remove_imgdir, after_apikey_set, rescan_imgdir and
// indexing_progress.
std::shared_ptr<const CommandBodies> app_command_bodies();

// The handler to install in the shell.
shell::CommandHandler make_invoke_handler(std::shared_ptr<const CommandBodies> bodies);

}  // namespace zelvo_client
