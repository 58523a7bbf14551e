/*
 * Turns a shell call into a typed function call and its result back into JSON. The name is looked
 * up on the calling thread, and everything else happens in a pool task that owns the call. There a
 * `Call` pulls out the arguments one by one, then the state, and hands them to the matching body.
 * Its failure flag links these steps: the first problem sends the rejection, and each later step
 * sees the flag and does nothing, so the responder is used once.
 */
#include "src/dispatcher.h"

#include <fmt/format.h>

#include <array>
#include <optional>
#include <string_view>

#include "src/api_key.h"
#include "src/folder_commands.h"
#include "src/search.h"

namespace zelvo_client {

namespace {

// One call inside its task: decodes arguments in order, stopping at the first failure
// (which it answers), then answers the body's outcome.
class Call {
 public:
  Call(shell::Invoke invoke, std::string_view name) : invoke_(std::move(invoke)), name_(name) {}

  // Yields nullopt only once the call has failed, so callers may dereference the result after
  // checking `failed()`. With both `root` and `paths` missing, only `root` is reported, because
  // the second lookup returns before it can answer again.
  template <class T>
  std::optional<T> arg(const char* key, Decoded<T> (*decode)(const Json&)) {
    if (failed_) return std::nullopt;
    const Json& args = invoke_.arguments;
    auto it = args.is_object() ? args.find(key) : args.end();
    if (!args.is_object() || it == args.end()) {
      // For `rescan_imgdir` without `root`, the page receives "invalid args `root` for command
      // `rescan_imgdir`: command rescan_imgdir missing required key root". A key that is present
      // but null gets past this check and is left to the decoder.
      fail(key, fmt::format("command {} missing required key {}", name_, key));
      return std::nullopt;
    }
    Decoded<T> value = decode(*it);
    if (!value) {
      fail(key, value.error());
      return std::nullopt;
    }
    return std::move(*value);
  }

  AppStateRef state() {
    if (failed_) return nullptr;
    // A handle without a state manager and a manager without an `AppState` end in the same
    // rejection.
    AppStateRef state = invoke_.handle.state ? invoke_.handle.state->try_get<AppState>() : nullptr;
    if (!state) fail("state", "state not managed");
    return state;
  }

  bool failed() const { return failed_; }

  template <class Body, class... Args>
  void run(const Body& body, Args&&... args) {
    if (failed_) return;
    // Calling an empty std::function would throw. Since arguments are decoded earlier, a bad
    // argument is reported in preference to an unset body.
    if (!body) {
      reject(AppError::internal("command not available"));
      return;
    }
    // The body's return type picks the `answer` overload at compile time, so a body with a new
    // result type needs an overload of its own.
    answer(body(std::forward<Args>(args)...));
  }

 private:
  void fail(std::string_view key, std::string_view message) {
    failed_ = true;
    invoke_.responder->reject(shell::json_string(
        fmt::format("invalid args `{}` for command `{}`: {}", key, name_, message)));
  }
  void reject(const AppError& error) { invoke_.responder->reject(app_error_serialize(error)); }
  void answer(Result<void> outcome) {
    if (outcome) {
      invoke_.responder->resolve("null");
    } else {
      reject(outcome.error());
    }
  }
  void answer(Result<JsonText> outcome) {
    if (outcome) {
      // Sent as it stands: encoding it again would give the page a quoted string instead of the
      // JSON value.
      invoke_.responder->resolve(std::move(outcome->text));
    } else {
      reject(outcome.error());
    }
  }
  void answer(Result<std::vector<ZelvoResult>> outcome) {
    if (outcome) {
      invoke_.responder->resolve(search_results_json(*outcome));
    } else {
      reject(outcome.error());
    }
  }

