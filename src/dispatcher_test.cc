/*
 * Drives commands as the page would and checks the JSON that comes back. A harness owns a thread
 * pool, an application state and a set of replaceable command bodies; a test puts in the bodies it
 * needs, sends JSON arguments, and compares the success flag and the answer text. Bodies run off
 * the test's thread, so what they share with a test is guarded by a mutex, and a test waits for
 * its answers before its locals go. One test leaves the harness aside and only checks that the
 * application supplies its bodies.
 */
#include "src/dispatcher.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>

#include "src/home_testing.h"

namespace zelvo_client {
namespace {

// One collected answer. The tag is the caller's own label and is never sent; json is the answer's
// raw text, for a failure a quoted JSON string.
struct Answer {
  std::string tag;
  bool ok;
  std::string json;
};

// Plays the shell: sends calls through `route_invoke` and collects their answers in
// arrival order.
class Harness {
 public:
  // Both thread limits are two, so that one body can block while a second runs;
  // AnswersArriveInCompletionOrder depends on that.
  Harness()
      : pool_(runtime::ThreadPool::create(
                  {.name = "zelvo-cmd", .worker_threads = 2, .max_blocking_threads = 2})
                  .value()),
        state_(std::make_shared<shell::StateManager>()),
        bodies_(std::make_shared<CommandBodies>()) {
    // The state is managed before any call, because the dispatcher looks it up to fill a body's
    // state argument.
    state_->manage(std::make_shared<AppState>());
  }
  // Members are destroyed in reverse order, so answers_, cv_ and mu_ would go before pool_, while
  // responders on the pool still use all three. Hence the shutdown comes first.
  ~Harness() { pool_.shutdown(); }

  CommandBodies& bodies() { return *bodies_; }
  shell::StateManager& state() { return *state_; }

  // Returns without waiting for the answer, which allows several calls to be under way at once.
  // The arguments must be valid JSON, since parse throws on anything else.
  void call(std::string command, const char* arguments, std::string tag = "") {
    // Captures this, so the harness has to outlive the answer. The order of answers_ is the order
    // in which responders take the lock.
    auto responder =
        std::make_shared<shell::Responder>([this, tag = std::move(tag)](bool ok, std::string json) {
          std::lock_guard lock(mu_);
          answers_.push_back({tag, ok, std::move(json)});
          cv_.notify_all();
        });
    const std::string plain_command = command;
    // The handler is built anew for each call, after the test has put in its bodies.
    shell::route_invoke(make_invoke_handler(bodies_), {std::move(command),
                                                       nlohmann::json::parse(arguments),
                                                       responder,
                                                       {pool_.handle(), state_}});
  }

  // Blocks until at least count answers are there, then returns a copy of all of them taken under
  // the lock. There is no timeout, so a command that never answers shows as a hanging test.
  std::vector<Answer> wait(size_t count) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return answers_.size() >= count; });
    return answers_;
  }

  // One call and its one answer.
  Answer one(std::string command, const char* arguments) {
    // wait(0) does not block and gives the answers so far; their number is the index of the next
    // one. With two collected, this waits for three and returns element 2. That is this call's
    // answer only while no other call is outstanding.
    const size_t before = wait(0).size();
    call(std::move(command), arguments);
    return wait(before + 1)[before];
  }

 private:
  runtime::ThreadPool pool_;
  std::shared_ptr<shell::StateManager> state_;
  std::shared_ptr<CommandBodies> bodies_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Answer> answers_;
};

// The form in which a refusal reaches the page: quoted and escaped, so a message holding "yes" in
// quotes compares with its backslashes.
std::string rejected(std::string_view text) {
  return shell::json_string(text);
}

