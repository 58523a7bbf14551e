#pragma once

// A small client of the W3C WebDriver protocol as WebKitWebDriver speaks it on 127.0.0.1:
// one session at a time, elements found by XPath, clicks and typing as real input events,
// scripts run in the page, screenshots of the browsing context.
//
// Every call answers the command's `value`, or the error text (the protocol's error code
// and message, or the transport's failure).

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace e2e {

using Json = nlohmann::json;
template <class T>
using Answer = std::expected<T, std::string>;

class WebDriver {
 public:
  explicit WebDriver(int port) : port_(port) {}

  // Starts the program `binary` (the driver launches it) and opens a session on it.
  Answer<void> new_session(const std::string& binary);
  Answer<void> delete_session();
  bool has_session() const { return !session_.empty(); }

  // The one element that `xpath` finds, or nothing when there is none yet.
  Answer<std::optional<std::string>> find(std::string_view xpath);
  Answer<void> click(const std::string& element);
  Answer<void> type(const std::string& element, std::string_view text);
  // Runs `script` as a function body with `args`; its returned value.
  Answer<Json> script(std::string_view script, const Json& args = Json::array());
  // The browsing context's picture as PNG bytes.
  Answer<std::string> screenshot();

  // Calls the command at `path` below the session ("" for the session itself).
  Answer<Json> command(std::string_view method, std::string_view path, const Json& body = nullptr);

 private:
  Answer<Json> send(std::string_view method, const std::string& path, const Json& body,
                    int timeout_seconds);

  int port_;
  std::string session_;
};

}  // namespace e2e
