/*
 * Holds one suite of behaviour that runs against each store given as the test parameter, so that
 * callers can swap stores. Tests reach the store through the fixture's store_ and name objects
 * with at(), and listings are compared after base_ has been stripped. Where a server falls short,
 * traits_ skips a case, changes the expected result or ends the test early. A check placed after
 * such an early return therefore does not run for every store.
 */
#include "platform/objstore/conformance_suite_testing.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <set>
#include <thread>

#include "platform/cloud/dropping_proxy_testing.h"

namespace objstore {

// The name becomes part of the test's name, so googletest requires it to be unique and to hold
// only letters, digits and underscores.
std::string conformance_store_name(const ::testing::TestParamInfo<ConformanceStore>& info) {
  return info.param.name;
}

// The suite is instantiated by the store tests that link it; any other test executable
// that links this library (and so this object) runs none of it.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(ConformanceTest);

namespace {

TEST_P(ConformanceTest, PutGetHeadAndOverwrite) {
  Path path = at("a/b.bin");
  auto first = store_->put(path, Bytes(std::string("hello world")));
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  auto meta = store_->head(path);
  ASSERT_TRUE(meta.has_value()) << meta.error().to_string();
  EXPECT_EQ(meta->size, 11u);
  EXPECT_EQ(meta->location, path);
  EXPECT_TRUE(meta->e_tag.has_value());
  // The timestamp may come from another clock and be rounded, so the age can be slightly negative;
  // hence the absolute value and the wide margin.
  auto age = std::chrono::system_clock::now() - meta->last_modified;
  EXPECT_LT(std::chrono::abs(age), std::chrono::minutes(10));
  EXPECT_EQ(get_text(path), "hello world");

  put_text(path, "second");
  EXPECT_EQ(get_text(path), "second");
  auto after = store_->head(path);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->size, 6u);
  // The tag has to change with the content, because conditional updates rely on it to notice
  // another write.
  EXPECT_NE(after->e_tag, meta->e_tag);

  // Outer blanks of a header value are no part of it, on the wire or in a signature.
  PutOptions typed;
  typed.content_type = "  text/plain  ";
  auto blank = store_->put_opts(at("typed"), Bytes(std::string("t")), typed);
  ASSERT_TRUE(blank.has_value()) << blank.error().to_string();
  EXPECT_EQ(get_text(at("typed")), "t");

