#pragma once

// A concurrent in-memory cache. Thread-safe: every operation is atomic with respect to the
// others.
//
// - Bound: `max_capacity` limits the total weight of the entries; each entry weighs 1
//   unless a weigher is given. When an insertion passes the bound, the least recently used
//   entries are evicted. A value heavier than the whole bound is not kept and evicts
//   nothing: `insert` drops it (and the key's older value, which it replaces), a loader's
//   such value is handed to its callers uncached, and the next lookup misses again.
// - Scan resistance (`scan_resistant`): a cache bounded by entry count may refuse a new
//   entry instead of evicting for it. The cache keeps a small, ageing count of how often
//   each key was looked up (hits and misses alike); an insertion that would evict the least
//   recently used entry keeps the new one only when its key was looked up at least two
//   times more than the victim's, and otherwise drops the new value (as for one heavier
//   than the bound).
//   A pass over more keys than the cache holds, each asked for once, then leaves the
//   entries already there in place rather than flushing them all for keys the pass never
//   asks for again; a key read again and again soon outweighs the residents and gets in.
//   Replacing a key that is present is never refused.
// - Counts: `hit_count()` and `miss_count()` tell how lookups fared.
// - Expiry: with `time_to_live`, an entry counts as absent once that much time has passed
//   since its last insertion, for every lookup from that moment on; expired entries are
//   removed by the cache's own housekeeping (lookups and insertions).
// - Loading: `get_with` and `try_get_with` run the loader once per key however many
//   callers ask at the same time; the others wait for its result. A successful result is
//   inserted; a failed one is handed to the callers that were waiting and is not cached,
//   so the next caller loads again. A loader that ends by an exception lets the waiters
//   load again. A value that the loader produced is inserted even if the key was
//   invalidated or inserted meanwhile.
// - Invalidation: by key, all entries, or every entry present now that a predicate
//   matches (entries inserted afterwards are not affected).
//
// Predicates run while the cache's lock is held and must not call back into the cache;
// weighers and loaders run without it, and so do the destructors of removed (evicted,
// replaced, expired, invalidated) entries. A loader must not load its own key (it would
// wait for itself). Values are returned by copy: store shared handles for large values.

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/base/clock.h"

namespace base {

template <class K, class V, class Hash = std::hash<K>, class Eq = std::equal_to<K>>
class Cache {
 public:
  using Weigher = std::function<std::uint64_t(const K&, const V&)>;

  struct Options {
    std::optional<std::uint64_t> max_capacity = {};    // total weight; absent: unbounded
    Weigher weigher = {};                              // absent: every entry weighs 1
    std::optional<Clock::Duration> time_to_live = {};  // from the last insertion
    std::shared_ptr<const Clock> clock = Clock::steady();
    bool scan_resistant = false;  // see the header comment; needs `max_capacity`
  };

  explicit Cache(Options options = {}) : options_(std::move(options)) {
    if (!options_.clock) options_.clock = Clock::steady();
    if (options_.scan_resistant && options_.max_capacity) {
      frequencies_.emplace(*options_.max_capacity);
    }
  }
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // The value, if present and not expired; marks it as recently used.
  std::optional<V> get(const K& key) {
    Locked lock(*this);
    return get_locked(key, options_.clock->now());
  }

  // Whether the key is present and not expired; changes nothing.
  bool contains(const K& key) const {
    Locked lock(*this);
    auto it = map_.find(key);
    return it != map_.end() && !expired(*it->second.node, options_.clock->now());
  }

  // Adds or replaces the entry; its time to live starts again.
  void insert(K key, V value) {
    std::uint64_t weight = weigh(key, value);
    Locked lock(*this);
    insert_locked(std::move(key), std::move(value), weight, options_.clock->now());
  }

  // Inserts a live entry's value again, in one step: its time to live starts again. An
  // absent or expired key stays absent. True when the entry was live.
  bool refresh_if_present(const K& key) {
    Locked lock(*this);
    auto now = options_.clock->now();
    auto it = map_.find(key);
    if (it == map_.end() || expired(*it->second.node, now)) return false;
    Node& node = *it->second.node;
    node.inserted_at = now;
    write_order_.splice(write_order_.end(), write_order_, it->second.write_position);
    nodes_.splice(nodes_.begin(), nodes_, it->second.node);
    return true;
  }

