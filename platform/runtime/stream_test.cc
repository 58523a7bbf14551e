/*
 * Runs the sequential stream combinators over short fixed inputs that mix errors with values. The
 * tests turn each output into text, with errors marked by a leading "!", so a single vector
 * comparison checks values, order and the place of each error. Sources are mostly in-memory lists;
 * a counting closure shows how far a consumer pulls, and a thread feeding a channel covers a
 * blocking source.
 */
#include "platform/runtime/stream.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace runtime {
namespace {

using IntStream = Stream<int, std::string>;
using Item = std::expected<int, std::string>;

// Drains a stream, writing values as numbers and errors as "!text".
template <class T>
std::vector<std::string> drain(Stream<T, std::string>& s) {
  std::vector<std::string> out;
  // Only the end stops the loop: an error item is still an engaged optional. The stream is taken
  // by reference, so a caller can pull again afterwards.
  while (auto item = s.next()) {
    if (item->has_value()) {
      // std::to_string has no overload for strings, so the choice must be made at compile time.
      if constexpr (std::is_same_v<T, int>) {
        out.push_back(std::to_string(**item));
      } else {
        out.push_back(**item);
      }
    } else {
      out.push_back("!" + item->error());
    }
  }
  return out;
}

IntStream items(std::vector<Item> v) {
  return IntStream::from_items(std::move(v));
}

TEST(Stream, ErrorsAreItemsAndTheStreamGoesOn) {
  IntStream s = items({1, std::unexpected("bad"), 3});
  // map is rvalue-qualified and moves the stream into its closure, so `s` is spent after this.
  auto mapped = std::move(s).map([](int v) { return std::to_string(v * 10); });
  EXPECT_EQ(drain(mapped), (std::vector<std::string>{"10", "!bad", "30"}));
  // Fused: the end repeats without touching the source.
  EXPECT_FALSE(mapped.next().has_value());
  EXPECT_FALSE(IntStream().next().has_value());
}

TEST(Stream, AndThenAddsItsOwnErrorsInPlace) {
  auto s = items({1, 2, std::unexpected("in"), 4}).and_then([](int v) -> Item {
    if (v == 2) return std::unexpected("two");
    return v;
  });
  EXPECT_EQ(drain(s), (std::vector<std::string>{"1", "!two", "!in", "4"}));
}

TEST(Stream, CollectStopsAtTheFirstError) {
  int pulled = 0;
  // This source has no end of its own; only the error on the third pull stops collect(), and a
  // fourth pull would show in the count.
  auto s = IntStream::from_fn([&]() -> StreamItem<int, std::string> {
    ++pulled;
    if (pulled == 3) return std::unexpected("stop");
    return pulled;
  });
  auto r = std::move(s).collect();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "stop");
  EXPECT_EQ(pulled, 3);
  EXPECT_EQ(*IntStream::from_values({1, 2}).collect(), (std::vector<int>{1, 2}));
}

TEST(Stream, FromReceiverEndsWhenTheProducerIsDone) {
  using TextItem = std::expected<std::string, std::string>;
  auto [tx, rx] = bounded_channel<TextItem>(1);
  // The closure owns the sender, so the channel closes once the thread is done with it; until then
  // drain() keeps waiting for items.
  std::thread producer([tx = std::move(tx)] {
    (void)tx.send(TextItem("a"));
    (void)tx.send(TextItem(std::unexpect, "e"));
    (void)tx.send(TextItem("b"));
  });
  auto s = Stream<std::string, std::string>::from_receiver(std::move(rx));
  EXPECT_EQ(drain(s), (std::vector<std::string>{"a", "!e", "b"}));
  producer.join();
}

TEST(Stream, FlattenConcatenatesInOuterOrder) {
  std::vector<std::expected<IntStream, std::string>> inner;
  inner.emplace_back(items({1, 2}));
  // An inner stream that is empty must not end the result: flatten goes on to the next outer item.
  inner.emplace_back(IntStream());
  inner.emplace_back(std::unexpected("outer"));
  inner.emplace_back(items({std::unexpected("inner"), 3}));
  auto s = flatten(Stream<IntStream, std::string>::from_items(std::move(inner)));
  EXPECT_EQ(drain(s), (std::vector<std::string>{"1", "2", "!outer", "!inner", "3"}));
}

TEST(Stream, ZipPairsValuesAndLetsErrorsThrough) {
  // The left side is pulled first, so "l" comes out before the right side is asked again, and "r"
  // only once 2 is held.
  auto z = zip(items({1, std::unexpected("l"), 2, 3}),
               Stream<std::string, std::string>::from_items(
                   {std::string("a"), std::unexpected("r"), std::string("b")}));
  std::vector<std::string> out;
  while (auto item = z.next()) {
    out.push_back(item->has_value() ? std::to_string((*item)->first) + (*item)->second
                                    : "!" + item->error());
  }
  // 2 waits across the right side's error and pairs with "b"; 3 has no partner.
  EXPECT_EQ(out, (std::vector<std::string>{"1a", "!l", "!r", "2b"}));
}

TEST(Stream, ChunkFlushesBeforeAnError) {
  struct Case {
    std::vector<Item> input;
    std::size_t n;
    std::vector<std::string> expected;
  };
  // In the third case 1 is gathered, "e" ends that group and is kept for the next call, then 2,3,4
  // fill a fresh one. The second case shows that an exact multiple leaves no empty group.
  const std::vector<Case> cases = {
      {{1, 2, 3, 4, 5}, 2, {"1,2", "3,4", "5"}},
      {{1, 2, 3, 4}, 2, {"1,2", "3,4"}},
      {{1, std::unexpected("e"), 2, 3, 4}, 3, {"1", "!e", "2,3,4"}},
      {{std::unexpected("e"), 1}, 3, {"!e", "1"}},
      {{}, 3, {}},
      {{1, 2}, 0, {"1", "2"}},
  };
  for (const Case& c : cases) {
    auto s = chunk(items(c.input), c.n);
    std::vector<std::string> out;
    while (auto item = s.next()) {
      if (!item->has_value()) {
        out.push_back("!" + item->error());
        continue;
      }
      std::string text;
      for (int v : **item) text += (text.empty() ? "" : ",") + std::to_string(v);
      out.push_back(text);
    }
    EXPECT_EQ(out, c.expected) << "n=" << c.n;
  }
}

}  // namespace
}  // namespace runtime
