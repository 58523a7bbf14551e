#pragma once

// Command routing of the shell: the page calls the native side by name with one JSON
// object of arguments, and every call not addressed to a plugin goes to the one
// `CommandHandler` installed at start-up. The handler either takes the call (and answers
// it later through its `Responder`, exactly once) or declines it, in which case
// `route_invoke` answers "Command <name> not found".
//
// `Responder` and `StateManager` are thread-safe; `Invoke` is a move-only value.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <unordered_map>

#include "platform/runtime/thread_pool.h"

namespace shell {

// The one answer of a call. Both forms carry JSON text: the value of a success, or the
// error value of a failure (the page's call then rejects with it). Only the first answer
// reaches the sink; later ones are dropped, so a call can never be answered twice.
class Responder {
 public:
  using Sink = std::function<void(bool ok, std::string json)>;
  explicit Responder(Sink sink) : sink_(std::move(sink)) {}

  void resolve(std::string json) { answer(true, std::move(json)); }
  void reject(std::string json) { answer(false, std::move(json)); }
  bool answered() const { return answered_.load(std::memory_order_acquire); }

 private:
  void answer(bool ok, std::string json);

  Sink sink_;
  std::atomic<bool> answered_{false};
};

// Shared values registered once by the application and looked up by type. The key is the
// address of a per-type tag, so that a lookup needs no complete type.
class StateManager {
 public:
  template <class T>
  void manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mu_);
    values_[key<T>()] = std::move(value);
  }
  // Null when nothing of this type was registered.
  template <class T>
  std::shared_ptr<T> try_get() const {
    std::lock_guard lock(mu_);
    auto it = values_.find(key<T>());
    return it == values_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

 private:
  template <class T>
  struct Tag {
    static constexpr char id = 0;
  };
  template <class T>
  static const void* key() {
    return &Tag<T>::id;
  }

  mutable std::mutex mu_;
  std::unordered_map<const void*, std::shared_ptr<void>> values_;
};

// What a handler may use of the shell: its asynchronous runtime and its state.
struct AppHandle {
  runtime::PoolHandle runtime;
  std::shared_ptr<StateManager> state;
};

// One call from the page.
struct Invoke {
  std::string command;
  nlohmann::json arguments;  // an object, keys as the page sent them
  std::shared_ptr<Responder> responder;
  AppHandle handle;
};

// True when the handler took the call. It must not block.
using CommandHandler = std::function<bool(Invoke)>;

// JSON text of a string value, as an error value is sent to the page.
std::string json_string(std::string_view text);

// Hands the call to the handler; a declined call is answered with the error
// "Command <name> not found".
void route_invoke(const CommandHandler& handler, Invoke invoke);

}  // namespace shell
