/*
 * Runs the plugin against a service double on the local machine and compares what the page would
 * receive with what the service saw. The fixture's scope is the double's own base URL, so a
 * request count there shows whether a refused URL was contacted. Tests of whole exchanges use
 * `check_key`, which goes through the JSON commands and collects the body in a `Received`. Tests
 * that must stop, cancel or vary a step call the typed methods instead. Faults, bodies and
 * redirections are set on the double before the request they are meant for.
 */
#include "platform/shell/http_plugin.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "platform/base/log.h"
#include "tools/service-double/service_double.h"

namespace shell {
namespace {

using nlohmann::json;
using service_double::Fault;
using service_double::ServiceDouble;

HttpProxy proxy_at(std::string url) {
  HttpProxy proxy;
  proxy.url = std::move(url);
  return proxy;
}

// The messages of one body stream.
struct Received {
  // Kept as they arrived, flag bytes included, because tests also count them: an empty body is one
  // message, the end alone.
  std::vector<std::string> messages;

  // The body, after checking the framing: pieces flagged 0, then the single byte 1.
  std::string body() const {
    EXPECT_FALSE(messages.empty());
    // The whole message is compared, so a piece that merely ends in the byte 1 does not pass as
    // the end.
    EXPECT_EQ(messages.back(), std::string(1, '\1'));
    std::string out;
    for (size_t i = 0; i + 1 < messages.size(); ++i) {
      // At least one byte of body and its flag. The messages "ab\0", "c\0" and "\1" give "abc".
      EXPECT_GE(messages[i].size(), 2u);
      EXPECT_EQ(messages[i].back(), '\0');
      out.append(messages[i], 0, messages[i].size() - 1);
    }
    return out;
  }
};

class HttpPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service_.start();
    service_.add_key("typed key", "token-1");
  }

  std::string url(std::string_view path = "/api/check_apikey/v1") const {
    return service_.base_url() + std::string(path);
  }

  // The key check as the API-key page sends it, through the plugin's commands.
  json check_key(std::string_view key, Received* body) {
    // The headers spell out json::array because nlohmann's braces turn a list of pairs that begin
    // with a text into an object. The null members require the plugin to read null as unset.
    json config = {
        {"method", "GET"},
        {"url", url()},
        {"headers", json::array({json::array({"Authorization", "Bearer " + std::string(key)}),
                                 json::array({"Content-Type", "application/json"})})},
        {"data", nullptr},
        {"maxRedirections", nullptr},
        {"connectTimeout", nullptr},
        {"proxy", nullptr}};
    auto rid = plugin_.call("fetch", {{"clientConfig", config}});
    EXPECT_TRUE(rid) << rid.error().message();
    auto head = plugin_.call("fetch_send", {{"rid", *rid}});
    EXPECT_TRUE(head) << head.error().message();
    // The body is asked for by the id in the head, not by the one `fetch` gave. The messages go to
    // the callback; the number 7 only fills the page's argument.
    auto read = plugin_.call("fetch_read_body", {{"rid", (*head)["rid"]}, {"streamChannel", 7}},
                             [&](std::string m) { body->messages.push_back(std::move(m)); });
    EXPECT_TRUE(read) << read.error().message();
    return *head;
  }

  ServiceDouble service_;
  // Members are built before SetUp starts the service, so the scope gets a function that asks for
  // the address later. Declared after `service_`, the plugin is destroyed first and can wait for
  // its threads while the double still exists.
  HttpPlugin plugin_{HttpScope([this] { return service_.base_url(); })};
};

TEST_F(HttpPluginTest, KeyCheckThroughTheFourCalls) {
  Received body;
  // Capturing starts before the request and at the lowest level, so a key written even to a trace
  // line would be found.
  base::LogCapture capture(base::LevelFilter::Trace);
  const json head = check_key("typed key", &body);
  // The request is logged, the key in its header never.
  EXPECT_TRUE(capture.contains("/api/check_apikey/v1"));
  EXPECT_FALSE(capture.contains("typed key"));
  EXPECT_EQ(head["status"], 200);
  EXPECT_EQ(head["statusText"], "OK");
  EXPECT_EQ(head["url"], url());
  // Other headers may come with the answer, so the list is searched instead of compared whole.
  bool json_type = false;
  for (const auto& pair : head["headers"]) {
    json_type |= pair[0] == "Content-Type" && pair[1] == "application/json";
  }
  EXPECT_TRUE(json_type) << head["headers"].dump();
  EXPECT_EQ(json::parse(body.body())["token"], "token-1");
  ASSERT_EQ(service_.requests().size(), 1u);
  EXPECT_EQ(service_.requests()[0].authorization, "Bearer typed key");
  // The ids are gone once the body has ended.
  EXPECT_FALSE(plugin_.fetch_send(std::uint32_t(head["rid"])));
}

