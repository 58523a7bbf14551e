/*
 * Accounts for the bytes that query operators say they hold; nothing here allocates that memory. A
 * reservation registers its consumer with a pool, passes each change on and then mirrors it in its
 * own size, so the pool's total stays the sum of its reservations. The pools differ in when
 * `try_grow` refuses, while `grow` adds bytes whatever the limit.
 */
#include "platform/query/memory_pool.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdlib>
#include <utility>

namespace query {
namespace {

QueryError exhausted(const MemoryConsumer& consumer, size_t current, size_t additional,
                     size_t available) {
  return QueryError::resources_exhausted(
      fmt::format("Failed to allocate additional {} bytes for {} with {} bytes already "
                  "allocated - maximum available is {}",
                  additional, consumer.name, current, available));
}

class UnboundedPool final : public MemoryPool {
 public:
  void grow(const MemoryConsumer&, size_t, size_t additional) override {
    std::lock_guard lock(mu_);
    used_ += additional;
  }
  void shrink(const MemoryConsumer&, size_t amount) override {
    std::lock_guard lock(mu_);
    used_ -= amount;
  }
  Result<void> try_grow(const MemoryConsumer& c, size_t cur, size_t additional) override {
    // `grow` takes the lock; taking it here as well would deadlock, since `std::mutex` is not
    // recursive.
    grow(c, cur, additional);
    return {};
  }
  size_t reserved() const override {
    std::lock_guard lock(mu_);
    return used_;
  }
  std::string name() const override { return "unbounded"; }

 private:
  mutable std::mutex mu_;
  size_t used_ = 0;
};

class GreedyPool final : public MemoryPool {
 public:
  explicit GreedyPool(size_t limit) : limit_(limit) {}
  void grow(const MemoryConsumer&, size_t, size_t additional) override {
    std::lock_guard lock(mu_);
    used_ += additional;
  }
  void shrink(const MemoryConsumer&, size_t amount) override {
    std::lock_guard lock(mu_);
    used_ -= amount;
  }
  Result<void> try_grow(const MemoryConsumer& c, size_t cur, size_t additional) override {
    std::lock_guard lock(mu_);
    // `grow` may have pushed `used_` past the limit, and the unsigned subtraction would then wrap:
    // with 120 used of 100, this gives 0.
    size_t available = used_ >= limit_ ? 0 : limit_ - used_;
    // Check and addition happen under one lock, so two threads cannot both be given the last
    // bytes.
    if (additional > available) return std::unexpected(exhausted(c, cur, additional, available));
    used_ += additional;
    return {};
  }
  size_t reserved() const override {
    std::lock_guard lock(mu_);
    return used_;
  }
  std::optional<size_t> limit() const override { return limit_; }
  std::string name() const override { return fmt::format("greedy({})", limit_); }

 private:
  const size_t limit_;
  mutable std::mutex mu_;
  size_t used_ = 0;
};

// Picks one of two totals by `can_spill`, so a consumer must keep the same flag from registration
// to its last shrink. A new spiller lowers every spiller's share at once, but nothing already
// granted is taken back.
class FairSpillPool final : public MemoryPool {
 public:
  explicit FairSpillPool(size_t limit) : limit_(limit) {}
  void register_consumer(const MemoryConsumer& c) override {
    std::lock_guard lock(mu_);
    if (c.can_spill) ++spillable_count_;
  }
  void unregister_consumer(const MemoryConsumer& c) override {
    std::lock_guard lock(mu_);
    if (c.can_spill) --spillable_count_;
  }
  void grow(const MemoryConsumer& c, size_t, size_t additional) override {
    std::lock_guard lock(mu_);
    (c.can_spill ? spillable_ : unspillable_) += additional;
  }
  void shrink(const MemoryConsumer& c, size_t amount) override {
    std::lock_guard lock(mu_);
    (c.can_spill ? spillable_ : unspillable_) -= amount;
  }
  Result<void> try_grow(const MemoryConsumer& c, size_t cur, size_t additional) override {
    std::lock_guard lock(mu_);
    if (c.can_spill) {
      // Each spilling consumer may hold an equal share of what the others leave.
      size_t spill_room = limit_ > unspillable_ ? limit_ - unspillable_ : 0;
      // With a limit of 100, 20 unspillable bytes and two spillers, the share is 80 / 2 = 40. A
      // count of 0 is taken as 1 to avoid dividing by zero.
      size_t share = spill_room / (spillable_count_ == 0 ? 1 : spillable_count_);
      size_t pool_room = spill_room > spillable_ ? spill_room - spillable_ : 0;
      size_t own_room = share > cur ? share - cur : 0;
      // If one spiller took 90 of 100 before a second registered, the second has a share of 50 but
      // the pool has room for only 10.
      size_t available = std::min(own_room, pool_room);
      if (additional > available) return std::unexpected(exhausted(c, cur, additional, available));
      spillable_ += additional;
    } else {
      size_t used = unspillable_ + spillable_;
      size_t available = limit_ > used ? limit_ - used : 0;
      if (additional > available) return std::unexpected(exhausted(c, cur, additional, available));
      unspillable_ += additional;
    }
    return {};
  }
  size_t reserved() const override {
    std::lock_guard lock(mu_);
    return spillable_ + unspillable_;
  }
  std::optional<size_t> limit() const override { return limit_; }
  std::string name() const override { return fmt::format("fair({})", limit_); }

