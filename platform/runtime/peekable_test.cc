/*
 * Counts the pulls on a source of one value, one error, another value and the end, to check when
 * Peekable pulls and what it keeps.
 */
#include "platform/runtime/peekable.h"

#include <gtest/gtest.h>

#include <string>

namespace runtime {
namespace {

TEST(Peekable, PeekKeepsTheItemAndPullsOnce) {
  int pulls = 0;
  auto source = Stream<int, std::string>::from_fn([&pulls]() -> StreamItem<int, std::string> {
    ++pulls;
    if (pulls == 2) return std::unexpected(std::string("bad"));
    if (pulls > 3) return std::nullopt;
    return pulls;
  });
  Peekable<int, std::string> stream(std::move(source));
  EXPECT_EQ(**stream.peek(), 1);
  EXPECT_EQ(**stream.peek(), 1);
  EXPECT_EQ(pulls, 1);
  EXPECT_EQ(**stream.next(), 1);
  // Second pull: an error is kept like a value, and next() hands over the same one without a third
  // pull.
  EXPECT_EQ(stream.peek()->error(), "bad");
  EXPECT_EQ(stream.next()->error(), "bad");
  EXPECT_EQ(**stream.next(), 3);
  EXPECT_FALSE(stream.peek().has_value());
  EXPECT_FALSE(stream.next().has_value());
  EXPECT_FALSE(stream.peek().has_value());
  EXPECT_EQ(pulls, 4);  // the end is pulled once; the ended stream is fused after it
}

}  // namespace
}  // namespace runtime
