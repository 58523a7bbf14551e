/*
 * Drives a real router, set up with the application's own grants, by posting raw message texts and
 * comparing the JSON that comes back. The harness turns the responder's callback into a returned
 * value, while its three public vectors record what reached the command handler, the "store"
 * plugin and the page's channels. Tests read those records after sending, so a refused call also
 * has to show that it left no trace. Each test that sends messages builds its own harness, so
 * listeners and records do not carry over.
 */
#include "platform/shell/ipc_router.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/shell/core_plugins.h"

namespace shell {
namespace {

// One call of the responder's callback. For a refusal or an error `ok` is false and `json` holds
// the message as a JSON string, so the expected errors below carry their own quotes.
struct Answer {
  bool ok;
  std::string json;
};

// The router with the path, os and event plugins, a recording plugin under "store", and a
// handler that takes "search" only. Answers and channel messages are collected in order.
class RouterHarness {
 public:
  // The lambdas capture `this`, so a harness has to stay where it was built: the router of a
  // copied or moved harness would still record into the old one.
  RouterHarness()
      : events_(std::make_shared<EventPlugin>()),
        router_(
            app_grants(),
            [this](Invoke invoke) {
              // Returning false leaves the answer to the router, which then reports the name as
              // not found; resolving here as well would give the message two answers.
              if (invoke.command != "search") return false;
              handled_.push_back(invoke.arguments.dump());
              invoke.responder->resolve("[]");
              return true;
            },
            AppHandle{},
            [this](std::uint64_t id, std::string json) {
              posts_.push_back(std::to_string(id) + " " + json);
            }) {
    router_.add_plugin("path", make_path_plugin({"app.test"}));
    router_.add_plugin("os", make_os_plugin());
    router_.add_plugin("event", events_);
    router_.add_plugin("store", std::make_shared<FunctionPlugin>(
                                    [this](const PluginRequest& r) -> base::Result<nlohmann::json> {
                                      stored_.push_back(r.command + " " + r.args.dump());
                                      return nlohmann::json(true);
                                    }));
  }

  Answer send(std::string_view message, std::string_view window = "main") {
    // The callback holds a reference to this local vector, so targets have to answer before
    // `handle` returns. A later answer would write to a vector that is gone.
    std::vector<Answer> answers;
    auto responder = std::make_shared<Responder>([&answers](bool ok, std::string json) {
      answers.push_back({ok, std::move(json)});
    });
    router_.handle(message, window, responder);
    EXPECT_EQ(answers.size(), 1u) << message;
    // The size check above does not stop the test, so a message without an answer yields a failed,
    // empty one instead of reading the front of an empty vector.
    return answers.empty() ? Answer{false, ""} : answers.front();
  }

  // The same plugin object the router holds, so a test can emit to listeners that were added
  // through messages.
  EventPlugin& events() { return *events_; }
  std::vector<std::string> handled_, stored_, posts_;

