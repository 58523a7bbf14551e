#include "platform/runtime/internal/task_memory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace runtime::internal {
namespace {

void check_blocks() {
  for (std::size_t bytes : {1u, 64u, 65u, 200u, 512u, 513u, 4096u}) {
    void* block = allocate_task_block(bytes);
    ASSERT_NE(block, nullptr);
    if (bytes <= kMaxCachedBlock) {
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % 64, 0u) << bytes;
    }
    std::memset(block, 0xab, bytes);
    free_task_block(block, bytes);
  }
  std::vector<void*> burst;
  for (int i = 0; i < 1000; ++i) burst.push_back(allocate_task_block(224));
  void* made_elsewhere = nullptr;
  std::thread([&] { made_elsewhere = allocate_task_block(224); }).join();
  free_task_block(made_elsewhere, 224);
  for (void* block : burst) free_task_block(block, 224);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  void* again = allocate_task_block(200);  // the same class of 256 bytes
  EXPECT_EQ(again, burst.back());
  free_task_block(again, 200);
#endif
}

// Blocks are whole cache lines on a line boundary, usable to their full size, and a
// block let go of serves the next request of its class on the same thread, also after
// another thread took it. On a thread of its own, whose blocks no earlier test filled.
TEST(TaskMemory, BlocksAreLineAlignedAndServeTheNextTaskOfTheirSize) {
  std::thread(check_blocks).join();
}

// The allocator that task states are made with: a shared state of any type.
TEST(TaskMemory, SharedStatesMadeWithTheAllocatorLiveAndDieAsUsual) {
  struct Small {
    int value;
  };
  struct alignas(128) OverAligned {
    int value;
  };
  auto small = std::allocate_shared<Small>(TaskAllocator<Small>(), Small{7});
  auto wide = std::allocate_shared<OverAligned>(TaskAllocator<OverAligned>(), OverAligned{8});
  auto big = std::allocate_shared<std::vector<int>>(TaskAllocator<std::vector<int>>(), 1000, 9);
  EXPECT_EQ(small->value, 7);
  EXPECT_EQ(wide->value, 8);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(wide.get()) % 128, 0u);
  EXPECT_EQ((*big)[999], 9);
  std::thread([moved = std::move(small)] { EXPECT_EQ(moved->value, 7); }).join();
}

}  // namespace
}  // namespace runtime::internal