  put_text(at("empty"), "");
  // An object without bytes still exists: it has a size of 0 and reads back as empty text instead
  // of being reported missing.
  EXPECT_EQ(store_->head(at("empty"))->size, 0u);
  EXPECT_EQ(get_text(at("empty")), "");
}

TEST_P(ConformanceTest, RangedGets) {
  Path path = at("ranged");
  put_text(path, "0123456789");
  struct Case {
    GetRange range;
    std::string expected;
  };
  // Ends are exclusive, so bounded(2, 5) gives bytes 2, 3 and 4. What reaches beyond the ten bytes
  // is cut: bounded(7, 20) gives 7 to 9 and suffix(30) the whole object.
  const Case cases[] = {
      {GetRange::bounded(2, 5), "234"},     {GetRange::bounded(7, 20), "789"},
      {GetRange::offset(6), "6789"},        {GetRange::suffix(3), "789"},
      {GetRange::suffix(30), "0123456789"},
  };
  for (const Case& c : cases) {
    if (c.range.kind == GetRange::Kind::Suffix && !traits_.suffix_ranges) continue;
    GetOptions options;
    options.range = c.range;
    auto got = store_->get_opts(path, options);
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    EXPECT_EQ(got->bytes.to_string(), c.expected);
    // `range` tells what was returned after the cut, while meta.size stays that of the whole
    // object: bounded(7, 20) gives 3 and 10.
    EXPECT_EQ(got->range.size(), c.expected.size());
    EXPECT_EQ(got->meta.size, 10u);
  }
  EXPECT_EQ(store_->get_range(path, {3, 7})->to_string(), "3456");
  // An empty range inside the object is valid, although an HTTP Range header has no way to express
  // it.
  EXPECT_EQ(store_->get_range(path, {4, 4})->size(), 0u);
  const Range two[] = {{0, 1}, {9, 10}};
  auto many = store_->get_ranges(path, two);
  ASSERT_TRUE(many.has_value()) << many.error().to_string();
  // Results come back in the order of the ranges asked for, one each.
  EXPECT_EQ((*many)[0].to_string() + (*many)[1].to_string(), "09");
  // A range that runs past the end cannot be filled.
  EXPECT_FALSE(store_->get_range(path, {8, 12}).has_value());
  // Unlike get_opts, which cut bounded(7, 20) above, get_range yields the full length or fails,
  // whether the range starts inside the object or past its end.
  EXPECT_FALSE(store_->get_range(path, {20, 30}).has_value());

  // A range at the very end, or of an empty object, holds no bytes on every store.
  put_text(at("ranged-empty"), "");
  struct Empty {
    Path path;
    GetRange range;
    uint64_t size;
  };
  // offset(10) on ten bytes starts exactly at the end and is no error. HTTP servers commonly
  // answer such a range with 416, yet the result here has to be an empty success that still
  // carries the object's size.
  const Empty empties[] = {{path, GetRange::offset(10), 10},
                           {at("ranged-empty"), GetRange::offset(0), 0},
                           {at("ranged-empty"), GetRange::suffix(4), 0}};
  for (const Empty& c : empties) {
    if (c.range.kind == GetRange::Kind::Suffix && !traits_.suffix_ranges) continue;
    GetOptions options;
    options.range = c.range;
    auto got = store_->get_opts(c.path, options);
    ASSERT_TRUE(got.has_value()) << c.path.as_str() << ": " << got.error().to_string();
    EXPECT_EQ(got->bytes.size(), 0u);
    EXPECT_EQ(got->range.size(), 0u);
    EXPECT_EQ(got->meta.size, c.size);
  }
  GetOptions past;
  // For ten bytes, offset(10) is the last start accepted and offset(11) the first refused.
  past.range = GetRange::offset(11);
  EXPECT_FALSE(store_->get_opts(path, past).has_value());
}

TEST_P(ConformanceTest, MissingObjects) {
  Path path = at("missing");
  EXPECT_EQ(store_->get(path).error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(store_->head(path).error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(store_->get_range(path, {0, 4}).error().kind(), ErrorKind::NotFound);
  auto deleted = store_->delete_object(path);
  // A store that cannot tell whether the object existed has to report plain success, not some
  // other error.
  if (traits_.delete_reports_not_found) {
    ASSERT_FALSE(deleted.has_value());
    EXPECT_EQ(deleted.error().kind(), ErrorKind::NotFound);
  } else {
    EXPECT_TRUE(deleted.has_value()) << deleted.error().to_string();
  }
  EXPECT_EQ(store_->copy(path, at("x")).error().kind(), ErrorKind::NotFound);
  // A prefix that holds nothing lists as an empty success, not as NotFound.
  EXPECT_TRUE(listed(at("nothing-here")).empty());
}

TEST_P(ConformanceTest, ConditionalPuts) {
  Path path = at("cond");
  PutOptions create;
  create.mode = PutMode::Create;
  auto made = store_->put_opts(path, Bytes(std::string("one")), create);
  ASSERT_TRUE(made.has_value()) << made.error().to_string();
  // Creating on a free path has to work on every store; only the refusal of a second create
  // depends on the server.
  if (!traits_.enforces_create) return;
  auto again = store_->put_opts(path, Bytes(std::string("two")), create);
  ASSERT_FALSE(again.has_value());
  // Either kind will do for a taken path here; the test with lost answers below insists on
  // AlreadyExists.
  EXPECT_TRUE(again.error().kind() == ErrorKind::AlreadyExists ||
              again.error().kind() == ErrorKind::Precondition)
      << again.error().to_string();
  EXPECT_EQ(get_text(path), "one");

  if (!traits_.supports_update) return;
  PutOptions update;
  update.mode = PutMode::Update;
  // Both marks are passed on because services differ: S3 and Azure match the entity tag, Google
  // Cloud Storage the generation.
  update.update = {made->e_tag, made->version};
  auto updated = store_->put_opts(path, Bytes(std::string("three")), update);
  ASSERT_TRUE(updated.has_value()) << updated.error().to_string();
  EXPECT_EQ(get_text(path), "three");
  // The old entity tag no longer matches.
  auto stale = store_->put_opts(path, Bytes(std::string("four")), update);
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error().kind(), ErrorKind::Precondition) << stale.error().to_string();
  EXPECT_EQ(get_text(path), "three");
}

// A peer that applies a conditional write and drops its answer: the repeat must not
// call the writer's own object a conflict.
TEST_P(ConformanceTest, ConditionalWriteWhoseAnswerIsLost) {
  if (!made_.at_endpoint) GTEST_SKIP() << "no wire between caller and store";
  // `store` talks through the proxy while store_ keeps its direct connection, so checks made
  // through store_ see what the server holds without crossing the lossy path.
  cloud::testing::DroppingProxy proxy(made_.port);
  ObjectStorePtr store = made_.at_endpoint(proxy.endpoint());
  ASSERT_TRUE(store);
  // Picks out conditional writes by the request's head: two headers for S3 and Azure, a query
  // parameter for Google Cloud Storage. Requests without a condition, such as a plain head of the
  // object, get through.
  auto conditional = [](std::string_view head) {
    return head.find("If-None-Match:") != std::string_view::npos ||
           head.find("If-Match:") != std::string_view::npos ||
           head.find("ifGenerationMatch=") != std::string_view::npos;
  };
  Path path = at("lost/create");
  PutOptions create;
  create.mode = PutMode::Create;
  // The put is applied but its answer is lost, so the repeat finds the path taken by the store's
  // own object. That must still count as success.
  proxy.drop_answers(conditional);
  auto made = store->put_opts(path, Bytes(std::string("mine")), create);
  ASSERT_TRUE(made.has_value()) << made.error().to_string();
  // Shows that an answer really was lost; if the predicate matched nothing, the put would succeed
  // without testing the repeat.
  EXPECT_EQ(proxy.dropped(), 1);
  EXPECT_EQ(get_text(path), "mine");
  if (!traits_.enforces_create) return;

  // Another writer's object stays a conflict, lost answer or not.
  proxy.drop_answers(conditional);
  // The same create now meets an object it did not write. Together with the case above, this
  // demands that the store tells its own write from another's before it answers.
  auto theirs = store->put_opts(path, Bytes(std::string("theirs")), create);
  ASSERT_FALSE(theirs.has_value());
  EXPECT_EQ(theirs.error().kind(), ErrorKind::AlreadyExists) << theirs.error().to_string();
  EXPECT_EQ(get_text(path), "mine");

  // Every answer lost: neither a success nor a conflict.
  proxy.drop_answers(conditional, 100);
  // With 100 answers to lose and few retries, no conditional request gets through to an answer.
  // The write may or may not have taken effect, which is what OutcomeUnknown stands for.
  auto unknown = store->put_opts(at("lost/unanswered"), Bytes(std::string("x")), create);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().kind(), ErrorKind::OutcomeUnknown) << unknown.error().to_string();

  // A completed upload whose answer was lost: the object is there, and the upload says
  // so or says it cannot tell, never that it failed.
  auto upload = store->put_multipart(at("lost/upload"));
  ASSERT_TRUE(upload.has_value()) << upload.error().to_string();
  ASSERT_TRUE((*upload)->put_part(0, Bytes(std::string("parts"))).has_value());
  // Armed only after put_part, because S3's part requests carry uploadId= as well and would use up
  // the loss meant for the completion. Azure's completion is recognised by comp=blocklist.
  proxy.drop_answers([](std::string_view head) {
    return head.find("uploadId=") != std::string_view::npos ||
           head.find("comp=blocklist") != std::string_view::npos;
  });
  auto completed = (*upload)->complete();
  if (!completed) {
    EXPECT_EQ(completed.error().kind(), ErrorKind::OutcomeUnknown) << completed.error().to_string();
  }
  EXPECT_EQ(get_text(at("lost/upload")), "parts");

  if (!traits_.supports_update) return;
  // A fresh object: `made` may lack the version when the put answered through a check.
  auto base = store_->head(path);
  ASSERT_TRUE(base.has_value());
  PutOptions update;
  update.mode = PutMode::Update;
  update.update = {base->e_tag, base->version};
  proxy.drop_answers(conditional);
  auto updated = store->put_opts(path, Bytes(std::string("mine, updated")), update);
  ASSERT_TRUE(updated.has_value()) << updated.error().to_string();
  EXPECT_EQ(get_text(path), "mine, updated");
  proxy.drop_answers(conditional);
  // `update` still carries the tag of `base`, which the update before has replaced, so this
  // conflict is real and a lost answer must not turn it into a success.
  auto stale = store->put_opts(path, Bytes(std::string("stale")), update);
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error().kind(), ErrorKind::Precondition) << stale.error().to_string();
  EXPECT_EQ(get_text(path), "mine, updated");
}