  void invalidate(const K& key) {
    Locked lock(*this);
    auto it = map_.find(key);
    if (it != map_.end()) remove_locked(it);
  }

  void invalidate_all() {
    Locked lock(*this);
    retired_.splice(retired_.end(), nodes_);
    map_.clear();
    write_order_.clear();
    weighted_size_ = 0;
  }

  // Removes every entry present now for which `predicate(key, value)` holds.
  template <class Predicate>
  void invalidate_if(Predicate&& predicate) {
    Locked lock(*this);
    for (auto it = map_.begin(); it != map_.end();) {
      const auto& node = *it->second.node;
      it = predicate(node.key, node.value) ? remove_locked(it) : std::next(it);
    }
  }

  // `init()` returns a V.
  template <class Init>
  V get_with(const K& key, Init&& init) {
    auto result = try_get_with(key, [&]() -> std::expected<V, NoError> { return init(); });
    return std::move(result).value();
  }

  // `init()` returns a std::expected<V, E>; so does this.
  template <class Init>
  std::invoke_result_t<Init&> try_get_with(const K& key, Init&& init) {
    using R = std::invoke_result_t<Init&>;
    using E = typename R::error_type;
    while (true) {
      std::shared_ptr<Load> load;
      bool leader = false;
      {
        Locked lock(*this);
        if (auto value = get_locked(key, options_.clock->now())) return R(std::move(*value));
        auto [it, inserted] = loads_.try_emplace(key);
        if (inserted) {
          it->second = std::make_shared<Load>();
          leader = true;
        }
        load = it->second;
      }
      if (leader) return run_load<R, E>(key, load, init);
      std::unique_lock wait_lock(load->mu);
      load->cv.wait(wait_lock, [&] { return load->done; });
      if (load->value) return R(*load->value);
      if (load->error && *load->error_type == typeid(E)) {
        return R(std::unexpect, *static_cast<const E*>(load->error.get()));
      }
      // The load ended by an exception or failed with an error of another type: load again.
    }
  }

  // Lookups (get, and the first look of get_with/try_get_with) that found a live entry,
  // and those that did not.
  std::uint64_t hit_count() const {
    Locked lock(*this);
    return hits_;
  }
  std::uint64_t miss_count() const {
    Locked lock(*this);
    return misses_;
  }

  std::uint64_t entry_count() const {
    Locked lock(*this);
    return map_.size();
  }

  // The sum of the entries' weights (their number without a weigher).
  std::uint64_t weighted_size() const {
    Locked lock(*this);
    return weighted_size_;
  }

  // Calls `visit(key, value)` for a snapshot of the live entries, outside the lock.
  template <class Visit>
  void for_each(Visit&& visit) const {
    std::vector<std::pair<K, V>> snapshot;
    {
      Locked lock(*this);
      auto now = options_.clock->now();
      snapshot.reserve(map_.size());
      for (const auto& node : nodes_) {
        if (!expired(node, now)) snapshot.emplace_back(node.key, node.value);
      }
    }
    for (const auto& [key, value] : snapshot) visit(key, value);
  }

  // The sum of `size_of(value)` in bytes over a snapshot of the live entries.
  template <class SizeOf>
  std::uint64_t size_bytes(SizeOf&& size_of) const {
    std::uint64_t total = 0;
    for_each([&](const K&, const V& value) { total += size_of(value); });
    return total;
  }

  // Removes expired entries now.
  void run_pending_tasks() {
    Locked lock(*this);
    purge_expired_locked(options_.clock->now());
  }

 private:
  struct NoError {};

  struct Node {
    K key;
    V value;
    std::uint64_t weight;
    Clock::TimePoint inserted_at;
  };
  using Nodes = std::list<Node>;                           // most recently used first
  using WriteOrder = std::list<typename Nodes::iterator>;  // oldest insertion first
  struct Slot {
    typename Nodes::iterator node;
    typename WriteOrder::iterator write_position;
  };
  using Map = std::unordered_map<K, Slot, Hash, Eq>;