 private:
  std::shared_ptr<EventPlugin> events_;
  IpcRouter router_;
};

TEST(IpcRouter, RoutesEveryMessageToOneAnswer) {
  RouterHarness h;
  struct Case {
    std::string_view message;
    std::string_view window;
    bool ok;
    std::string_view json;
  };
  // Names are compared exactly, so "Search" and "search " both miss. "plugin:fs|watch" is granted
  // to main and fails only at the lookup, because the harness registers no fs plugin;
  // "plugin:os|version" fails earlier, at the grant check, since the os grant lists only os_type.
  const Case cases[] = {
      {R"({"cmd":"search","args":{"model":{"keyword":"cat","top":12}}})", "main", true, "[]"},
      {R"({"cmd":"Search","args":{}})", "main", false, R"("Command Search not found")"},
      {R"({"cmd":"search "})", "main", false, R"("Command search  not found")"},
      {R"({"cmd":"plugin:os|os_type"})", "main", true, R"("linux")"},
      {R"({"cmd":"plugin:os|os_type"})", "other", false,
       R"("plugin:os|os_type not allowed on window other")"},
      {R"({"cmd":"plugin:os|version"})", "main", false,
       R"("plugin:os|version not allowed on window main")"},
      {R"({"cmd":"plugin:store|set","args":{"rid":1,"key":"k","value":2}})", "main", true, "true"},
      {R"({"cmd":"plugin:fs|watch","args":{}})", "main", false, R"("plugin fs not found")"},
      {R"({"cmd":"plugin:path|join","args":{"paths":["/a","b/../c"]}})", "main", true, R"("/a/c")"},
      {"not json", "main", false, R"("the message is not a JSON object")"},
      {"[1,2]", "main", false, R"("the message is not a JSON object")"},
      {R"({"args":{}})", "main", false, R"("the message names no command")"},
      {R"({"cmd":7})", "main", false, R"("the message names no command")"},
      {R"({"cmd":"search","args":[1]})", "main", false,
       R"("the arguments of search are not an object")"},
      // A member given twice is refused, at any depth, instead of the last one winning.
      {R"({"cmd":"search","args":{"model":{"keyword":"cat","top":1,"top":500}}})", "main", false,
       R"("the message is not valid: duplicate field `top`")"},
      {R"({"cmd":"search","cmd":"plugin:os|os_type"})", "main", false,
       R"("the message is not valid: duplicate field `cmd`")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Answer a = h.send(c.message, c.window);
    EXPECT_EQ(a.ok, c.ok);
    EXPECT_EQ(a.json, c.json);
  }
  // Only the matched own command and the admitted plugin call reached their targets.
  EXPECT_EQ(h.handled_, (std::vector<std::string>{R"({"model":{"keyword":"cat","top":12}})"}));
  // nlohmann::json keeps object members sorted by key, so arguments sent as rid, key, value are
  // dumped as key, rid, value.
  EXPECT_EQ(h.stored_, (std::vector<std::string>{R"(set {"key":"k","rid":1,"value":2})"}));
}

TEST(IpcRouter, EventsReachTheirListenersUntilUnlisten) {
  RouterHarness h;
  Answer listen = h.send(
      R"({"cmd":"plugin:event|listen","args":{"event":"resize","handler":"__CHANNEL__:7"}})");
  ASSERT_TRUE(listen.ok) << listen.json;
  // The same event with an id that is no number. The single post expected below also shows that
  // this failed call left no second listener behind.
  Answer bad = h.send(
      R"({"cmd":"plugin:event|listen","args":{"event":"resize","handler":"__CHANNEL__:x"}})");
  EXPECT_EQ(bad.json, R"("handler must be a channel")");
  h.events().emit("resize", {{"width", 10}});
  // Has no listener, so it must add nothing to the posts.
  h.events().emit("moved", {{"x", 1}});
  EXPECT_EQ(h.posts_, (std::vector<std::string>{"7 {\"event\":\"resize\",\"id\":" + listen.json +
                                                ",\"payload\":{\"width\":10}}"}));
  // The answer to listen is the listener's id as JSON text, so it is spliced in without quotes as
  // the value of eventId.
  ASSERT_TRUE(h.send(R"({"cmd":"plugin:event|unlisten","args":{"event":"resize","eventId":)" +
                     listen.json + "}}")
                  .ok);
  h.events().emit("resize", {{"width", 20}});
  // Still the one post from before: the event with width 20 went nowhere.
  EXPECT_EQ(h.posts_.size(), 1u);
  EXPECT_EQ(h.events().listeners("resize"), 0u);
}

TEST(PathPlugin, LexicalAnswers) {
  RouterHarness h;
  struct Case {
    std::string_view command;
    std::string_view args;
    std::string_view json;  // an error's message is a JSON string too
  };
  // The answers follow from the text of the path. A trailing slash is ignored ("/a/b/" gives "b"),
  // only the last extension counts ("c.tar.gz" gives "gz"), and an absolute part discards what was
  // joined before it ("a", "/b", "c" gives "/b/c").
  const Case cases[] = {
      {"basename", R"({"path":"/a/b/c.jpg"})", R"("c.jpg")"},
      {"basename", R"({"path":"/a/b/c.jpg","ext":".jpg"})", R"("c")"},
      {"basename", R"({"path":"/a/b/"})", R"("b")"},
      {"basename", R"({"path":"/"})", R"("Path does not have a basename")"},
      {"dirname", R"({"path":"/a/b/c.jpg"})", R"("/a/b")"},
      {"extname", R"({"path":"/a/b/c.tar.gz"})", R"("gz")"},
      {"extname", R"({"path":"/a/b/c"})", R"("Path does not have an extension")"},
      {"is_absolute", R"({"path":"a/b"})", "false"},
      {"normalize", R"({"path":"/a/./b/../c/"})", R"("/a/c")"},
      {"join", R"({"paths":["a","/b","c"]})", R"("/b/c")"},
      {"join", R"({"paths":["a",1]})", R"("paths must be a list of texts")"},
      {"dirname", R"({})", R"("path must be a text")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + std::string(c.args));
    Answer a = h.send(R"({"cmd":"plugin:path|)" + std::string(c.command) + R"(","args":)" +
                      std::string(c.args) + "}");
    EXPECT_EQ(a.json, c.json);
  }
}

// Fills in the arguments alone. The request has no function to post with, so the tests only ask
// whether a channel came back and never send through it.
PluginRequest request_with(nlohmann::json args) {
  PluginRequest request;
  request.args = std::move(args);
  return request;
}

TEST(IpcRouter, ChannelArgumentsNeedTheirMarker) {
  // The second id is 2^64 - 1, the largest a 64-bit id can hold; the last bad text is one more and
  // has to be refused rather than wrap to 0.
  const char* good[] = {"__CHANNEL__:1", "__CHANNEL__:18446744073709551615"};
  const char* bad[] = {"__CHANNEL__:", "__CHANNEL__:-1", "__CHANNEL__:1x", "channel:1",
                       "__CHANNEL__:18446744073709551616"};
  for (const char* text : good) {
    PluginRequest r = request_with({{"c", text}});
    EXPECT_TRUE(channel_argument(r, "c").has_value()) << text;
  }
  for (const char* text : bad) {
    PluginRequest r = request_with({{"c", text}});
    EXPECT_FALSE(channel_argument(r, "c").has_value()) << text;
  }
  // A bare number is refused even though 1 would be a valid id: the marker text is required.
  PluginRequest number = request_with({{"c", 1}});
  EXPECT_FALSE(channel_argument(number, "c").has_value());
}

}  // namespace
}  // namespace shell
