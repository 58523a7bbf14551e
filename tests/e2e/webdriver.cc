#include "tests/e2e/webdriver.h"

#include <httplib.h>

#include "platform/cloud/encoding.h"

namespace e2e {

namespace {

// The key under which an element reference travels.
constexpr const char* kElementKey = "element-6066-11e4-a52e-4f735466cecf";

}  // namespace

Answer<Json> WebDriver::send(std::string_view method, const std::string& path, const Json& body,
                             int timeout_seconds) {
  httplib::Client client("127.0.0.1", port_);
  client.set_connection_timeout(10);
  client.set_read_timeout(timeout_seconds);
  client.set_write_timeout(10);
  // A null `body` is posted as the empty object `{}` rather than the text `null`; GET and DELETE
  // ignore `body`.
  httplib::Result result =
      method == "GET"      ? client.Get(path)
      : method == "DELETE" ? client.Delete(path)
                           : client.Post(path, body.is_null() ? std::string("{}") : body.dump(),
                                         "application/json");
  if (!result) return std::unexpected("WebDriver " + path + ": " + httplib::to_string(result.error()));
  // With exceptions switched off, text that is no JSON gives a discarded value, so it takes the
  // same error path as an answer without `value`. The quoted body is cut at 300 characters.
  Json answer = Json::parse(result->body, nullptr, false);
  if (answer.is_discarded() || !answer.is_object() || !answer.contains("value")) {
    return std::unexpected("WebDriver " + path + ": status " + std::to_string(result->status) +
                           ", answer " + result->body.substr(0, 300));
  }
  Json value = answer["value"];
  if (result->status != 200) {
    std::string text = "WebDriver " + path + ": " + std::to_string(result->status);
    if (value.is_object()) {
      text += " " + value.value("error", std::string()) + ": " + value.value("message", std::string());
    }
    return std::unexpected(text);
  }
  return value;
}

Answer<Json> WebDriver::command(std::string_view method, std::string_view path, const Json& body) {
  // Without this check an empty id would produce a path such as `/session//click`.
  if (session_.empty()) return std::unexpected("no WebDriver session");
  return send(method, "/session/" + session_ + std::string(path), body, 60);
}

Answer<void> WebDriver::new_session(const std::string& binary) {
  const Json capabilities = {
      {"capabilities",
       {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", binary}, {"args", Json::array()}}}}}}}};
  // Starting the program and opening its table may take a while on a busy machine.
  auto value = send("POST", "/session", capabilities, 180);
  if (!value) return std::unexpected(value.error());
  if (!value->contains("sessionId")) return std::unexpected("WebDriver session without an id");
  session_ = (*value)["sessionId"].get<std::string>();
  return {};
}

Answer<void> WebDriver::delete_session() {
  if (session_.empty()) return {};
  auto done = send("DELETE", "/session/" + session_, nullptr, 60);
  // The id is dropped even if the request failed, so a second call does nothing and `new_session`
  // can start afresh.
  session_.clear();
  if (!done) return std::unexpected(done.error());
  return {};
}

Answer<std::optional<std::string>> WebDriver::find(std::string_view xpath) {
  // Asking for the plural `/elements` makes no match an empty array instead of an error, so
  // callers can poll until the element appears. It also exposes ambiguity: two matches are an
  // error, not a silent choice of the first.
  auto found = command("POST", "/elements", {{"using", "xpath"}, {"value", xpath}});
  if (!found) return std::unexpected(found.error());
  if (!found->is_array() || found->empty()) return std::optional<std::string>();
  if (found->size() > 1) {
    return std::unexpected("more than one element at " + std::string(xpath));
  }
  return std::optional<std::string>((*found)[0].value(kElementKey, std::string()));
}

Answer<void> WebDriver::click(const std::string& element) {
  auto done = command("POST", "/element/" + element + "/click", Json::object());
  if (!done) return std::unexpected(done.error());
  return {};
}

Answer<void> WebDriver::type(const std::string& element, std::string_view text) {
  auto done = command("POST", "/element/" + element + "/value", {{"text", text}});
  if (!done) return std::unexpected(done.error());
  return {};
}

Answer<Json> WebDriver::script(std::string_view script, const Json& args) {
  return command("POST", "/execute/sync", {{"script", script}, {"args", args}});
}

Answer<std::string> WebDriver::screenshot() {
  auto value = command("GET", "/screenshot");
  if (!value) return std::unexpected(value.error());
  if (!value->is_string()) return std::unexpected("the screenshot is no text");
  auto png = cloud::base64_decode(value->get<std::string>());
  if (!png) return std::unexpected("the screenshot is no base64 text");
  return *png;
}

}  // namespace e2e