  // Holds `mu_`; entries removed meanwhile are destroyed after it is let go, so that
  // freeing a large value (a file's decoded metadata) never holds up other callers.
  class Locked {
   public:
    explicit Locked(const Cache& cache) : cache_(cache), lock_(cache.mu_) {}
    ~Locked() {
      Nodes retired;
      retired.swap(cache_.retired_);
      lock_.unlock();
    }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

   private:
    const Cache& cache_;
    std::unique_lock<std::mutex> lock_;
  };

  // One load in flight; its result is published once, under `mu`.
  struct Load {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::optional<V> value;
    std::shared_ptr<const void> error;
    const std::type_info* error_type = nullptr;
  };

  // Ends a load on every path, also when the loader throws, so that no waiter hangs.
  class LoadGuard {
   public:
    LoadGuard(Cache* cache, const K& key, std::shared_ptr<Load> load)
        : cache_(cache), key_(key), load_(std::move(load)) {}
    ~LoadGuard() { finish(); }
    void succeed(const V& value) {
      std::uint64_t weight = cache_->weigh(key_, value);
      {
        Locked lock(*cache_);
        cache_->insert_locked(key_, value, weight, cache_->options_.clock->now());
      }
      std::lock_guard lock(load_->mu);
      load_->value = value;
    }
    template <class E>
    void fail(const E& error) {
      std::lock_guard lock(load_->mu);
      load_->error = std::make_shared<const E>(error);
      load_->error_type = &typeid(E);
    }
    void finish() {
      if (!load_) return;
      {
        Locked lock(*cache_);
        auto it = cache_->loads_.find(key_);
        if (it != cache_->loads_.end() && it->second == load_) cache_->loads_.erase(it);
      }
      {
        std::lock_guard lock(load_->mu);
        load_->done = true;
      }
      load_->cv.notify_all();
      load_.reset();
    }

   private:
    Cache* cache_;
    const K& key_;
    std::shared_ptr<Load> load_;
  };

  template <class R, class E, class Init>
  R run_load(const K& key, std::shared_ptr<Load> load, Init& init) {
    LoadGuard guard(this, key, std::move(load));
    R result = init();
    if (result.has_value()) {
      guard.succeed(*result);
    } else {
      guard.template fail<E>(result.error());
    }
    guard.finish();
    return result;
  }

  std::uint64_t weigh(const K& key, const V& value) const {
    return options_.weigher ? options_.weigher(key, value) : 1;
  }

  bool expired(const Node& node, Clock::TimePoint now) const {
    return options_.time_to_live && now - node.inserted_at >= *options_.time_to_live;
  }

  std::optional<V> get_locked(const K& key, Clock::TimePoint now) {
    if (frequencies_) frequencies_->record(map_.hash_function()(key));
    auto it = map_.find(key);
    if (it != map_.end() && expired(*it->second.node, now)) {
      remove_locked(it);
      it = map_.end();
    }
    if (it == map_.end()) {
      ++misses_;
      return std::nullopt;
    }
    ++hits_;
    nodes_.splice(nodes_.begin(), nodes_, it->second.node);
    return it->second.node->value;
  }

  void insert_locked(K key, V value, std::uint64_t weight, Clock::TimePoint now) {
    purge_expired_locked(now);
    auto it = map_.find(key);
    const bool replacing = it != map_.end();
    if (replacing) remove_locked(it);
    // Keeping it would flush every other entry and still not fit.
    if (options_.max_capacity && weight > *options_.max_capacity) return;
    if (!replacing && !admitted_locked(key, weight)) return;
    nodes_.push_front(Node{key, std::move(value), weight, now});
    write_order_.push_back(nodes_.begin());
    map_.emplace(std::move(key), Slot{nodes_.begin(), std::prev(write_order_.end())});
    weighted_size_ += weight;
    evict_locked();
  }

  typename Map::iterator remove_locked(typename Map::iterator it) {
    weighted_size_ -= it->second.node->weight;
    write_order_.erase(it->second.write_position);
    retired_.splice(retired_.end(), nodes_, it->second.node);
    return map_.erase(it);
  }

