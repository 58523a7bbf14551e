#pragma once

// Bounded concurrent mapping of a stream: each value of the input becomes one task,
// `f(value) -> std::expected<U, E>`, run on an executor, with at most `n` tasks
// outstanding at once.
//
// buffered(input, n, executor, f): results in input order. A task counts against `n`
// from when it is started until its result has been returned by next(): a task that has
// finished but whose result waits behind an earlier, slower one still holds its slot.
// next() first tops up to `n` outstanding (pulling the input only while fewer are
// outstanding), then waits for the oldest.
//
// buffer_unordered(input, n, executor, f): the same bound, results in completion order.
//
// An input error takes a slot and is returned in its turn (ordered) or at once as an
// already finished result (unordered); no task is run for it. A task that ends without a
// result (cancelled, or threw) is turned into an E by `on_join_error(JoinError)`; by
// default E must be constructible from a JoinError.
//
// Tasks run between calls of next(): the consumer's pace only bounds how many are
// started. Destroying the stream cancels the tasks that have not started; running ones
// run to their end and their results are dropped. `n` = 0 is taken as 1.
//
// Thread safety: as any Stream; `f` is called concurrently from the executor's threads.

#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <type_traits>
#include <utility>
#include <variant>

#include "platform/runtime/join_set.h"
#include "platform/runtime/stream.h"
#include "platform/runtime/thread_pool.h"

namespace runtime {

template <class E>
struct JoinErrorInto {
  E operator()(JoinError error) const { return E(std::move(error)); }
};

namespace internal {

template <class F, class T>
using BufferedResult = std::invoke_result_t<F&, T>;

template <class T, class E, class F, class J>
class BufferedSource final : public StreamSource<typename BufferedResult<F, T>::value_type, E> {
 public:
  using U = typename BufferedResult<F, T>::value_type;
  using Slot = std::variant<Future<std::expected<U, E>>, E>;

  BufferedSource(Stream<T, E> input, std::size_t n, Executor executor, F f, J on_join_error)
      : input_(std::move(input)),
        n_(n == 0 ? 1 : n),
        executor_(std::move(executor)),
        f_(std::make_shared<F>(std::move(f))),
        on_join_error_(std::move(on_join_error)) {}
  ~BufferedSource() override {
    // Newest first: the executor starts the tasks oldest first, so a task cancelled before
    // it started cannot free a thread for a later one that is not cancelled yet.
    for (auto slot = slots_.rbegin(); slot != slots_.rend(); ++slot) {
      if (auto* future = std::get_if<0>(&*slot)) future->cancel();
    }
  }

  StreamItem<U, E> next() override {
    while (!input_done_ && slots_.size() < n_) {
      StreamItem<T, E> item = input_.next();
      if (!item) {
        input_done_ = true;
        break;
      }
      if (!item->has_value()) {
        slots_.emplace_back(std::in_place_index<1>, std::move(*item).error());
        continue;
      }
      slots_.emplace_back(std::in_place_index<0>,
                          executor_.spawn([f = f_, value = std::move(**item)]() mutable {
                            return (*f)(std::move(value));
                          }));
    }
    if (slots_.empty()) return std::nullopt;
    Slot slot = std::move(slots_.front());
    slots_.pop_front();
    if (slot.index() == 1) return std::unexpected(std::move(std::get<1>(slot)));
    auto joined = std::get<0>(slot).get();
    if (!joined.has_value()) return std::unexpected(on_join_error_(std::move(joined).error()));
    return std::move(*joined);
  }

 private:
  Stream<T, E> input_;
  const std::size_t n_;
  Executor executor_;
  std::shared_ptr<F> f_;
  J on_join_error_;
  std::deque<Slot> slots_;
  bool input_done_ = false;
};

template <class T, class E, class F, class J>
class BufferUnorderedSource final
    : public StreamSource<typename BufferedResult<F, T>::value_type, E> {
 public:
  using U = typename BufferedResult<F, T>::value_type;

  BufferUnorderedSource(Stream<T, E> input, std::size_t n, Executor executor, F f, J on_join_error)
      : input_(std::move(input)),
        n_(n == 0 ? 1 : n),
        executor_(std::move(executor)),
        f_(std::make_shared<F>(std::move(f))),
        on_join_error_(std::move(on_join_error)) {}

  StreamItem<U, E> next() override {
    while (!input_done_ && tasks_.size() + input_errors_.size() < n_) {
      StreamItem<T, E> item = input_.next();
      if (!item) {
        input_done_ = true;
        break;
      }
      if (!item->has_value()) {
        input_errors_.push_back(std::move(*item).error());
        continue;
      }
      tasks_.spawn(executor_, [f = f_, value = std::move(**item)]() mutable {
        return (*f)(std::move(value));
      });
    }
    if (!input_errors_.empty()) {
      E error = std::move(input_errors_.front());
      input_errors_.pop_front();
      return std::unexpected(std::move(error));
    }
    auto joined = tasks_.join_next();
    if (!joined) return std::nullopt;
    if (!joined->has_value()) return std::unexpected(on_join_error_(std::move(*joined).error()));
    return std::move(**joined);
  }

 private:
  Stream<T, E> input_;
  const std::size_t n_;
  Executor executor_;
  std::shared_ptr<F> f_;
  J on_join_error_;
  JoinSet<std::expected<U, E>> tasks_;  // cancels what has not started when destroyed
  std::deque<E> input_errors_;
  bool input_done_ = false;
};

}  // namespace internal

template <class T, class E, class F, class J = JoinErrorInto<E>>
auto buffered(Stream<T, E> input, std::size_t n, Executor executor, F f, J on_join_error = J{}) {
  using Source = internal::BufferedSource<T, E, F, J>;
  return Stream<typename Source::U, E>(std::make_unique<Source>(
      std::move(input), n, std::move(executor), std::move(f), std::move(on_join_error)));
}

template <class T, class E, class F, class J = JoinErrorInto<E>>
auto buffer_unordered(Stream<T, E> input, std::size_t n, Executor executor, F f,
                      J on_join_error = J{}) {
  using Source = internal::BufferUnorderedSource<T, E, F, J>;
  return Stream<typename Source::U, E>(std::make_unique<Source>(
      std::move(input), n, std::move(executor), std::move(f), std::move(on_join_error)));
}

}  // namespace runtime