TEST(Dispatcher, DecodesArgumentsAndAnswersOnce) {
  Harness h;
  std::vector<SearchModel> searched;
  std::mutex mu;
  // The null desc and the false idxed show that such fields are written out, not left out. The
  // score 0.5 is exact in binary, so its text does not depend on float rounding.
  h.bodies().search = [&](SearchModel model,
                          AppStateRef state) -> Result<std::vector<ZelvoResult>> {
    EXPECT_NE(state, nullptr);
    std::lock_guard lock(mu);
    searched.push_back(model);
    return std::vector<ZelvoResult>{{"i", "n", "p", "r", "t", false, std::nullopt, 0.5f}};
  };
  h.bodies().delete_path = [](std::string, AppStateRef) -> Result<void> { return {}; };
  // The call to this command passes a string for rename, so decoding has to refuse it before the
  // body is reached.
  h.bodies().after_add_imgdir = [](std::string, bool, AppStateRef) -> Result<void> {
    ADD_FAILURE() << "must not run";
    return {};
  };
  // A failure from the body itself, unlike the decoding failures around it: it is answered with
  // the error's display text.
  h.bodies().after_apikey_set = [](AppStateRef) -> Result<void> {
    return std::unexpected(AppError::rights_limit("image_index count not enough"));
  };
  // The expectations inside the body check the decoded values; the answer itself is just null.
  h.bodies().modify_content = [](std::string root, std::vector<std::string> paths, bool rename,
                                 AppStateRef) -> Result<void> {
    EXPECT_EQ(root, "/r");
    EXPECT_EQ(paths, (std::vector<std::string>{"/r/a", "/r/b"}));
    EXPECT_TRUE(rename);
    return {};
  };

  struct Case {
    const char* command;
    const char* arguments;
    bool ok;
    std::string json;
  };
  const std::string result =
      R"([{"id":"i","name":"n","path":"p","root":"r","thumbnail":"t","idxed":false,"desc":null,"score":0.5}])";
  // A model may come as an object by key or as an array by position, so ["cat",12] equals the
  // first row. Arguments are decoded in the body's order and the first failure is answered:
  // modify_content with a missing root and a wrong paths names root. No body is set for show_all,
  // hence "not available", while a name with other capitals or a trailing space is not found at
  // all.
  const Case cases[] = {
      {"search", R"({"model":{"keyword":"cat","top":12}})", true, result},
      {"search", R"({"model":["cat",12]})", true, result},
      {"search", R"({"model":{"keyword":"cat"}})", false,
       rejected("invalid args `model` for command `search`: missing field `top`")},
      {"search", R"({"model":{"keyword":"cat","top":-1}})", false,
       rejected("invalid args `model` for command `search`: invalid value: integer `-1`, "
                "expected u64")},
      {"search", R"({"model":{"keyword":"cat","top":12.5}})", false,
       rejected("invalid args `model` for command `search`: invalid type: floating point "
                "`12.5`, expected u64")},
      {"delete", R"({})", false,
       rejected("invalid args `path` for command `delete`: command delete missing required key "
                "path")},
      {"delete", R"({"path":"/a.png"})", true, "null"},
      {"after_add_imgdir", R"({"root":"/r","rename":"yes"})", false,
       rejected("invalid args `rename` for command `after_add_imgdir`: invalid type: string "
                "\"yes\", expected a boolean")},
      {"modify_content", R"({"paths":3,"rename":true})", false,
       rejected("invalid args `root` for command `modify_content`: command modify_content "
                "missing required key root")},
      {"modify_content", R"({"root":"/r","paths":["/r/a","/r/b"],"rename":true})", true, "null"},
      {"after_apikey_set", R"({})", false,
       rejected("rights limit error: image_index count not enough")},
      {"show_all", R"({})", false, rejected("Internal error: command not available")},
      {"Search", R"({"model":["cat",12]})", false, rejected("Command Search not found")},
      {"search ", R"({"model":["cat",12]})", false, rejected("Command search  not found")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.arguments);
    const Answer answer = h.one(c.command, c.arguments);
    EXPECT_EQ(answer.ok, c.ok);
    EXPECT_EQ(answer.json, c.json);
  }
  // Only the two well-formed searches reached the body; the refused ones left no entry. The lock
  // matches the one the body takes on its own thread.
  std::lock_guard lock(mu);
  EXPECT_EQ(searched, (std::vector<SearchModel>{{"cat", 12}, {"cat", 12}}));
}

TEST(Dispatcher, MissingStateIsAnArgumentError) {
  Harness h;
  // Replaces the state managed by the harness. The type has to be spelled out, since it cannot be
  // deduced from nullptr.
  h.state().manage<AppState>(nullptr);
  // A body is set so that the refusal can only come from the missing state, not from a missing
  // body.
  h.bodies().show_all = [](AppStateRef) -> Result<std::vector<ZelvoResult>> {
    ADD_FAILURE() << "must not run";
    return {};
  };
  const Answer answer = h.one("show_all", "{}");
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.json,
            rejected("invalid args `state` for command `show_all`: state not managed"));
}

