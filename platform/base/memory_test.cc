#include "platform/base/memory.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace base {
namespace {

using namespace std::chrono_literals;

// The resident size of this process in KiB.
long resident_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  }
  return -1;
}

bool wait_for_releases(std::size_t count) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (memory_releases() < count) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Every other block freed by threads that have ended: the holes lie between live blocks,
// so no arena can shrink by itself, and the allocator keeps them until the release hands
// their pages back.
TEST(ReleaseMemory, GivesBackTheHolesThatThreadsLeft) {
  constexpr size_t kBlocks = 2'000, kBlock = 32 * 1024;  // 2 × 64 MiB, half of it freed
  std::vector<std::vector<char*>> kept(2);
  std::vector<std::thread> threads;
  for (auto& mine : kept) {
    threads.emplace_back([&mine] {
      std::vector<char*> blocks;
      for (size_t i = 0; i < kBlocks; ++i) {
        blocks.push_back(static_cast<char*>(std::malloc(kBlock)));
        std::memset(blocks.back(), 1, kBlock);
      }
      for (size_t i = 0; i < kBlocks; ++i) {
        if (i % 2 == 0) {
          std::free(blocks[i]);
        } else {
          mine.push_back(blocks[i]);
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const long before = resident_kib();
  const std::size_t releases = memory_releases();
  release_memory_soon(10ms);
  ASSERT_TRUE(wait_for_releases(releases + 1));
  const long after = resident_kib();
  EXPECT_LT(after, before - 40 * 1024) << "before " << before << " KiB, after " << after << " KiB";
  for (auto& mine : kept) {
    for (char* block : mine) std::free(block);
  }
}

// Requests that come while the quiet is awaited move it on: a burst gets one release.
TEST(ReleaseMemory, ABurstOfRequestsGetsOneRelease) {
  const std::size_t releases = memory_releases();
  for (int i = 0; i < 20; ++i) {
    release_memory_soon(1s);
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(wait_for_releases(releases + 1));
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(memory_releases(), releases + 1);
}

}  // namespace
}  // namespace base