TEST_F(HttpPluginTest, BodyArrivesInPiecesInOrder) {
  std::string expected;
  // The text "0,1,2,…" makes a lost, repeated or swapped piece visible. It stops after "51851," at
  // 300,002 bytes.
  for (int i = 0; expected.size() < 300'000; ++i) expected += std::to_string(i) + ",";
  service_.set_error_body(expected);
  service_.set_fault(Fault::Pieces);
  Received body;
  const json head = check_key("typed key", &body);
  EXPECT_EQ(head["status"], 200);
  EXPECT_EQ(body.body(), expected);
  // Two pieces and the end at the least; a body delivered in one piece would give two messages.
  EXPECT_GE(body.messages.size(), 3u);
}

TEST_F(HttpPluginTest, ErrorStatusesAreAnswersWithTheirBodies) {
  struct Case {
    Fault fault;
    int status;
    std::string_view text;
    std::string body;
  };
  const Case cases[] = {
      {Fault::None, 401, "Unauthorized", "invalid apikey"},  // a key the service does not know
      {Fault::Unauthorized, 401, "Unauthorized", R"({"msg":"unauthorised"})"},
      {Fault::NoContent, 204, "No Content", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    service_.set_fault(c.fault);
    Received body;
    // Without a fault the 401 must come from the service's own key check, so that case sends a key
    // SetUp never added. The others send the known key, which leaves the fault as the cause of the
    // status.
    const json head = check_key(c.fault == Fault::None ? "wrong key" : "typed key", &body);
    EXPECT_EQ(head["status"], c.status);
    EXPECT_EQ(head["statusText"], c.text);
    EXPECT_EQ(body.body(), c.body);
    if (c.status == 204) {
      EXPECT_EQ(body.messages.size(), 1u);  // only the end
    }
  }
}

TEST_F(HttpPluginTest, RefusedUrlsAreNeverContacted) {
  const int port = service_.port();
  const std::string refused[] = {
      "https://svc.example.com.evil.test/api/check_apikey/v1",
      fmt::format("http://localhost:{}/api/check_apikey/v1", port),
      fmt::format("http://127.0.0.1:{}/api/check_apikey/v1", port + 1),
      fmt::format("http://127.0.0.1:{}@127.0.0.2:{}/api/check_apikey/v1", port, port),
      fmt::format("https://127.0.0.1:{}/api/check_apikey/v1", port),
  };
  for (const std::string& target : refused) {
    SCOPED_TRACE(target);
    FetchConfig config;
    config.url = target;
    auto rid = plugin_.fetch(config);
    ASSERT_FALSE(rid);
    EXPECT_EQ(rid.error().kind(), base::ErrorKind::InvalidInput);
  }
  // A proxy elsewhere would carry the request out; a loopback one is used as given.
  FetchConfig proxied;
  proxied.url = url();
  proxied.proxy = proxy_at("http://proxy.example.test:3128");
  EXPECT_FALSE(plugin_.fetch(proxied));
  // Started and stopped only to obtain a port where nothing listens. `fetch` accepts the loopback
  // proxy and the send then fails; a plugin that ignored the proxy would reach `service_` and
  // succeed.
  ServiceDouble closed;
  closed.start();
  const int closed_port = closed.port();
  closed.stop();
  proxied.proxy = proxy_at(fmt::format("http://127.0.0.1:{}", closed_port));
  auto rid = plugin_.fetch(proxied);
  ASSERT_TRUE(rid);
  EXPECT_FALSE(plugin_.fetch_send(*rid));
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(HttpPluginTest, RedirectionsStayInTheScope) {
  // Within the scope: followed, and the final URL is the last one.
  service_.redirect_once(url() + "?again=1");
  Received body;
  json head = check_key("typed key", &body);
  EXPECT_EQ(head["status"], 200);
  EXPECT_EQ(head["url"], url() + "?again=1");
  EXPECT_EQ(service_.requests().size(), 2u);

  // Out of the scope: refused before the target is contacted.
  service_.clear_requests();
  // localhost leads to the same double, so following this redirection would raise the request
  // count below to 2.
  service_.redirect_once(fmt::format("http://localhost:{}/api/check_apikey/v1", service_.port()));
  FetchConfig config;
  config.url = url();
  auto rid = plugin_.fetch(config);
  ASSERT_TRUE(rid);
  auto refused = plugin_.fetch_send(*rid);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("redirection refused"), std::string::npos);
  EXPECT_EQ(service_.requests().size(), 1u);

  // No redirections allowed: the redirection itself is the answer.
  service_.redirect_once(url() + "?again=1");
  // Zero is a limit of its own and must not be taken for unset, which would allow
  // kMaxRedirections.
  config.max_redirections = 0;
  rid = plugin_.fetch(config);
  ASSERT_TRUE(rid);
  auto answer = plugin_.fetch_send(*rid);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 302);
  EXPECT_EQ(answer->url, url());
}

TEST_F(HttpPluginTest, CancelEndsAWaitingSendAndARunningBody) {
  service_.set_fault(Fault::Hang);
  FetchConfig config;
  config.url = url();
  auto rid = plugin_.fetch(config);
  ASSERT_TRUE(rid);
  // The send blocks until it is cancelled, so it needs a thread of its own.
  auto sent = std::async(std::launch::async, [&] { return plugin_.fetch_send(*rid); });
  // Waiting until the service has the request makes sure the cancellation meets a send under way,
  // not one still to start.
  ASSERT_TRUE(service_.wait_for_requests(1, std::chrono::seconds(30)));
  plugin_.fetch_cancel(*rid);
  auto result = sent.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "request cancelled");
  plugin_.fetch_cancel(*rid);  // again: nothing

  service_.set_fault(Fault::Pieces);
  service_.set_error_body(std::string(4 << 20, 'x'));  // more than the plugin holds
  rid = plugin_.fetch(config);
  ASSERT_TRUE(rid);
  auto head = plugin_.fetch_send(*rid);
  ASSERT_TRUE(head);
  size_t pieces = 0;
  auto read = plugin_.fetch_read_body(head->rid, [&](std::string) {
    // Cancels by the response id, where the first half used the request id, and from inside the
    // channel. Pieces must therefore be delivered without holding a lock that `fetch_cancel`
    // needs.
    if (++pieces == 2) plugin_.fetch_cancel(head->rid);
  });
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "request cancelled");
}