TEST_P(ConformanceTest, MultipartMisuseAndResentParts) {
  // Part 0 is followed by another, so it has to reach the service's floor; part 1 is the last and
  // may be short.
  const size_t part_size = traits_.min_part_size;
  Path path = at("resent/object");
  auto upload = store_->put_multipart(path);
  ASSERT_TRUE(upload.has_value()) << upload.error().to_string();
  // Parts sent again keep the later bytes, of the same size or another.
  ASSERT_TRUE((*upload)->put_part(0, Bytes(std::string(part_size, 'a'))).has_value());
  ASSERT_TRUE((*upload)->put_part(1, Bytes(std::string(100, 'b'))).has_value());
  // The repeat is ten bytes longer, and part 1 is later sent again 50 bytes shorter. Offsets
  // worked out from the first sizes, or old bytes left behind, would show in the comparison.
  auto resent = (*upload)->put_part(0, Bytes(std::string(part_size + 10, 'c')));
  ASSERT_TRUE(resent.has_value()) << resent.error().to_string();
  ASSERT_TRUE((*upload)->put_part(1, Bytes(std::string(50, 'd'))).has_value());
  auto done = (*upload)->complete();
  ASSERT_TRUE(done.has_value()) << done.error().to_string();
  EXPECT_EQ(get_text(path), std::string(part_size + 10, 'c') + std::string(50, 'd'));

  // Completing again, sending parts or aborting after completion leave the object alone.
  EXPECT_FALSE((*upload)->complete().has_value());
  EXPECT_FALSE((*upload)->put_part(0, Bytes(std::string("x"))).has_value());
  EXPECT_FALSE((*upload)->abort().has_value());
  // The resent sizes add up to part_size + 10 + 50, so the object is still the one that the first
  // completion made.
  EXPECT_EQ(store_->head(path)->size, part_size + 60);

  if (!traits_.aborts_uploads) return;
  Path aborted_path = at("resent/aborted");
  auto aborted = store_->put_multipart(aborted_path);
  ASSERT_TRUE(aborted.has_value());
  ASSERT_TRUE((*aborted)->put_part(0, Bytes(std::string("zz"))).has_value());
  ASSERT_TRUE((*aborted)->abort().has_value());
  // Aborting twice succeeds, whereas aborting after a completion is an error, because then there
  // is an object that the abort would not undo.
  EXPECT_TRUE((*aborted)->abort().has_value());
  EXPECT_FALSE((*aborted)->complete().has_value());
  EXPECT_EQ(store_->head(aborted_path).error().kind(), ErrorKind::NotFound);
}

