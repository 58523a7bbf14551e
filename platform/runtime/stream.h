#pragma once

// Pulled streams. A Stream<T, E> hands out items one at a time from next():
//
//   std::optional<std::expected<T, E>>   (StreamItem<T, E>)
//     nullopt              the end: the stream is exhausted
//     a value              the next item
//     an error (of E)      a failure, delivered in its place among the items
//
// An error does not end a stream: the consumer decides whether to stop or to pull on
// (many sources carry on after an error, e.g. a re-chunker that passes its input's errors
// through). Every combinator here passes errors through in order and keeps going. E is
// the caller's error type (the engine uses its own error); the runtime never inspects it.
//
// next() may block: an "asynchronous" source is an ordinary function that waits. Once a
// stream has returned the end it is fused: further next() calls return the end without
// touching the source. Destroying a stream destroys its source (and, for the concurrent
// combinators, cancels their queued work; see their headers).
//
// Thread safety: a Stream is thread-compatible: one consumer at a time, which may hand
// the stream to another thread between calls.
//
// This header holds the sequential combinators (map, and_then, flatten, zip, chunk);
// buffered.h, merge.h and split.h hold the concurrent ones.

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/runtime/channel.h"

namespace runtime {

template <class T, class E>
using StreamItem = std::optional<std::expected<T, E>>;

template <class T, class E>
class StreamSource {
 public:
  virtual ~StreamSource() = default;
  virtual StreamItem<T, E> next() = 0;
};

template <class T, class E>
class Stream {
 public:
  using value_type = T;
  using error_type = E;
  using Item = StreamItem<T, E>;

  // A stream that is already at its end.
  Stream() = default;
  explicit Stream(std::unique_ptr<StreamSource<T, E>> source) : source_(std::move(source)) {}
  Stream(Stream&&) noexcept = default;
  Stream& operator=(Stream&&) noexcept = default;

  Item next() {
    if (!source_) return std::nullopt;
    Item item = source_->next();
    if (!item) source_.reset();
    return item;
  }

  // A stream whose items come from `f()`, which returns StreamItem<T, E>.
  template <class F>
  static Stream from_fn(F f) {
    return Stream(std::make_unique<FnSource<F>>(std::move(f)));
  }
  static Stream from_items(std::vector<std::expected<T, E>> items) {
    return from_fn([items = std::move(items), i = std::size_t{0}]() mutable -> Item {
      if (i == items.size()) return std::nullopt;
      return std::move(items[i++]);
    });
  }
  static Stream from_values(std::vector<T> values) {
    return from_fn([values = std::move(values), i = std::size_t{0}]() mutable -> Item {
      if (i == values.size()) return std::nullopt;
      return std::move(values[i++]);
    });
  }
  // The items of a channel until it is closed and empty (a producer task's output).
  static Stream from_receiver(Receiver<std::expected<T, E>> receiver) {
    return from_fn([receiver = std::move(receiver)]() mutable -> Item { return receiver.recv(); });
  }

  // f(T) -> U for every value; errors pass unchanged.
  template <class F>
  auto map(F f) && -> Stream<std::invoke_result_t<F&, T>, E> {
    using U = std::invoke_result_t<F&, T>;
    return Stream<U, E>::from_fn(
        [self = std::move(*this), f = std::move(f)]() mutable -> StreamItem<U, E> {
          Item item = self.next();
          if (!item) return std::nullopt;
          if (!item->has_value()) return std::unexpected(std::move(*item).error());
          return f(std::move(**item));
        });
  }

  // f(T) -> std::expected<U, E> for every value; errors (input's and f's) are items.
  template <class F>
  auto and_then(F f) && -> Stream<typename std::invoke_result_t<F&, T>::value_type, E> {
    using U = typename std::invoke_result_t<F&, T>::value_type;
    return Stream<U, E>::from_fn(
        [self = std::move(*this), f = std::move(f)]() mutable -> StreamItem<U, E> {
          Item item = self.next();
          if (!item) return std::nullopt;
          if (!item->has_value()) return std::unexpected(std::move(*item).error());
          return f(std::move(**item));
        });
  }

  // Every value up to the end, or the first error (the rest is not pulled).
  std::expected<std::vector<T>, E> collect() && {
    std::vector<T> values;
    while (Item item = next()) {
      if (!item->has_value()) return std::unexpected(std::move(*item).error());
      values.push_back(std::move(**item));
    }
    return values;
  }

 private:
  template <class F>
  class FnSource final : public StreamSource<T, E> {
   public:
    explicit FnSource(F f) : f_(std::move(f)) {}
    Item next() override { return f_(); }

   private:
    F f_;
  };

  std::unique_ptr<StreamSource<T, E>> source_;
};

// The items of each inner stream in turn, in the order of the outer stream. An error of
// the outer stream is an item in its place.
template <class T, class E>
Stream<T, E> flatten(Stream<Stream<T, E>, E> outer) {
  return Stream<T, E>::from_fn(
      [outer = std::move(outer),
       inner = std::optional<Stream<T, E>>()]() mutable -> StreamItem<T, E> {
        for (;;) {
          if (inner) {
            if (StreamItem<T, E> item = inner->next()) return item;
            inner.reset();
          }
          StreamItem<Stream<T, E>, E> next = outer.next();
          if (!next) return std::nullopt;
          if (!next->has_value()) return std::unexpected(std::move(*next).error());
          inner.emplace(std::move(**next));
        }
      });
}

// Pairs of the i-th values of both streams; ends when either ends. An error of either
// side is yielded as it comes and pairs with nothing: a value already pulled from the
// left waits for the right side's next value.
template <class A, class B, class E>
Stream<std::pair<A, B>, E> zip(Stream<A, E> left, Stream<B, E> right) {
  return Stream<std::pair<A, B>, E>::from_fn(
      [left = std::move(left), right = std::move(right),
       held = std::optional<A>()]() mutable -> StreamItem<std::pair<A, B>, E> {
        if (!held) {
          StreamItem<A, E> a = left.next();
          if (!a) return std::nullopt;
          if (!a->has_value()) return std::unexpected(std::move(*a).error());
          held.emplace(std::move(**a));
        }
        StreamItem<B, E> b = right.next();
        if (!b) return std::nullopt;
        if (!b->has_value()) return std::unexpected(std::move(*b).error());
        std::pair<A, B> pair(std::move(*held), std::move(**b));
        held.reset();
        return pair;
      });
}

// Groups of `n` values (the last group may be smaller; n = 0 is taken as 1). An error
// first yields the group gathered so far, if any, then the error, then grouping resumes.
template <class T, class E>
Stream<std::vector<T>, E> chunk(Stream<T, E> input, std::size_t n) {
  if (n == 0) n = 1;
  return Stream<std::vector<T>, E>::from_fn(
      [input = std::move(input), n, error = std::optional<E>(),
       ended = false]() mutable -> StreamItem<std::vector<T>, E> {
        if (error) {
          E e = std::move(*error);
          error.reset();
          return std::unexpected(std::move(e));
        }
        std::vector<T> group;
        while (!ended && group.size() < n) {
          StreamItem<T, E> item = input.next();
          if (!item) {
            ended = true;
            break;
          }
          if (!item->has_value()) {
            if (group.empty()) return std::unexpected(std::move(*item).error());
            error.emplace(std::move(*item).error());
            break;
          }
          group.push_back(std::move(**item));
        }
        if (group.empty()) return std::nullopt;
        return group;
      });
}

}  // namespace runtime
