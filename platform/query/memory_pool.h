#pragma once

// Memory accounting for operators that buffer data (sorts, hash tables, aggregates).
//
// A `MemoryPool` tracks the bytes that `MemoryReservation`s hold. An operator registers a
// `MemoryConsumer` (a name and whether it can spill) to obtain a reservation, grows it
// with `try_grow` before it buffers data and shrinks it when it lets go; a reservation
// gives its bytes back when destroyed. A refused `try_grow` is ResourcesExhausted: an
// operator that can spill writes its buffered data to disk, frees its reservation and
// goes on; one that cannot fails the query.
//
// Pools:
//   - unbounded: every request succeeds (the default when no limit is configured);
//   - greedy: first come, first served up to the limit;
//   - fair spill: consumers that cannot spill take what they need first; the rest of the
//     limit is split evenly between the registered consumers that can spill.
//
// Thread safety: pools are thread-safe; a reservation is thread-compatible (one owner).

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/result.h"
#include "platform/query/error.h"

namespace query {

class MemoryPool;
class MemoryReservation;

struct MemoryConsumer {
  std::string name;
  bool can_spill = false;

  MemoryConsumer() = default;
  explicit MemoryConsumer(std::string name, bool can_spill = false)
      : name(std::move(name)), can_spill(can_spill) {}
  MemoryConsumer with_can_spill(bool spill) const { return MemoryConsumer(name, spill); }

  // A reservation of zero bytes in `pool`, which it keeps alive.
  MemoryReservation register_with(std::shared_ptr<MemoryPool> pool) const;
};

class MemoryPool {
 public:
  virtual ~MemoryPool() = default;
  virtual void register_consumer(const MemoryConsumer&) {}
  virtual void unregister_consumer(const MemoryConsumer&) {}
  // Unconditional growth (memory already taken, accounted after the fact).
  virtual void grow(const MemoryConsumer& consumer, size_t current, size_t additional) = 0;
  virtual void shrink(const MemoryConsumer& consumer, size_t amount) = 0;
  // `current` is what the reservation already holds (for the error text and fairness).
  virtual Result<void> try_grow(const MemoryConsumer& consumer, size_t current,
                                size_t additional) = 0;
  virtual size_t reserved() const = 0;
  // The limit, if bounded.
  virtual std::optional<size_t> limit() const { return std::nullopt; }
  virtual std::string name() const = 0;
};

std::shared_ptr<MemoryPool> make_unbounded_pool();
std::shared_ptr<MemoryPool> make_greedy_pool(size_t limit);
std::shared_ptr<MemoryPool> make_fair_spill_pool(size_t limit);

// The pool the engine's settings ask for: QUARN_MEM_POOL_SIZE (bytes) bounds it, and a
// bounded pool is a fair spill pool unless QUARN_BYPASS_SPILLING is true, in which case
// it is greedy (operators fail instead of spilling to disk). QUARN_BYPASS_SPILLING counts
// as set whatever its value (an empty one too). Without a size the pool is unbounded. A
// size that is not a whole number is a Configuration error.
Result<std::shared_ptr<MemoryPool>> pool_from_settings(std::optional<std::string> pool_size,
                                                       std::optional<std::string> bypass_spilling);
// QUARN_MEM_POOL_SIZE's text as bytes: an unsigned decimal number, nothing else.
Result<size_t> parse_memory_pool_size(std::string_view text);
// The same, reading the two variables from the environment.
Result<std::shared_ptr<MemoryPool>> pool_from_environment();

class MemoryReservation {
 public:
  MemoryReservation(std::shared_ptr<MemoryPool> pool, MemoryConsumer consumer);
  MemoryReservation(MemoryReservation&& other) noexcept;
  MemoryReservation& operator=(MemoryReservation&& other) noexcept;
  MemoryReservation(const MemoryReservation&) = delete;
  MemoryReservation& operator=(const MemoryReservation&) = delete;
  ~MemoryReservation();

  size_t size() const { return size_; }
  const MemoryConsumer& consumer() const { return consumer_; }

  Result<void> try_grow(size_t additional);
  void grow(size_t additional);
  // Aborts if `amount` exceeds the size: a broken internal rule.
  void shrink(size_t amount);
  Result<void> try_resize(size_t capacity);
  void resize(size_t capacity);
  // Gives everything back; returns what was held.
  size_t free();

 private:
  void release();

  std::shared_ptr<MemoryPool> pool_;
  MemoryConsumer consumer_;
  size_t size_ = 0;
};

}  // namespace query