TEST_P(ConformanceTest, MultipartUploadJoinsPartsByIndex) {
  Path path = at("multi/part.bin");
  const size_t part_size = traits_.min_part_size;
  std::vector<std::string> parts;
  for (char fill : {'a', 'b', 'c'}) parts.push_back(std::string(part_size, fill));
  parts.back().resize(1000);  // the last part may be short
  auto upload = store_->put_multipart(path);
  ASSERT_TRUE(upload.has_value()) << upload.error().to_string();
  // Parts arrive out of order and from several threads.
  std::vector<std::thread> threads;
  // Each thread writes its own slot, so no lock is needed. The assertions wait for the main
  // thread, since ASSERT_TRUE returns only from the function it stands in.
  std::vector<Result<void>> results(parts.size());
  for (size_t index : {2u, 0u, 1u}) {
    // `index` is captured by value because the loop goes on while the thread runs. The rest may go
    // by reference, as the threads are joined before those variables end.
    threads.emplace_back(
        [&, index] { results[index] = (*upload)->put_part(index, Bytes(parts[index])); });
  }
  for (auto& thread : threads) thread.join();
  for (auto& result : results) ASSERT_TRUE(result.has_value()) << result.error().to_string();
  // Nothing may appear at the path before complete(), although all the bytes have been handed
  // over.
  EXPECT_EQ(store_->head(path).error().kind(), ErrorKind::NotFound);
  auto done = (*upload)->complete();
  ASSERT_TRUE(done.has_value()) << done.error().to_string();
  EXPECT_EQ(get_text(path), parts[0] + parts[1] + parts[2]);
  EXPECT_EQ(store_->head(path)->size, 2 * part_size + 1000);
  // A store that keeps parts in files or objects of their own must not let them show in a listing.
  EXPECT_EQ(listed(at("multi")), std::vector<std::string>{"multi/part.bin"});

  if (!traits_.aborts_uploads) return;
  auto aborted = store_->put_multipart(at("multi/aborted"));
  ASSERT_TRUE(aborted.has_value());
  ASSERT_TRUE((*aborted)->put_part(0, Bytes(std::string("zz"))).has_value());
  auto abort_result = (*aborted)->abort();
  ASSERT_TRUE(abort_result.has_value()) << abort_result.error().to_string();
  EXPECT_EQ(store_->head(at("multi/aborted")).error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(listed(at("multi")), std::vector<std::string>{"multi/part.bin"});
}

TEST_P(ConformanceTest, ListingsRecursiveAndWithDelimiter) {
  for (const char* name :
       {"t/a.txt", "t/sub/b.txt", "t/sub/deeper/c.txt", "t/subway.txt", "u.txt"}) {
    put_text(at(name), name);
  }
  // Names compare as text, and "/" sorts before "w", so the entries under t/sub/ come before
  // t/subway.txt.
  EXPECT_EQ(listed(at("t")), (std::vector<std::string>{"t/a.txt", "t/sub/b.txt",
                                                       "t/sub/deeper/c.txt", "t/subway.txt"}));
  // A prefix matches whole parts only.
  EXPECT_EQ(listed(at("t/sub")), (std::vector<std::string>{"t/sub/b.txt", "t/sub/deeper/c.txt"}));

  auto level = store_->list_with_delimiter(at("t"));
  ASSERT_TRUE(level.has_value()) << level.error().to_string();
  // t/sub/b.txt and t/sub/deeper/c.txt fold into the one prefix t/sub. The deeper level gets no
  // entry of its own, and t/subway.txt stays an object.
  ASSERT_EQ(level->common_prefixes.size(), 1u);
  EXPECT_EQ(level->common_prefixes[0], at("t/sub"));
  std::set<std::string> objects;
  for (const auto& meta : level->objects)
    objects.insert(meta.location.strip_prefix(base_)->as_str());
  EXPECT_EQ(objects, (std::set<std::string>{"t/a.txt", "t/subway.txt"}));
  for (const auto& meta : level->objects) {
    if (meta.location == at("t/a.txt")) {
      // Each object holds its own name as content, and "t/a.txt" has seven characters.
      EXPECT_EQ(meta.size, 7u);
    }
  }

  // The offset is exclusive: t/sub/b.txt itself is left out and t/a.txt sorts before it, so two of
  // the four names remain.
  auto offset = store_->list_with_offset(at("t"), at("t/sub/b.txt"));
  auto after = collect(*offset);
  ASSERT_TRUE(after.has_value());
  std::set<std::string> later;
  for (const auto& meta : *after) later.insert(meta.location.strip_prefix(base_)->as_str());
  EXPECT_EQ(later, (std::set<std::string>{"t/sub/deeper/c.txt", "t/subway.txt"}));
}

// More keys than one page of any service holds (1000 on S3), so listings page.
TEST_P(ConformanceTest, ListingsPageThroughManyKeys) {
  if (!traits_.pages_long_listings) GTEST_SKIP() << "lists 1,500 keys in one page";
  constexpr int kKeys = 1500;
  std::atomic<int> next{0}, failed{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < 8; ++t) {
    writers.emplace_back([&] {
      // next++ gives each index to exactly one writer, and a writer stops once it draws 1500 or
      // more.
      for (int i; (i = next++) < kKeys;) {
        // Leading zeros make text order equal to number order, which the checks of the first name,
        // the last name and the offset depend on.
        if (!store_->put(at(fmt::format("many/{:04}", i)), Bytes(std::string("x")))) ++failed;
      }
    });
  }
  for (auto& writer : writers) writer.join();
  ASSERT_EQ(failed, 0);
  auto names = listed(at("many"));
  ASSERT_EQ(names.size(), size_t(kKeys));
  EXPECT_EQ(names.front(), "many/0000");
  EXPECT_EQ(names.back(), "many/1499");
  // The set drops repeats, so 1500 distinct names among 1500 entries mean that no key was listed
  // twice at a page boundary.
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), size_t(kKeys));
  auto after = collect(*store_->list_with_offset(at("many"), at("many/1200")));
  ASSERT_TRUE(after.has_value()) << after.error().to_string();
  // Keys 0000 to 1200 are 1201 names and the offset itself is excluded, which leaves 299.
  EXPECT_EQ(after->size(), size_t(kKeys - 1201));
  auto level = store_->list_with_delimiter(at("many"));
  ASSERT_TRUE(level.has_value()) << level.error().to_string();
  // The delimited listing has to gather its pages as well, not stop after the first.
  EXPECT_EQ(level->objects.size(), size_t(kKeys));
}

