#pragma once

// Reusable visited marks for graph traversals. A `VisitedGenerator` owns a bit vector with
// one bit per node and a list of the ids set; `acquire` lends both out as a `VisitedSet` for
// one traversal, which records the ids it sets and clears exactly those when it is
// destroyed. A generator is thus reused at a cost proportional to the nodes a traversal
// touched, not to its capacity, and its list keeps its room from one traversal to the next.
//
// Thread-compatible: one traversal at a time per generator (the graph pools them so that
// concurrent searches never share one). A `VisitedSet` borrows its generator, which must
// outlive it and must not be acquired again while it lives.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace quarn_index {

class VisitedSet;

class VisitedGenerator {
 public:
  // A zeroed bit vector of `capacity` bits.
  explicit VisitedGenerator(std::size_t capacity);

  // Grows the bit vector to the next power of two ≥ `nodes` (1 when nodes < 2) when its
  // capacity is below that, new bits clear, and lends it out with no ids recorded.
  VisitedSet acquire(std::size_t nodes);

  std::size_t capacity() const { return capacity_; }
  // Diagnostic text: "VisitedGenerator { visited: <capacity> bits }".
  std::string to_string() const;

 private:
  friend class VisitedSet;
  std::vector<std::uint64_t> bits_;
  std::vector<std::uint32_t> ids_;
  std::size_t capacity_ = 0;
};

class VisitedSet {
 public:
  VisitedSet(VisitedSet&& other) noexcept;
  VisitedSet& operator=(VisitedSet&&) = delete;
  VisitedSet(const VisitedSet&) = delete;
  // Clears the recorded bits.
  ~VisitedSet();

  // Sets the bit of `id`; true (and `id` recorded) when it was clear. Requires id below
  // the capacity of the acquire.
  bool insert(std::uint32_t id) {
    std::uint64_t& word = bits_[id >> 6];
    const std::uint64_t bit = std::uint64_t{1} << (id & 63);
    if (word & bit) return false;
    word |= bit;
    ids_->push_back(id);
    return true;
  }
  bool contains(std::uint32_t id) const { return (bits_[id >> 6] >> (id & 63)) & 1; }
  // The ids set during this traversal, in the order they were set.
  std::span<const std::uint32_t> ids() const { return *ids_; }
  std::size_t size() const { return ids_->size(); }

 private:
  friend class VisitedGenerator;
  VisitedSet(std::uint64_t* bits, std::vector<std::uint32_t>& ids) : bits_(bits), ids_(&ids) {}

  std::uint64_t* bits_;
  std::vector<std::uint32_t>* ids_;  // null once moved from
};

}  // namespace quarn_index