  // Whether a new entry of `key` may evict for its `weight`: always while it fits, and with
  // scan resistance otherwise only when its key was looked up of late at least two times
  // more than the victim's.
  bool admitted_locked(const K& key, std::uint64_t weight) const {
    if (!frequencies_ || nodes_.empty()) return true;
    if (weighted_size_ + weight <= *options_.max_capacity) return true;
    const auto& hash = map_.hash_function();
    // A margin of one lookup: in a pass over more keys than the cache holds, a key evicted
    // earlier in the pass has been looked up once more than the residents the pass has not
    // reached yet, and would otherwise evict one of them, and that one the next.
    return frequencies_->estimate(hash(key)) > frequencies_->estimate(hash(nodes_.back().key)) + 1;
  }

  void evict_locked() {
    if (!options_.max_capacity) return;
    while (weighted_size_ > *options_.max_capacity && !nodes_.empty()) {
      remove_locked(map_.find(nodes_.back().key));
    }
  }

  void purge_expired_locked(Clock::TimePoint now) {
    while (!write_order_.empty() && expired(*write_order_.front(), now)) {
      remove_locked(map_.find(write_order_.front()->key));
    }
  }

  // How often keys were looked up of late: four rows of counts saturating at 15, indexed by
  // differently mixed hashes, the estimate being the least of a key's four. A row has sixteen
  // slots per entry of the bound, so that keys seldom share all four; every count is halved
  // after ten lookups per slot of a row, so that old popularity fades.
  class FrequencySketch {
   public:
    explicit FrequencySketch(std::uint64_t capacity) {
      std::size_t width = 16;
      shift_ = 60;
      while (width / kSlotsPerEntry < capacity && width < (std::size_t(1) << 20)) {
        width <<= 1;
        --shift_;
      }
      mask_ = width - 1;
      counts_.assign(width * kRows, 0);
      sample_ = width * 10;
    }
    void record(std::size_t hash) {
      for (std::size_t row = 0; row < kRows; ++row) {
        std::uint8_t& count = counts_[row * (mask_ + 1) + slot(hash, row)];
        if (count < kMaxCount) ++count;
      }
      if (++recorded_ >= sample_) {
        for (std::uint8_t& count : counts_) count >>= 1;
        recorded_ /= 2;
      }
    }
    std::uint8_t estimate(std::size_t hash) const {
      std::uint8_t least = kMaxCount;
      for (std::size_t row = 0; row < kRows; ++row) {
        least = std::min(least, counts_[row * (mask_ + 1) + slot(hash, row)]);
      }
      return least;
    }

   private:
    static constexpr std::size_t kRows = 4;
    static constexpr std::uint8_t kMaxCount = 15;
    static constexpr std::size_t kSlotsPerEntry = 16;
    std::size_t slot(std::size_t hash, std::size_t row) const {
      static constexpr std::uint64_t kMultipliers[kRows] = {
          0x9e3779b97f4a7c15ULL, 0xc2b2ae3d27d4eb4fULL, 0x165667b19e3779f9ULL,
          0xd6e8feb86659fd93ULL};
      // The high bits of an odd multiple, which every bit of the hash reaches.
      return std::size_t((std::uint64_t(hash) * kMultipliers[row]) >> shift_);
    }
    std::vector<std::uint8_t> counts_;
    std::size_t mask_ = 0;
    unsigned shift_ = 0;
    std::size_t sample_ = 0;
    std::size_t recorded_ = 0;
  };

  Options options_;  // constant after construction

  mutable std::mutex mu_;
  Nodes nodes_;             // guarded by mu_
  mutable Nodes retired_;   // guarded by mu_; removed entries, emptied as `mu_` is let go
  WriteOrder write_order_;  // guarded by mu_
  Map map_;                 // guarded by mu_
  std::unordered_map<K, std::shared_ptr<Load>, Hash, Eq> loads_;  // guarded by mu_
  std::uint64_t weighted_size_ = 0;                               // guarded by mu_
  std::uint64_t hits_ = 0;                                        // guarded by mu_
  std::uint64_t misses_ = 0;                                      // guarded by mu_
  std::optional<FrequencySketch> frequencies_;  // guarded by mu_; with `scan_resistant`
};

}  // namespace base