TEST_P(ConformanceTest, PathsWithEncodedCharacters) {
  Path folder = base_.child("odd dir");
  // child() takes raw text for one part, so %, # and ? belong to the name. In a URL each of them
  // would change the meaning if it went out unescaped.
  Path path = folder.child("50% #1 ?.txt").child("b[1]");
  put_text(path, "odd");
  EXPECT_EQ(get_text(path), "odd");
  auto stream = store_->list(folder);
  auto items = collect(*stream);
  ASSERT_TRUE(items.has_value()) << items.error().to_string();
  ASSERT_EQ(items->size(), 1u);
  // The listed location has to equal the path used for the put; escaping once too often or too
  // seldom on the way would show here.
  EXPECT_EQ((*items)[0].location, path);

  // Bytes that are not UTF-8 are encoded like any other, so the path lists as it was made.
  Path raw = base_.child("raw").child("\xff\xfe-\xc3");
  EXPECT_TRUE(Path::parse(raw.as_str()).has_value());
  put_text(raw, "raw");
  auto raw_items = collect(*store_->list(base_.child("raw")));
  ASSERT_TRUE(raw_items.has_value()) << raw_items.error().to_string();
  ASSERT_EQ(raw_items->size(), 1u);
  EXPECT_EQ((*raw_items)[0].location, raw);
  EXPECT_EQ(get_text(raw), "raw");
}

