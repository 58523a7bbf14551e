#pragma once

// Peekable<T, E>: a stream whose next item can be looked at without taking it. peek()
// pulls the item once and keeps it; the following next() hands that same item over. The
// end is kept too, so peeking at an ended stream never pulls its source again.
//
// Thread safety: as any Stream (one consumer at a time).

#include <optional>
#include <utility>

#include "platform/runtime/stream.h"

namespace runtime {

template <class T, class E>
class Peekable {
 public:
  using Item = StreamItem<T, E>;

  Peekable() = default;
  explicit Peekable(Stream<T, E> stream) : stream_(std::move(stream)) {}
  Peekable(Peekable&&) noexcept = default;
  Peekable& operator=(Peekable&&) noexcept = default;

  // The next item, still in place (nullopt at the end).
  const Item& peek() {
    if (!peeked_) peeked_.emplace(stream_.next());
    return *peeked_;
  }

  Item next() {
    if (!peeked_) return stream_.next();
    Item item = std::move(*peeked_);
    peeked_.reset();
    return item;
  }

 private:
  Stream<T, E> stream_;
  std::optional<Item> peeked_;
};

}  // namespace runtime
