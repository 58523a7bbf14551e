#pragma once

// merge(inputs, executor): the items of several streams in the order they become
// available. Each input is pulled by a task of its own on `executor` (pulling blocks, so
// the blocking side of a pool is the usual choice: `pool.blocking()`), which hands its
// items to the merged stream through a channel of one slot per input; an input therefore
// runs at most one item ahead of the consumer, plus the one it is pulling. The items of
// one input keep their order; errors are items like any other. The merged stream ends when
// every input has ended.
//
// A pulling task that ends without finishing its input (cancelled before it started,
// because the pool shut down, or because the input threw) is reported as one error item,
// made by `on_join_error(JoinError)` as in buffered.h.
//
// Destroying the merged stream stops the pulling: each task stops before its next pull
// and drops its input on its own thread; a task blocked inside its input's next() finishes
// that call first.
//
// Thread safety: as any Stream; each input is used by one task only.

#include <cstddef>
#include <expected>
#include <memory>
#include <utility>
#include <vector>

#include "platform/runtime/buffered.h"
#include "platform/runtime/cancellation.h"
#include "platform/runtime/channel.h"
#include "platform/runtime/join_set.h"
#include "platform/runtime/stream.h"
#include "platform/runtime/thread_pool.h"

namespace runtime {

namespace internal {

template <class T, class E, class J>
class MergeSource final : public StreamSource<T, E> {
 public:
  MergeSource(std::vector<Stream<T, E>> inputs, const Executor& executor, J on_join_error)
      : on_join_error_(std::move(on_join_error)) {
    auto [tx, rx] = bounded_channel<std::expected<T, E>>(inputs.empty() ? 1 : inputs.size());
    receiver_.emplace(std::move(rx));
    for (Stream<T, E>& input : inputs) {
      pumps_.spawn(executor, [input = std::move(input), tx, stop = stop_]() mutable {
        while (!stop.is_cancelled()) {
          StreamItem<T, E> item = input.next();
          if (!item) return;
          if (!tx.send(std::move(*item)).has_value()) return;  // the merged stream is gone
        }
      });
    }
    // Only the pumps hold senders now, so the channel closes when the last pump ends.
  }
  ~MergeSource() override {
    stop_.cancel();
    receiver_.reset();  // wakes pumps blocked on a full channel
  }

  StreamItem<T, E> next() override {
    for (;;) {
      // A failed pump is reported as soon as it is known.
      while (auto joined = pumps_.try_join_next()) {
        if (!joined->has_value())
          return std::unexpected(on_join_error_(std::move(*joined).error()));
      }
      if (auto item = receiver_->recv()) return std::move(*item);
      // Closed: every pump has ended; collect their outcomes.
      auto joined = pumps_.join_next();
      if (!joined) return std::nullopt;
      if (!joined->has_value()) return std::unexpected(on_join_error_(std::move(*joined).error()));
    }
  }

 private:
  J on_join_error_;
  CancellationToken stop_;
  std::optional<Receiver<std::expected<T, E>>> receiver_;
  JoinSet<void> pumps_;
};

}  // namespace internal

template <class T, class E, class J = JoinErrorInto<E>>
Stream<T, E> merge(std::vector<Stream<T, E>> inputs, const Executor& executor,
                   J on_join_error = J{}) {
  return Stream<T, E>(std::make_unique<internal::MergeSource<T, E, J>>(std::move(inputs), executor,
                                                                       std::move(on_join_error)));
}

}  // namespace runtime
