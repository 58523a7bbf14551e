#include "platform/base/cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/time.h"

namespace base {
namespace {

using namespace std::chrono_literals;
using StringCache = Cache<std::string, std::string>;

TEST(Cache, EntryCountBoundEvictsLeastRecentlyUsed) {
  Cache<int, int> cache({.max_capacity = 2});
  cache.insert(1, 10);
  cache.insert(2, 20);
  EXPECT_EQ(cache.get(1), 10);  // 2 is now the least recently used
  cache.insert(3, 30);
  EXPECT_EQ(cache.entry_count(), 2u);
  EXPECT_FALSE(cache.contains(2));
  EXPECT_TRUE(cache.contains(1));
  EXPECT_TRUE(cache.contains(3));
  cache.insert(3, 31);  // replacing does not grow the cache
  EXPECT_EQ(cache.entry_count(), 2u);
  EXPECT_EQ(cache.get(3), 31);
}

// A removed entry's value is destroyed once the cache's lock is let go: a value whose
// destructor looks into the cache (as a shared record's last owner may) finds it usable, for
// every way an entry leaves.
TEST(Cache, RemovedValuesAreDestroyedOutsideTheLock) {
  using Probed = Cache<int, std::shared_ptr<int>>;
  auto clock = std::make_shared<runtime::ManualClock>();
  Probed cache({.max_capacity = 1, .time_to_live = 60s, .clock = clock});
  std::atomic<int> destroyed{0};
  auto probe = [&](int v) {
    return std::shared_ptr<int>(new int(v), [&cache, &destroyed](int* p) {
      (void)cache.contains(*p);  // would wait for itself under the lock
      ++destroyed;
      delete p;
    });
  };
  const std::vector<std::pair<const char*, std::function<void()>>> removals = {
      {"evicted", [&] { cache.insert(2, probe(2)); }},
      {"replaced", [&] { cache.insert(2, probe(2)); }},
      {"invalidated", [&] { cache.invalidate(2); }},
      {"expired",
       [&] {
         cache.insert(3, probe(3));
         clock->advance(60s);
         cache.run_pending_tasks();
       }},
      {"matched",
       [&] {
         cache.insert(4, probe(4));
         cache.invalidate_if([](int, const std::shared_ptr<int>&) { return true; });
       }},
      {"all invalidated",
       [&] {
         cache.insert(5, probe(5));
         cache.invalidate_all();
       }},
  };
  cache.insert(1, probe(1));
  for (size_t i = 0; i < removals.size(); ++i) {
    removals[i].second();
    EXPECT_EQ(destroyed.load(), int(i) + 1) << removals[i].first;
  }
}

TEST(Cache, WeigherBoundsTheBytes) {
  StringCache cache({.max_capacity = 10,
                     .weigher = [](const std::string&, const std::string& v) { return v.size(); }});
  cache.insert("a", "xxxx");
  cache.insert("b", "yyyy");
  EXPECT_EQ(cache.weighted_size(), 8u);
  cache.insert("c", "zzz");  // 11 > 10: "a" goes
  EXPECT_FALSE(cache.contains("a"));
  EXPECT_EQ(cache.weighted_size(), 7u);
  cache.insert("huge", std::string(11, 'h'));  // heavier than the bound: not kept
  EXPECT_FALSE(cache.contains("huge"));
  EXPECT_LE(cache.weighted_size(), 10u);
  cache.insert("b", "");  // a replacement's weight replaces the old one
  EXPECT_EQ(cache.weighted_size(), cache.get("c") ? 3u : 0u);
}

// One oversized value must not flush the cache: it is handed back uncached and evicts
// nothing, whether inserted or loaded.
TEST(Cache, ValueHeavierThanTheWholeBoundIsNotCachedAndEvictsNothing) {
  StringCache cache({.max_capacity = 100,
                     .weigher = [](const std::string&, const std::string& v) { return v.size(); }});
  for (int i = 0; i < 9; ++i) cache.insert("k" + std::to_string(i), std::string(10, 'v'));
  ASSERT_EQ(cache.entry_count(), 9u);

  cache.insert("heavy", std::string(1000, 'h'));
  EXPECT_EQ(cache.entry_count(), 9u);
  EXPECT_EQ(cache.weighted_size(), 90u);

  const std::uint64_t misses = cache.miss_count();
  int loads = 0;
  auto load = [&] {
    ++loads;
    return std::string(1000, 'h');
  };
  EXPECT_EQ(cache.get_with("loaded", load).size(), 1000u);
  EXPECT_EQ(cache.get_with("loaded", load).size(), 1000u);
  EXPECT_EQ(loads, 2);
  EXPECT_EQ(cache.miss_count(), misses + 2);
  EXPECT_EQ(cache.entry_count(), 9u);
  for (int i = 0; i < 9; ++i) EXPECT_TRUE(cache.contains("k" + std::to_string(i))) << i;

  cache.insert("k0", std::string(1000, 'h'));  // an oversized replacement drops the old value
  EXPECT_FALSE(cache.contains("k0"));
  EXPECT_EQ(cache.entry_count(), 8u);
}

TEST(Cache, TimeToLiveCountsFromTheLastInsertion) {
  auto clock = std::make_shared<runtime::ManualClock>();
  Cache<std::string, std::optional<std::string>> pending({.time_to_live = 60s, .clock = clock});
  pending.insert("/p/a.jpg", std::nullopt);
  pending.insert("/p/b.jpg", std::nullopt);
  clock->advance(40s);
  pending.insert("/p/a.jpg", "/p/renamed.jpg");  // restarts a's time
  clock->advance(19s);
  EXPECT_TRUE(pending.contains("/p/b.jpg"));
  clock->advance(1s);  // b is exactly 60 s old
  EXPECT_FALSE(pending.contains("/p/b.jpg"));
  EXPECT_EQ(pending.get("/p/b.jpg"), std::nullopt);
  EXPECT_EQ(pending.get("/p/a.jpg"), std::optional<std::optional<std::string>>("/p/renamed.jpg"));
  clock->advance(40s);
  EXPECT_FALSE(pending.contains("/p/a.jpg"));
  EXPECT_EQ(pending.entry_count(), 1u);  // expired but not yet removed
  pending.run_pending_tasks();
  EXPECT_EQ(pending.entry_count(), 0u);
}

TEST(Cache, RefreshRestartsOnlyALiveEntryAndKeepsItsValue) {
  auto clock = std::make_shared<runtime::ManualClock>();
  StringCache cache({.time_to_live = 60s, .clock = clock});
  cache.insert("a", "new");
  cache.insert("b", "x");
  cache.insert("c", "y");
  cache.invalidate("c");
  clock->advance(50s);
  EXPECT_TRUE(cache.refresh_if_present("a"));
  EXPECT_FALSE(cache.refresh_if_present("c"));  // an invalidated entry is not revived
  EXPECT_FALSE(cache.refresh_if_present("z"));
  clock->advance(10s);
  EXPECT_FALSE(cache.refresh_if_present("b"));  // expired at 60 s
  EXPECT_EQ(cache.get("a"), "new");
  EXPECT_FALSE(cache.contains("c"));
  // The refreshed entry is now the newest: purging the expired ones leaves it alone.
  cache.run_pending_tasks();
  EXPECT_EQ(cache.entry_count(), 1u);
  clock->advance(49s);
  EXPECT_TRUE(cache.contains("a"));
  clock->advance(1s);
  EXPECT_FALSE(cache.contains("a"));
}

TEST(Cache, Invalidation) {
  StringCache cache;
  for (std::string key : {"/lib/a/1.jpg", "/lib/a/2.jpg", "/lib/ab.jpg", "/lib/b/3.jpg"}) {
    cache.insert(key, "");
  }
  cache.invalidate("/lib/b/3.jpg");
  cache.invalidate("missing");
  EXPECT_FALSE(cache.contains("/lib/b/3.jpg"));
  // A plain text prefix, not path components: "/lib/ab.jpg" starts with "/lib/a" too.
  std::string prefix = "/lib/a";
  cache.invalidate_if(
      [&](const std::string& key, const std::string&) { return key.starts_with(prefix); });
  EXPECT_EQ(cache.entry_count(), 0u);
  cache.insert("/lib/a/new.jpg", "");  // written after the predicate: unaffected
  EXPECT_TRUE(cache.contains("/lib/a/new.jpg"));
  cache.invalidate_all();
  EXPECT_EQ(cache.entry_count(), 0u);
  EXPECT_EQ(cache.weighted_size(), 0u);
}

TEST(Cache, ConcurrentLoadsOfOneKeyRunTheLoaderOnce) {
  StringCache cache;
  std::atomic<int> calls{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::vector<std::future<std::string>> callers;
  for (int i = 0; i < 8; ++i) {
    callers.push_back(std::async(std::launch::async, [&] {
      return cache.get_with("k", [&] {
        ++calls;
        released.wait();
        return std::string("loaded");
      });
    }));
  }
  std::this_thread::sleep_for(20ms);  // let the callers queue up behind the first load
  release.set_value();
  for (auto& caller : callers) EXPECT_EQ(caller.get(), "loaded");
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(cache.get("k"), "loaded");
}

TEST(Cache, FailedLoadIsNotCachedAndTheNextCallerRetries) {
  StringCache cache;
  int calls = 0;
  auto failing = [&]() -> std::expected<std::string, std::string> {
    ++calls;
    return std::unexpected("unreachable store");
  };
  auto result = cache.try_get_with("k", failing);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "unreachable store");
  EXPECT_FALSE(cache.contains("k"));
  auto second = cache.try_get_with("k", [&]() -> std::expected<std::string, std::string> {
    ++calls;
    return "v";
  });
  EXPECT_EQ(second.value(), "v");
  EXPECT_EQ(calls, 2);
  // A cached value is returned without loading.
  EXPECT_EQ(cache.try_get_with("k", failing).value(), "v");
  EXPECT_EQ(calls, 2);
}

TEST(Cache, WaitersShareTheFailureOfTheLoadTheyWaitedFor) {
  StringCache cache;
  std::atomic<int> calls{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto load = [&]() -> std::expected<std::string, int> {
    ++calls;
    released.wait();
    return std::unexpected(7);
  };
  std::vector<std::future<std::expected<std::string, int>>> callers;
  for (int i = 0; i < 4; ++i) {
    callers.push_back(
        std::async(std::launch::async, [&] { return cache.try_get_with("k", load); }));
  }
  std::this_thread::sleep_for(20ms);
  release.set_value();
  for (auto& caller : callers) EXPECT_EQ(caller.get().error(), 7);
  EXPECT_GE(calls.load(), 1);  // callers that came after the failure load again
  EXPECT_FALSE(cache.contains("k"));
}

TEST(Cache, LoaderExceptionDoesNotStrandTheKey) {
  StringCache cache;
  EXPECT_THROW(cache.get_with("k", []() -> std::string { throw std::runtime_error("x"); }),
               std::runtime_error);
  EXPECT_EQ(cache.get_with("k", [] { return std::string("v"); }), "v");
}

TEST(Cache, SizeInBytesIsASumOverLiveEntries) {
  auto clock = std::make_shared<runtime::ManualClock>();
  Cache<int, std::shared_ptr<std::string>> cache({.time_to_live = 1s, .clock = clock});
  auto size_of = [](const std::shared_ptr<std::string>& s) { return s->size(); };
  EXPECT_EQ(cache.size_bytes(size_of), 0u);
  cache.insert(1, std::make_shared<std::string>(100, 'a'));
  clock->advance(500ms);
  cache.insert(2, std::make_shared<std::string>(20, 'b'));
  EXPECT_EQ(cache.size_bytes(size_of), 120u);
  clock->advance(500ms);
  EXPECT_EQ(cache.size_bytes(size_of), 20u);
  int visited = 0;
  cache.for_each([&](int key, const auto&) { visited += key; });
  EXPECT_EQ(visited, 2);
}

// Passes over more keys than a scan-resistant cache holds, each key looked up once per pass
// through the loader: the entries of the first pass stay and answer the later passes, where
// plain recency would evict every entry before its next use and never hit.
TEST(Cache, ScanResistantCacheKeepsHitsAcrossPassesLargerThanItself) {
  constexpr int kKeys = 1000;
  constexpr int kCapacity = 256;
  for (const bool scan_resistant : {false, true}) {
    SCOPED_TRACE(scan_resistant);
    Cache<std::string, int> cache({.max_capacity = kCapacity, .scan_resistant = scan_resistant});
    int loads = 0;
    for (int pass = 0; pass < 4; ++pass) {
      for (int key = 0; key < kKeys; ++key) {
        (void)cache.get_with("data/" + std::to_string(key) + ".file", [&] {
          ++loads;
          return key;
        });
      }
    }
    EXPECT_EQ(cache.entry_count(), uint64_t(kCapacity));
    if (scan_resistant) {
      // Every later pass hits nearly all the entries the first one left.
      EXPECT_GE(cache.hit_count(), uint64_t(3 * kCapacity * 9 / 10));
    } else {
      EXPECT_EQ(cache.hit_count(), 0u);
    }
    EXPECT_EQ(uint64_t(loads), cache.miss_count());
  }
}

// An entry looked up again and again outlives a one-pass scan of many new keys; a key gets
// in once it is asked for clearly more often than the least recently used resident, and
// replacing a present key is never refused.
TEST(Cache, ScanResistantCacheAdmitsKeysReadMoreOftenThanTheResidents) {
  Cache<int, int> cache({.max_capacity = 4, .scan_resistant = true});
  for (int key = 0; key < 4; ++key) cache.insert(key, key);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(cache.get(0), 0);
  for (int key = 100; key < 200; ++key) {
    EXPECT_EQ(cache.get(key), std::nullopt);
    cache.insert(key, key);
  }
  EXPECT_EQ(cache.get(0), 0);
  EXPECT_EQ(cache.entry_count(), 4u);
  // Key 500, asked for often while absent, outweighs the least recently used resident.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(cache.get(500), std::nullopt);
  cache.insert(500, 5);
  EXPECT_EQ(cache.get(500), 5);
  EXPECT_TRUE(cache.contains(0));
  cache.insert(0, 7);
  EXPECT_EQ(cache.get(0), 7);
  EXPECT_EQ(cache.entry_count(), 4u);
}

TEST(Cache, ParallelMixedUseKeepsTheBound) {
  for (const bool scan_resistant : {false, true}) {
    Cache<int, int> cache({.max_capacity = 64, .scan_resistant = scan_resistant});
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 2000; ++i) {
          int key = (i * 7 + t) % 200;
          if (i % 3 == 0) {
            cache.insert(key, i);
          } else if (i % 11 == 0) {
            cache.invalidate(key);
          } else {
            (void)cache.get_with(key, [&] { return key; });
          }
        }
      });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_LE(cache.entry_count(), 64u);
    EXPECT_EQ(cache.weighted_size(), cache.entry_count());
  }
}

}  // namespace
}  // namespace base
