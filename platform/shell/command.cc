/*
 * Hands a command to its handler and turns an unknown name into a rejection, while the responder
 * lets at most one answer through.
 */
#include "platform/shell/command.h"

namespace shell {

void Responder::answer(bool ok, std::string json) {
  // exchange returns the old value, so of two racing answers only the first sees false and reaches
  // the sink; the other is dropped.
  if (answered_.exchange(true, std::memory_order_acq_rel)) return;
  sink_(ok, std::move(json));
}

std::string json_string(std::string_view text) {
  // Invalid UTF-8 is replaced, where the default error handler would make dump throw.
  return nlohmann::json(std::string(text))
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void route_invoke(const CommandHandler& handler, Invoke invoke) {
  // Both are copied first, because invoke is moved into the handler and the rejection still needs
  // them.
  std::string name = invoke.command;
  std::shared_ptr<Responder> responder = invoke.responder;
  if (!handler(std::move(invoke))) responder->reject(json_string("Command " + name + " not found"));
}

}  // namespace shell