TEST(Dispatcher, AnswersArriveInCompletionOrder) {
  Harness h;
  std::mutex mu;
  std::condition_variable cv;
  bool release_slow = false;
  h.bodies().search = [&](SearchModel model, AppStateRef) -> Result<std::vector<ZelvoResult>> {
    if (model.keyword == "slow") {
      // Holds a pool thread until the test lets it go. The predicate also covers a release that
      // comes before this wait begins.
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return release_slow; });
    }
    return std::vector<ZelvoResult>{};
  };
  h.bodies().show_all = [&](AppStateRef) -> Result<std::vector<ZelvoResult>> {
    return std::vector<ZelvoResult>{};
  };
  h.call("search", R"({"model":["slow",1]})", "slow");
  h.call("search", R"({"model":["fast",1]})", "fast");
  // The slow call was sent first but cannot finish before the flag is set, so the first answer
  // must be the fast one. If bodies ran one at a time, this wait would not return.
  EXPECT_EQ(h.wait(1)[0].tag, "fast");
  {
    // The flag changes under the mutex, so the waiting body cannot check it, miss the notification
    // and then sleep on.
    std::lock_guard lock(mu);
    release_slow = true;
  }
  cv.notify_all();
  // Waiting for both answers also keeps the mutex, the condition variable and the flag alive until
  // the slow body is done with them.
  const auto answers = h.wait(2);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[1].tag, "slow");
  EXPECT_EQ(answers[1].json, "[]");
}

// None of the application's commands answers "command not available".
TEST(Dispatcher, TheApplicationPlugsInEveryBody) {
  // The list is kept by hand: a command added later is checked only once its body is named here.
  const auto b = app_command_bodies();
  EXPECT_TRUE(b->search && b->rename && b->delete_path && b->modify_content && b->show_all &&
              b->after_add_imgdir && b->after_remove_imgdir && b->after_apikey_set &&
              b->rescan_imgdir && b->indexing_progress);
}

// The two commands beside the page's eight: the rescan decodes like after_add_imgdir, and
// the progress answers the state's own counts as they stand.
// In a home of its own, with the settings files in it: no folder is stored, so only the
// one a command is at work on is answered.
class DispatcherInHome : public TempSettingsHomeTest {};

TEST_F(DispatcherInHome, RescanAndProgressAnswerLikeTheOthers) {
  Harness h;
  h.bodies().rescan_imgdir = [](std::string root, bool rename, AppStateRef) -> Result<void> {
    if (root == "/gone") return std::unexpected(AppError::internal("cannot walk /gone"));
    EXPECT_FALSE(rename);
    return {};
  };
  // The application's own body is used here, so the call goes through the settings store and the
  // real progress JSON.
  h.bodies().indexing_progress = app_command_bodies()->indexing_progress;
  AppStateRef state = h.state().try_get<AppState>();
  ASSERT_TRUE(state);
  // Three pictures queued, two handled, one file skipped and no finish: the folder must still be
  // shown as running.
  state->progress->start("/r", 3);
  state->progress->handled("/r", 2);
  state->progress->skip("/r", "/r/bad.png");

  struct Case {
    const char* command;
    const char* arguments;
    bool ok;
    std::string json;
  };
  // The progress body returns JSON as text, and it is answered as it stands, not quoted once more
  // as a string. Texts are compared exactly, so the order of the keys counts.
  const Case cases[] = {
      {"rescan_imgdir", R"({"root":"/r","rename":false})", true, "null"},
      {"rescan_imgdir", R"({"root":"/gone","rename":false})", false,
       rejected("Internal error: cannot walk /gone")},
      {"rescan_imgdir", R"({"root":"/r"})", false,
       rejected("invalid args `rename` for command `rescan_imgdir`: command rescan_imgdir "
                "missing required key rename")},
      {"indexing_progress", R"({})", true,
       R"([{"error":null,"handled":2,"queued":3,"root":"/r","running":true,)"
       R"("serviceError":null,"skipped":1,"skippedFiles":["/r/bad.png"],"stored":null}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.arguments);
    const Answer answer = h.one(c.command, c.arguments);
    EXPECT_EQ(answer.ok, c.ok);
    EXPECT_EQ(answer.json, c.json);
  }
}

}  // namespace
}  // namespace zelvo_client