  shell::Invoke invoke_;
  // A view, not a copy: the text must outlive the call, which holds for the literals in
  // `kCommands`.
  std::string_view name_;
  bool failed_ = false;
};

// A new command needs an enumerator here, a row in `kCommands` with its array size raised, and a
// case in `run_command`.
enum class Command {
  Search,
  Rename,
  Delete,
  ModifyContent,
  ShowAll,
  AfterAddImgdir,
  AfterRemoveImgdir,
  AfterApikeySet,
  RescanImgdir,
  IndexingProgress,
};

// In the order in which a name is compared.
constexpr std::array<std::pair<std::string_view, Command>, 10> kCommands = {{
    {"search", Command::Search},
    {"rename", Command::Rename},
    {"delete", Command::Delete},
    {"modify_content", Command::ModifyContent},
    {"show_all", Command::ShowAll},
    {"after_add_imgdir", Command::AfterAddImgdir},
    {"after_remove_imgdir", Command::AfterRemoveImgdir},
    {"after_apikey_set", Command::AfterApikeySet},
    {"rescan_imgdir", Command::RescanImgdir},
    {"indexing_progress", Command::IndexingProgress},
}};

void run_command(Command command, Call& call, const CommandBodies& b) {
  switch (command) {
    case Command::Search: {
      auto model = call.arg("model", decode_search_model);
      auto state = call.state();
      // `run` checks for failure too, but `*model` is evaluated before `run` is entered, so
      // without this test a failed decode would dereference an empty optional.
      if (!call.failed()) call.run(b.search, std::move(*model), std::move(state));
      return;
    }
    case Command::Rename: {
      auto model = call.arg("model", decode_rename_model);
      auto state = call.state();
      if (!call.failed()) call.run(b.rename, std::move(*model), std::move(state));
      return;
    }
    case Command::Delete: {
      auto path = call.arg("path", decode_string);
      auto state = call.state();
      if (!call.failed()) call.run(b.delete_path, std::move(*path), std::move(state));
      return;
    }
    case Command::ModifyContent: {
      // The order of these lines decides which error is reported when several arguments are bad.
      auto root = call.arg("root", decode_string);
      auto paths = call.arg("paths", decode_strings);
      auto rename = call.arg("rename", decode_bool);
      auto state = call.state();
      if (!call.failed()) {
        call.run(b.modify_content, std::move(*root), std::move(*paths), *rename, std::move(state));
      }
      return;
    }
    case Command::ShowAll: {
      auto state = call.state();
      if (!call.failed()) call.run(b.show_all, std::move(state));
      return;
    }
    case Command::AfterAddImgdir: {
      auto root = call.arg("root", decode_string);
      auto rename = call.arg("rename", decode_bool);
      auto state = call.state();
      if (!call.failed()) call.run(b.after_add_imgdir, std::move(*root), *rename, std::move(state));
      return;
    }
    case Command::AfterRemoveImgdir: {
      auto root = call.arg("root", decode_string);
      auto state = call.state();
      if (!call.failed()) call.run(b.after_remove_imgdir, std::move(*root), std::move(state));
      return;
    }
    case Command::AfterApikeySet: {
      auto state = call.state();
      if (!call.failed()) call.run(b.after_apikey_set, std::move(state));
      return;
    }
    case Command::RescanImgdir: {
      auto root = call.arg("root", decode_string);
      auto rename = call.arg("rename", decode_bool);
      auto state = call.state();
      if (!call.failed()) call.run(b.rescan_imgdir, std::move(*root), *rename, std::move(state));
      return;
    }
    case Command::IndexingProgress: {
      auto state = call.state();
      if (!call.failed()) call.run(b.indexing_progress, std::move(state));
      return;
    }
  }
}

}  // namespace

bool invoke_handler(std::shared_ptr<const CommandBodies> bodies, shell::Invoke invoke) {
  for (const auto& [name, command] : kCommands) {
    if (invoke.command != name) continue;
    // Copied out first, because `invoke` is moved into the task while `spawn` is being called on
    // this handle.
    runtime::PoolHandle runtime = invoke.handle.runtime;
    // Detached: the task owns the call and answers it; its future is not kept.
    (void)runtime.spawn(
        [command, name = name, bodies = std::move(bodies), invoke = std::move(invoke)]() mutable {
          // Lives on the task's stack, so the call's data lasts until the body has returned and
          // its outcome is answered.
          Call call(std::move(invoke), name);
          run_command(command, call, *bodies);
        });
    return true;
  }
  // No name matched: the responder has not been used, and the caller learns of it only through
  // this value.
  return false;
}

// The set is filled once and handed out as const, so concurrent tasks can read it without a lock.
std::shared_ptr<const CommandBodies> app_command_bodies() {
  auto bodies = std::make_shared<CommandBodies>();
  bodies->search = [](SearchModel model, AppStateRef state) { return search(model, state); };
  bodies->rename = [](RenameModel model, AppStateRef state) { return rename(model, state); };
  bodies->delete_path = [](std::string path, AppStateRef state) {
    return delete_path(path, state);
  };
  bodies->modify_content = [](std::string root, std::vector<std::string> paths, bool rename,
                              AppStateRef state) {
    return modify_content(root, paths, rename, state);
  };
  bodies->show_all = [](AppStateRef state) { return show_all(state); };
  bodies->after_add_imgdir = [](std::string root, bool rename, AppStateRef state) {
    return after_add_imgdir(root, rename, state);
  };
  bodies->after_remove_imgdir = [](std::string root, AppStateRef state) {
    return after_remove_imgdir(root, state);
  };
  bodies->after_apikey_set = [](AppStateRef state) { return after_apikey_set(state); };
  bodies->rescan_imgdir = [](std::string root, bool rename, AppStateRef state) {
    return rescan_imgdir(root, rename, state);
  };
  bodies->indexing_progress = [](AppStateRef state) -> Result<JsonText> {
    // Wrapping the string in `JsonText` selects the overload that passes the text through
    // unchanged.
    QUARN_ASSIGN_OR_RETURN(std::string json, indexing_progress(state));
    return JsonText{std::move(json)};
  };
  return bodies;
}

shell::CommandHandler make_invoke_handler(std::shared_ptr<const CommandBodies> bodies) {
  // Each call copies the shared pointer, so a running task keeps the bodies alive even if the
  // handler is destroyed meanwhile.
  return [bodies = std::move(bodies)](shell::Invoke invoke) {
    return invoke_handler(bodies, std::move(invoke));
  };
}

}  // namespace zelvo_client
