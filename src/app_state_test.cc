#include "src/app_state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

namespace zelvo_client {
namespace {

using namespace std::chrono_literals;

// Waits (a generous while) until `done` holds.
template <class F>
bool eventually(F&& done) {
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A key change waits only for the searches already running: a search that starts while
// it waits gets the new client, even though an older search still holds the old one.
TEST(ServerSlot, AWaitingReplacementGoesBeforeLaterReaders) {
  auto old_client = std::make_shared<const ServerClient>("old", default_server_options());
  auto new_client = std::make_shared<const ServerClient>("new", default_server_options());
  ServerSlot slot(old_client);
  std::optional<ServerSlot::Reader> running = slot.read();

  std::thread change([&] { slot.replace(new_client); });
  ASSERT_TRUE(eventually([&] { return slot.waiting_replacements() == 1; }));
  ServerClientRef seen_later;
  std::atomic<bool> later_done{false};
  std::thread later([&] {
    seen_later = slot.read().client;
    later_done = true;
  });
  // The later search has not got past the waiting change, and the old one still holds
  // its client.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(later_done.load());
  EXPECT_EQ(running->client, old_client);
  running.reset();
  change.join();
  later.join();
  EXPECT_EQ(seen_later, new_client);
  EXPECT_EQ(slot.read().client, new_client);
}

}  // namespace
}  // namespace zelvo_client
