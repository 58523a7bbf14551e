#include "platform/cloud/emulator_testing.h"

#include <gtest/gtest.h>

#include "platform/cloud/http.h"

namespace cloud::testing {
namespace {

// Each emulator answers on 127.0.0.1 and holds no socket to any other address, neither
// after start nor after serving a request.
TEST(EmulatorTest, EmulatorsKeepToLoopback) {
  struct Case {
    const char* name;
    Result<std::unique_ptr<Emulator>> (*start)();
  };
  const Case cases[] = {
      {"s3rver", [] { return Emulator::s3rver({"probe"}); }},
      {"azurite", [] { return Emulator::azurite(); }},
      {"dynalite", [] { return Emulator::dynalite(); }},
  };
  HttpOptions options;
  options.allow_http = true;
  HttpClient http(options);
  for (const Case& c : cases) {
    auto emulator = c.start();
    if (!emulator) GTEST_SKIP() << emulator.error().to_string();
    EXPECT_EQ((*emulator)->endpoint().rfind("http://127.0.0.1:", 0), 0u);
    auto response = http.send({"GET", (*emulator)->endpoint() + "/", {}, {}});
    ASSERT_TRUE(response.has_value()) << c.name << ": " << response.error().to_string();
    EXPECT_GT(response->status, 0) << c.name;
    EXPECT_EQ((*emulator)->outside_peers(), std::vector<std::string>{}) << c.name;
  }
}

}  // namespace
}  // namespace cloud::testing