TEST_F(HttpPluginTest, AnUnreadAnswerDoesNotHoldThePluginAtItsEnd) {
  service_.set_fault(Fault::Pieces);
  service_.set_error_body(std::string(4 << 20, 'x'));
  // A plugin of its own, so that the test decides when it is destroyed, with the service still
  // running.
  auto plugin = std::make_unique<HttpPlugin>(HttpScope([this] { return service_.base_url(); }));
  FetchConfig config;
  config.url = url();
  auto rid = plugin->fetch(config);
  ASSERT_TRUE(rid);
  ASSERT_TRUE(plugin->fetch_send(*rid));
  plugin.reset();  // cancels the transfer blocked on its full queue and waits for it
}

TEST(FetchConfig, MalformedMembersAreRefused) {
  // Texts are compared exactly, so each names the member at fault. In the data case 1 is a valid
  // byte and 300 is not.
  const std::pair<json, std::string_view> cases[] = {
      {json{{"method", "GET"}}, "url must be a text"},
      {json{{"url", "https://a.test"}, {"headers", json::array({json::array({"A"})})}},
       "headers must be a list of name-value pairs"},
      {json{{"url", "https://a.test"}, {"data", {1, 300}}},
       "data must be a text or an array of bytes"},
      {json{{"url", "https://a.test"}, {"maxRedirections", -1}},
       "maxRedirections must be a non-negative whole number"},
      {json{{"url", "https://a.test"}, {"danger", {{"acceptInvalidCerts", true}}}},
       "relaxed certificate checks are not allowed"},
  };
  for (const auto& [config, text] : cases) {
    auto parsed = parse_fetch_config(config);
    ASSERT_FALSE(parsed) << config.dump();
    EXPECT_EQ(parsed.error().message(), text);
  }
  // The bytes 104 and 105 are "hi" in ASCII. The method is left out, and the proxy sits under a
  // scheme key instead of being given directly.
  auto parsed = parse_fetch_config({{"url", "https://a.test"},
                                    {"data", {104, 105}},
                                    {"connectTimeout", 250},
                                    {"proxy", {{"https", {{"url", "http://127.0.0.1:1"}}}}}});
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->data, "hi");
  EXPECT_EQ(parsed->connect_timeout, std::chrono::milliseconds(250));
  EXPECT_EQ(parsed->proxy->url, "http://127.0.0.1:1");
}

TEST_F(HttpPluginTest, RequestsCheckTheirMethodHeadersAndBody) {
  FetchConfig config;
  config.url = url();
  // The line break would end this header and start a second one. Later steps clear the previous
  // defect first, so a refusal cannot be blamed on it.
  config.headers = {{"X-Bad", "a\r\nInjected: 1"}};
  EXPECT_FALSE(plugin_.fetch(config));
  config.headers.clear();
  config.method = "GE T";
  EXPECT_FALSE(plugin_.fetch(config));
  config.method = "get";
  config.data = "body";
  EXPECT_FALSE(plugin_.fetch(config));
  EXPECT_TRUE(service_.requests().empty());
}

}  // namespace
}  // namespace shell
