/*
 * Lends a generator's zeroed bits to one traversal and relies on the set's destructor to zero them
 * again, so acquire itself clears no old bits.
 */
#include "quarn-index/vector/hnsw/visited.h"

#include <fmt/format.h>

#include <bit>

namespace quarn_index {
namespace {

std::size_t words_for(std::size_t bits) {
  // Rounds up: 64 bits need 1 word, 65 need 2.
  return (bits + 63) / 64;
}

}  // namespace

VisitedGenerator::VisitedGenerator(std::size_t capacity)
    : bits_(words_for(capacity), 0), capacity_(capacity) {}

VisitedSet VisitedGenerator::acquire(std::size_t nodes) {
  if (capacity_ < nodes) {
    capacity_ = nodes < 2 ? 1 : std::bit_ceil(nodes);
    bits_.resize(words_for(capacity_), 0);
  }
  ids_.clear();
  return VisitedSet(bits_.data(), ids_);
}

std::string VisitedGenerator::to_string() const {
  return fmt::format("VisitedGenerator {{ visited: {} bits }}", capacity_);
}

VisitedSet::VisitedSet(VisitedSet&& other) noexcept : bits_(other.bits_), ids_(other.ids_) {
  // Keeps the moved-from destructor from clearing bits the new set still needs.
  other.ids_ = nullptr;
}

VisitedSet::~VisitedSet() {
  if (ids_ == nullptr) return;
  for (const std::uint32_t id : *ids_) bits_[id >> 6] &= ~(std::uint64_t{1} << (id & 63));
  ids_->clear();
}

}  // namespace quarn_index