 private:
  const size_t limit_;
  mutable std::mutex mu_;
  size_t spillable_count_ = 0;
  size_t spillable_ = 0;
  size_t unspillable_ = 0;
};

// A variable set to nothing gives an empty string, not nullopt; the bypass setting depends on that
// difference.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

}  // namespace

std::shared_ptr<MemoryPool> make_unbounded_pool() {
  return std::make_shared<UnboundedPool>();
}
std::shared_ptr<MemoryPool> make_greedy_pool(size_t limit) {
  return std::make_shared<GreedyPool>(limit);
}
std::shared_ptr<MemoryPool> make_fair_spill_pool(size_t limit) {
  return std::make_shared<FairSpillPool>(limit);
}

Result<size_t> parse_memory_pool_size(std::string_view text) {
  size_t size = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, size);
  // `from_chars` stops at the first character that is not a digit, so `ptr != end` catches "10k"
  // and "0x10" (read as 0, stopped at x). A number too large for size_t sets `ec`.
  if (ec != std::errc() || ptr != end || text.empty())
    return std::unexpected(QueryError::configuration(
        fmt::format("QUARN_MEM_POOL_SIZE must be a number of bytes, got '{}'", text)));
  return size;
}

Result<std::shared_ptr<MemoryPool>> pool_from_settings(std::optional<std::string> pool_size,
                                                       std::optional<std::string> bypass) {
  if (!pool_size) return make_unbounded_pool();
  QUARN_ASSIGN_OR_RETURN(size_t size, parse_memory_pool_size(*pool_size));
  return bypass.has_value() ? make_greedy_pool(size) : make_fair_spill_pool(size);
}

Result<std::shared_ptr<MemoryPool>> pool_from_environment() {
  return pool_from_settings(env("QUARN_MEM_POOL_SIZE"), env("QUARN_BYPASS_SPILLING"));
}

MemoryReservation MemoryConsumer::register_with(std::shared_ptr<MemoryPool> pool) const {
  return MemoryReservation(std::move(pool), *this);
}

MemoryReservation::MemoryReservation(std::shared_ptr<MemoryPool> pool, MemoryConsumer consumer)
    : pool_(std::move(pool)), consumer_(std::move(consumer)) {
  pool_->register_consumer(consumer_);
}

// The registration moves along with the pool pointer. The source is left with no pool and size 0,
// so its destructor does nothing.
MemoryReservation::MemoryReservation(MemoryReservation&& other) noexcept
    : pool_(std::move(other.pool_)),
      consumer_(std::move(other.consumer_)),
      size_(std::exchange(other.size_, 0)) {}

MemoryReservation& MemoryReservation::operator=(MemoryReservation&& other) noexcept {
  if (this != &other) {
    // The old pool must get its bytes back before its pointer is overwritten.
    release();
    pool_ = std::move(other.pool_);
    consumer_ = std::move(other.consumer_);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

MemoryReservation::~MemoryReservation() {
  release();
}

// Bytes go back before the pool pointer is dropped, because `free` does nothing without a pool. A
// second call returns at once.
void MemoryReservation::release() {
  if (!pool_) return;
  free();
  pool_->unregister_consumer(consumer_);
  pool_.reset();
}

Result<void> MemoryReservation::try_grow(size_t additional) {
  // A refusal returns here, before `size_` changes, so reservation and pool still agree.
  QUARN_TRY(pool_->try_grow(consumer_, size_, additional));
  size_ += additional;
  return {};
}

void MemoryReservation::grow(size_t additional) {
  pool_->grow(consumer_, size_, additional);
  size_ += additional;
}

void MemoryReservation::shrink(size_t amount) {
  if (amount > size_) std::abort();
  pool_->shrink(consumer_, amount);
  size_ -= amount;
}

// `capacity` is the new total, not a change: from 40 held, 10 gives back 30. Only growth can be
// refused.
Result<void> MemoryReservation::try_resize(size_t capacity) {
  if (capacity > size_) return try_grow(capacity - size_);
  shrink(size_ - capacity);
  return {};
}

void MemoryReservation::resize(size_t capacity) {
  if (capacity > size_)
    grow(capacity - size_);
  else
    shrink(size_ - capacity);
}

// The consumer stays registered, so the reservation can grow again and a spiller still counts in
// the fair pool's split.
size_t MemoryReservation::free() {
  size_t held = size_;
  if (held && pool_) shrink(held);
  return held;
}

}  // namespace query
