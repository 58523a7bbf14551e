/*
 * Exercises the store wrappers over an in-memory store, checking which calls fail, how many are
 * counted and what bytes come back. Each test sets rules on a wrapper and then drives it through
 * the ordinary store interface, so a call meets the wrapper before the memory store. Rules and
 * counters live in the wrapper and carry over between steps, so the order of steps within a test
 * matters. The last test stacks a counter on a fault injector and compares what both saw.
 */
#include "platform/objstore/store_testing.h"

#include <gtest/gtest.h>

#include "platform/objstore/memory_store.h"

namespace objstore::testing {
namespace {

TEST(FaultInjectingStoreTest, FailsChosenCallsAndShortensReads) {
  auto store = std::make_shared<FaultInjectingStore>(new_memory_store());
  Path path = Path::from("p");
  // Calls are numbered from the moment the rule is set: the first put below passes, the second
  // fails and the third passes again.
  store->fail_nth(Operation::Put, 2, connection_reset_error());
  ASSERT_TRUE(store->put(path, Bytes(std::string("0123456789"))).has_value());
  auto failed = store->put(path, Bytes(std::string("other")));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), ErrorKind::Generic);
  EXPECT_NE(failed.error().to_string().find("Connection reset by peer"), std::string::npos);
  ASSERT_TRUE(store->put(path, Bytes(std::string("0123456789"))).has_value());

  store->fail_next(Operation::Head, 2, Error::not_found("p", "injected"));
  EXPECT_FALSE(store->head(path).has_value());
  EXPECT_FALSE(store->head(path).has_value());
  EXPECT_TRUE(store->head(path).has_value());
  // Failed calls are numbered too: two injected failures and one success make 3.
  EXPECT_EQ(store->calls(Operation::Head), 3u);

  // The rule covers a single get. The range {0, 8} holds eight bytes, so the first read is cut to
  // "012" and the next returns all of "01234567".
  store->short_read_nth(1, 3);
  EXPECT_EQ(store->get_range(path, {0, 8})->to_string(), "012");
  EXPECT_EQ(store->get_range(path, {0, 8})->to_string(), "01234567");

  store->fail_always(Operation::List, Error::generic("Injected", "listing down"));
  // `list` returns a stream and not a Result, so the injected error shows only once the stream is
  // collected.
  auto listing = store->list(std::nullopt);
  EXPECT_FALSE(collect(*listing).has_value());
  store->clear();
  listing = store->list(std::nullopt);
  EXPECT_EQ(collect(*listing)->size(), 1u);
  EXPECT_EQ(store->to_string(), "FaultInjectingStore(InMemory)");
}

TEST(FaultInjectingStoreTest, MultipartPartsFailAndCanBeResubmitted) {
  auto store = std::make_shared<FaultInjectingStore>(new_memory_store());
  store->fail_nth(Operation::PutPart, 1, connection_reset_error());
  auto upload = store->put_multipart(Path::from("m"));
  ASSERT_TRUE(upload.has_value());
  EXPECT_FALSE((*upload)->put_part(0, Bytes(std::string("ab"))).has_value());
  // The failed attempt used up the rule, and the same part number can be sent again; the finished
  // object holds "ab" once.
  ASSERT_TRUE((*upload)->put_part(0, Bytes(std::string("ab"))).has_value());
  ASSERT_TRUE((*upload)->put_part(1, Bytes(std::string("cd"))).has_value());
  ASSERT_TRUE((*upload)->complete().has_value());
  EXPECT_EQ(store->get(Path::from("m"))->bytes.to_string(), "abcd");
}

TEST(CountingStoreTest, CountsEveryOperation) {
  auto store = std::make_shared<CountingStore>(new_memory_store());
  Path path = Path::from("c");
  ASSERT_TRUE(store->put(path, Bytes(std::string("x"))).has_value());
  (void)store->head(path);
  (void)store->head(path);
  (void)store->get_range(path, {0, 1});
  (void)store->copy(path, Path::from("d"));
  auto upload = store->put_multipart(Path::from("e"));
  (void)(*upload)->put_part(0, Bytes(std::string("y")));
  (void)(*upload)->complete();
  EXPECT_EQ(store->count(Operation::Put), 1u);
  EXPECT_EQ(store->count(Operation::Head), 2u);
  EXPECT_EQ(store->count(Operation::GetRange), 1u);
  EXPECT_EQ(store->count(Operation::Copy), 1u);
  EXPECT_EQ(store->count(Operation::PutPart), 1u);
  EXPECT_EQ(store->count(Operation::CompleteMultipart), 1u);
  // One put, two heads, one range read and one copy make 5; starting the upload, its part and its
  // completion bring the total to 8.
  EXPECT_EQ(store->total(), 8u);
  store->reset();
  EXPECT_EQ(store->total(), 0u);
}

// Bulk delete, listing from an offset and multi-range reads reach the inner store as
// themselves, so faults and counts apply to them.
TEST(WrappingStoreTest, ForwardsBulkDeleteOffsetListingAndMultiRangeGets) {
  // The counter is the outer wrapper, so it also counts calls that the fault injector then
  // refuses.
  auto faults = std::make_shared<FaultInjectingStore>(new_memory_store());
  auto counted = std::make_shared<CountingStore>(faults);
  for (const char* name : {"w/a", "w/b", "w/c"})
    ASSERT_TRUE(counted->put(Path::from(name), Bytes(std::string("0123"))).has_value());
  const Range ranges[] = {{0, 1}, {2, 4}};
  auto parts = counted->get_ranges(Path::from("w/a"), ranges);
  ASSERT_TRUE(parts.has_value());
  EXPECT_EQ((*parts)[1].to_string(), "23");
  // The offset itself is left out: listing after "w/a" gives "w/b" and "w/c".
  auto later = collect(*counted->list_with_offset(Path::from("w"), Path::from("w/a")));
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(later->size(), 2u);
  faults->fail_next(Operation::DeleteStream, 1, Error::generic("Injected", "bulk delete down"));
  EXPECT_FALSE(
      collect(*counted->delete_stream(locations_of(counted->list(Path::from("w"))))).has_value());
  // All three objects are still there to delete, since the refused bulk delete never reached the
  // memory store.
  auto deleted = collect(*counted->delete_stream(locations_of(counted->list(Path::from("w")))));
  ASSERT_TRUE(deleted.has_value());
  EXPECT_EQ(deleted->size(), 3u);
  EXPECT_EQ(counted->count(Operation::GetRanges), 1u);
  // Zero here shows that the multi-range read was not split into single range reads.
  EXPECT_EQ(counted->count(Operation::GetRange), 0u);
  EXPECT_EQ(counted->count(Operation::ListWithOffset), 1u);
  EXPECT_EQ(counted->count(Operation::DeleteStream), 2u);
  EXPECT_EQ(faults->calls(Operation::DeleteStream), 2u);
}

}  // namespace
}  // namespace objstore::testing