TEST_P(ConformanceTest, CopyAndRename) {
  Path source = at("src"), target = at("dst");
  put_text(source, "payload");
  ASSERT_TRUE(store_->copy(source, target).has_value());
  EXPECT_EQ(get_text(target), "payload");

  // Source and target now differ, so a copy that overwrote the target despite the refusal would
  // read as "newer".
  put_text(source, "newer");
  if (traits_.enforces_create) {
    auto refused = store_->copy_if_not_exists(source, target);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), ErrorKind::AlreadyExists) << refused.error().to_string();
    EXPECT_EQ(get_text(target), "payload");
  }
  // The target is free, so this has to succeed even where the server does not enforce the
  // condition.
  auto fresh = store_->copy_if_not_exists(source, at("fresh"));
  ASSERT_TRUE(fresh.has_value()) << fresh.error().to_string();
  EXPECT_EQ(get_text(at("fresh")), "newer");

  ASSERT_TRUE(store_->rename(source, at("moved/here")).has_value());
  EXPECT_EQ(store_->head(source).error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(get_text(at("moved/here")), "newer");

  if (traits_.enforces_create) {
    auto blocked = store_->rename_if_not_exists(at("moved/here"), target);
    ASSERT_FALSE(blocked.has_value());
    EXPECT_EQ(blocked.error().kind(), ErrorKind::AlreadyExists);
    // A refused rename has to leave the source in place: where a rename is a copy and a delete,
    // the delete must not follow a failed copy.
    EXPECT_EQ(get_text(at("moved/here")), "newer");
  }
  ASSERT_TRUE(store_->rename_if_not_exists(at("moved/here"), at("final")).has_value());
  EXPECT_EQ(get_text(at("final")), "newer");
  EXPECT_EQ(store_->head(at("moved/here")).error().kind(), ErrorKind::NotFound);
}

TEST_P(ConformanceTest, BulkDeleteStreamsResults) {
  std::vector<Result<Path>> paths;
  for (int i = 0; i < 5; ++i) {
    put_text(at(fmt::format("bulk/{}", i)), "x");
    paths.push_back(at(fmt::format("bulk/{}", i)));
  }
  // Shares the text "bulk" with the folder but not the path part, so it has to outlive the
  // deletion.
  put_text(at("bulk-keep"), "k");
  auto listing = store_->list(at("bulk"));
  // The listing feeds the deletion directly, with locations_of turning its entries into paths.
  // Collecting drains the result stream, so the checks below come after the last deletion.
  auto deleted = store_->delete_stream(locations_of(std::move(listing)));
  auto removed = collect(*deleted);
  ASSERT_TRUE(removed.has_value()) << removed.error().to_string();
  // One result for each of the five objects, with bulk-keep not among them.
  EXPECT_EQ(removed->size(), 5u);
  EXPECT_TRUE(listed(at("bulk")).empty());
  EXPECT_EQ(get_text(at("bulk-keep")), "k");
}

}  // namespace
}  // namespace objstore
