/*
 * Checks how table locations become stores, and how storage options, environment variables and
 * commit handlers are resolved around that. Most resolution cases go through one helper that uses
 * an empty registry, so only built-in schemes work there; cases that need a provider or expect an
 * error call store_from_uri directly. The S3 cases set an endpoint or a region, which keeps them
 * off the network. Several tests change process-wide state, namely environment variables, the
 * working folder and the commit handler factory, and put it back before they end.
 */
#include "quarn-io/object_store.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include "platform/objstore/local_store.h"
#include "platform/objstore/memory_store.h"
#include "quarn-core/compute_pool.h"
#include "quarn-io/commit_handler.h"
#include "quarn-io/storage_options.h"
#include "quarn-io/store_ops.h"
#include "quarn-io/traced.h"

namespace quarn_io {
namespace {

// A failure is recorded with its error text but does not stop the test. The caller then gets a
// null store, so it should assert on the store before it reads through it.
ResolvedStore resolve(std::string_view uri, ObjectStoreParams params = {}) {
  ObjectStoreRegistry registry;
  auto resolved = store_from_uri(registry, uri, params);
  EXPECT_TRUE(resolved.has_value()) << (resolved ? "" : resolved.error().to_string());
  return resolved ? std::move(*resolved) : ResolvedStore{};
}

// One requested block size, 8192, is used for all rows to show where it applies: file URLs take
// it, while plain paths and drive letters keep 4096.
TEST(StoreFromUri, TableOfSchemes) {
  ObjectStoreParams with_block;
  with_block.block_size = 8192;
  struct Case {
    std::string uri;
    std::string scheme;
    size_t block_size;
    size_t parallelism;
    bool lexical;
  };
  std::vector<Case> cases = {
      {"C:\\data\\t", "file", 4096, 8, false},
      {"C:/data/t", "file", 4096, 8, false},
      {"/tmp/quarn-io-table", "file", 4096, 8, false},
      {"file:///tmp/quarn-io-table", "file", 8192, 8, false},
      {"file-object-store:///tmp/quarn-io-table", "file-object-store", 8192, 8, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    auto resolved = resolve(c.uri, with_block);
    ASSERT_TRUE(resolved.store);
    EXPECT_EQ(resolved.store->scheme, c.scheme);
    EXPECT_EQ(resolved.store->block_size, c.block_size);
    EXPECT_EQ(resolved.store->io_parallelism, c.parallelism);
    EXPECT_EQ(resolved.store->download_retry_count, 3u);
    EXPECT_EQ(resolved.store->list_is_lexically_ordered, c.lexical);
    // Local stores are expected in the tracing wrapper whichever way the location was written.
    EXPECT_TRUE(is_traced(*resolved.store->inner));
  }
  // The object path has neither the leading slash of the file path nor the trailing slash of the
  // URL.
  EXPECT_EQ(resolve("file:///tmp/quarn-io-table/").path.as_str(), "tmp/quarn-io-table");
}

TEST(StoreFromUri, RelativePathsAndTilde) {
  // Made canonical because the resolver does the same with the working folder; otherwise a link in
  // it would make equal paths compare unequal.
  auto cwd = std::filesystem::canonical(std::filesystem::current_path());
  auto relative = resolve("relative/dir");
  EXPECT_EQ(relative.path, *Path::from_absolute_path(cwd / "relative/dir"));
  // "a" does not exist and need not: the ".." removes it from the text without asking the file
  // system.
  EXPECT_EQ(resolve("a/../b/./c").path, *Path::from_absolute_path(cwd / "b/c"));

  const char* home = std::getenv("HOME");
  ASSERT_NE(home, nullptr);
  EXPECT_EQ(resolve("~/x").path, *Path::from_absolute_path(std::filesystem::path(home) / "x"));
  // Only the caller's own home is expanded, so "~user" remains an ordinary folder name below the
  // working folder.
  EXPECT_EQ(resolve("~user/x").path, *Path::from_absolute_path(cwd / "~user/x"));

  // Calls the resolver directly because the helper would count the expected error as a failure.
  auto root = resolve_local_path("/..", "file");
  ASSERT_FALSE(root.has_value());
  EXPECT_EQ(root.error().kind(), quarn_core::QuarnErrorKind::IO);
  EXPECT_NE(root.error().to_string().find(".. consumed root"), std::string::npos);
}

// Two resolutions of one memory URL share nothing: an object written through the first is missing
// from the second. Code that wants to see its own writes has to keep the resolved store.
TEST(StoreFromUri, EveryMemoryResolutionIsANewStore) {
  auto a = resolve("memory:///t");
  auto b = resolve("memory:///t");
  ASSERT_TRUE(put(*a.store, a.path.child("x"), "bytes").has_value());
  EXPECT_TRUE(*exists(*a.store, a.path.child("x")));
  EXPECT_FALSE(*exists(*b.store, b.path.child("x")));
  EXPECT_EQ(a.store->io_parallelism, *quarn_core::compute_thread_count());
  EXPECT_TRUE(a.store->list_is_lexically_ordered);
}

TEST(StoreFromUri, S3DdbBecomesS3WithoutItsQuery) {
  ObjectStoreParams params;
  // The endpoint makes the bucket region lookup unnecessary, and nothing here sends a request
  // through the store, so no server has to listen on that port.
  params.storage_options = StorageOptionsMap{{"aws_endpoint", "http://127.0.0.1:1"},
                                             {"aws_access_key_id", "k"},
                                             {"aws_secret_access_key", "s"},
                                             {"download_retry_count", "5"},
                                             {"allow_http", "true"}};
  auto resolved = resolve("s3+ddb://bucket/table?ddbTableName=commits", params);
  ASSERT_TRUE(resolved.store);
  EXPECT_EQ(resolved.store->scheme, "s3");
  EXPECT_EQ(resolved.store->block_size, 65536u);
  EXPECT_EQ(resolved.store->io_parallelism, 64u);
  // The retry count arrives as text among the options and replaces the default of 3.
  EXPECT_EQ(resolved.store->download_retry_count, 5u);
  EXPECT_FALSE(resolved.store->use_constant_size_upload_parts);
  // The bucket is the host of the URL and so does not appear in the object path.
  EXPECT_EQ(resolved.path.as_str(), "table");

  // Only the endpoint differs from the case above, which shows that the upload-part flag follows
  // from it and not from the scheme.
  params.storage_options->at("aws_endpoint") = "https://acct.r2.cloudflarestorage.com";
  EXPECT_TRUE(resolve("s3://bucket/t", params).store->use_constant_size_upload_parts);
}

TEST(StoreFromUri, UnknownSchemesAndProviders) {
  ObjectStoreRegistry registry;
  // The error has to name both the scheme and the full URL, so that a mistyped location can be
  // recognised from the message.
  auto unknown = store_from_uri(registry, "weird://x/y");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_NE(unknown.error().to_string().find("Unsupported URI scheme: weird in url weird://x/y"),
            std::string::npos);

  registry.insert("weird", [](const base::Url&, const StorageOptions&) -> Result<ObjectStore> {
    ObjectStore store;
    store.inner = new_memory_store();
    store.scheme = "weird";
    store.block_size = 123;
    return store;
  });
  auto provided = store_from_uri(registry, "weird://x/y");
  ASSERT_TRUE(provided.has_value());
  // The provider's own block size survives; the cloud and file defaults are not laid over it.
  EXPECT_EQ(provided->store->block_size, 123u);
  EXPECT_EQ(provided->path.as_str(), "y");
}

TEST(StoreFromUri, SuppliedStoreAndWrapper) {
  ObjectStoreParams params;
  // The supplied URL has a scheme that no built-in branch knows, yet this works, because a
  // supplied store is taken before any dispatch on the scheme.
  params.store = SuppliedStore{objstore::new_local_store(), *base::Url::parse("custom://b/p/q")};
  int wrapped = 0;
  params.store_wrapper = [&](std::shared_ptr<objstore::ObjectStore> s) {
    ++wrapped;
    return s;
  };
  auto resolved = resolve("ignored", params);
  EXPECT_EQ(resolved.store->scheme, "custom");
  EXPECT_EQ(resolved.store->block_size, 65536u);
  EXPECT_FALSE(resolved.store->list_is_lexically_ordered);
  // The store was handed over untraced and stays so; tracing is left to whoever supplies it.
  EXPECT_FALSE(is_traced(*resolved.store->inner));
  EXPECT_EQ(resolved.path.as_str(), "p/q");
  // The wrapper also applies to supplied stores, and exactly once.
  EXPECT_EQ(wrapped, 1);
}

TEST(StoreFromUri, DatabaseFolderCases) {
  ObjectStoreRegistry registry;
  auto ftp = store_from_uri(registry, "ftp://host/db");
  ASSERT_FALSE(ftp.has_value());
  EXPECT_EQ(ftp.error().kind(), quarn_core::QuarnErrorKind::IO);
  EXPECT_NE(ftp.error().to_string().find("Unsupported URI scheme: ftp in url ftp://host/db"),
            std::string::npos)
      << ftp.error().to_string();

  ObjectStoreParams small;
  small.block_size = 1024;
  // The same folder gets a block size of 1024 as a URL and 4096 as a plain path, since plain paths
  // are resolved without looking at that parameter.
  EXPECT_EQ(resolve("file:///tmp/db", small).store->block_size, 1024u);
  EXPECT_EQ(resolve("/tmp/db", small).store->block_size, 4096u);

  // A region among the options: the store is built without asking the network for the
  // bucket's region (this machine reaches none; the lookup would fail the build).
  ObjectStoreParams regional;
  regional.storage_options = StorageOptionsMap{{"aws_region", "eu-central-1"}};
  auto s3 = resolve("s3://bucket/db", regional);
  ASSERT_TRUE(s3.store);
  EXPECT_EQ(s3.store->scheme, "s3");
  EXPECT_EQ(s3.path.as_str(), "db");
  EXPECT_EQ(s3.store->download_retry_count, 3u);

  // The wrapper comes last: it is handed the traced store and its result is kept as is.
  ObjectStoreParams wrapped;
  bool saw_traced = false;
  auto outer = objstore::new_memory_store();
  wrapped.store_wrapper = [&](std::shared_ptr<objstore::ObjectStore> inner) {
    saw_traced = is_traced(*inner);
    return outer;
  };
  // The host "x" plays no part in choosing a memory store.
  auto memory = resolve("memory://x/db", wrapped);
  EXPECT_TRUE(saw_traced);
  EXPECT_EQ(memory.store->inner, outer);

  // The supplied store's row: retries 3, parallelism 64, the caller's upload-part flag.
  ObjectStoreParams supplied;
  // Both flags are set against their defaults of false, so the checks below fail if either one is
  // not carried over.
  supplied.store = SuppliedStore{objstore::new_memory_store(), *base::Url::parse("x://b/p")};
  supplied.use_constant_size_upload_parts = true;
  supplied.list_is_lexically_ordered = true;
  auto given = resolve("ignored", supplied);
  EXPECT_EQ(given.store->download_retry_count, 3u);
  EXPECT_EQ(given.store->io_parallelism, 64u);
  EXPECT_TRUE(given.store->use_constant_size_upload_parts);
  EXPECT_TRUE(given.store->list_is_lexically_ordered);
}

// Keys match in any letter case. A value must be a whole number that fits: a minus sign, a leading
// space or an overflow falls back to the default of 3 without an error, while a leading plus sign
// is accepted, so "+9" reads as 9.
TEST(StorageOptions, TypedReaders) {
  struct Case {
    std::string key, value;
    size_t expected;
  };
  for (const Case& c : std::vector<Case>{{"Download_Retry_Count", "7", 7},
                                         {"download_retry_count", "-1", 3},
                                         {"download_retry_count", " 7", 3},
                                         {"download_retry_count", "+9", 9},
                                         {"download_retry_count", "99999999999999999999999", 3}}) {
    EXPECT_EQ(download_retry_count_option({{{c.key, c.value}}}), c.expected) << c.value;
  }
  // Without options the defaults are 10 retries and a timeout of 180.
  EXPECT_EQ(client_max_retries_option({}), 10u);
  EXPECT_EQ(client_retry_timeout_option({}), 180u);
  EXPECT_EQ(client_retry_timeout_option({{{"client_retry_timeout", "+30"}}}), 30u);
}

TEST(StorageOptions, EnvironmentMergesAndConversions) {
  ::setenv("AWS_ALLOW_HTTP", "true", 1);
  // Here the environment wins: from_map replaces the "false" that was passed in with the "true" of
  // the variable. The variable is read during the call, so it can be removed right after it.
  auto options = StorageOptions::from_map({{"allow_http", "false"}});
  ::unsetenv("AWS_ALLOW_HTTP");
  EXPECT_EQ(options.values.at("allow_http"), "true");

  ::setenv("AWS_REGION", "eu-north-1", 1);
  // The S3 merge works the other way round: a region already among the options is kept, and the
  // environment only fills in one that is absent.
  StorageOptions given{{{"aws_region", "us-east-2"}}};
  s3_options_from_env(given);
  StorageOptions empty;
  s3_options_from_env(empty);
  ::unsetenv("AWS_REGION");
  EXPECT_EQ(given.values.at("aws_region"), "us-east-2");
  EXPECT_EQ(empty.values.at("aws_region"), "eu-north-1");

  // The conversion lowers the case of the keys and leaves out those that are not S3 settings. The
  // retry count must therefore be read from the options and not from this result.
  auto config = storage_options_as_s3_config(
      {{{"download_retry_count", "1"}, {"AWS_ENDPOINT", "http://127.0.0.1:9"}}});
  EXPECT_FALSE(config.contains("download_retry_count"));
  EXPECT_EQ(config.at("aws_endpoint"), "http://127.0.0.1:9");
}

TEST(StorageOptions, IoThreadCount) {
  ::unsetenv("QUARN_IO_THREADS");
  // Without the variable the argument is the answer.
  EXPECT_EQ(*io_thread_count(8), 8u);
  ::setenv("QUARN_IO_THREADS", "16", 1);
  EXPECT_EQ(*io_thread_count(8), 16u);
  // The variable is still 16 here, and the expected value is 16 times 32 MiB, so the buffer
  // follows the variable and not the argument 8.
  EXPECT_EQ(*default_io_buffer_size(8), 536870912u);
  // A variable that is set but unusable is an error instead of a silent return to the default;
  // that covers zero and the empty text too.
  for (const char* bad : {"0", "x", "-1", ""}) {
    ::setenv("QUARN_IO_THREADS", bad, 1);
    auto count = io_thread_count(8);
    ASSERT_FALSE(count.has_value()) << bad;
    EXPECT_EQ(count.error().kind(), quarn_core::QuarnErrorKind::InvalidInput);
  }
  ::unsetenv("QUARN_IO_THREADS");
}

TEST(UriToUrl, LocalPathsAndTrailingSlashes) {
  namespace fs = std::filesystem;
  // The process id keeps test processes running at the same time out of each other's folder. The
  // temporary folder is made canonical because the expected URLs are compared as text with
  // link-free results.
  fs::path root =
      fs::canonical(fs::temp_directory_path()) / ("quarn-uri-" + std::to_string(::getpid()));
  fs::create_directories(root / "rel" / "dir");
  fs::create_directory_symlink(root / "rel", root / "link");
  auto url = uri_to_url((root / "rel" / "dir").string() + "/");
  ASSERT_TRUE(url.has_value()) << url.error().to_string();
  EXPECT_EQ(url->to_string(), "file://" + (root / "rel" / "dir").string());
  // Relative paths start at the working folder; links are followed.
  fs::path before = fs::current_path();
  // The working folder belongs to the whole process, so it is restored before the assertions,
  // which could leave the test early.
  fs::current_path(root);
  auto relative = uri_to_url("link/dir");
  auto missing = uri_to_url("rel/none");
  fs::current_path(before);
  ASSERT_TRUE(relative.has_value()) << relative.error().to_string();
  EXPECT_EQ(relative->to_string(), "file://" + (root / "rel" / "dir").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), quarn_core::QuarnErrorKind::DatasetNotFound);
  // The error carries the text as the caller wrote it, not the absolute path tried.
  EXPECT_EQ(missing.error().text(), "rel/none");
  fs::remove_all(root);

  // All trailing slashes go, not just one, and no file system is involved for a cloud URL.
  EXPECT_EQ(uri_to_url("s3://bucket/t//")->path(), "/t");
  EXPECT_EQ(uri_to_url("s3://b/p/")->path(), "/p");
  // A file URL may name a table that is yet to be made.
  EXPECT_EQ(uri_to_url("file://localhost/tmp/x/")->to_string(), "file:///tmp/x");
}

TEST(CommitHandler, Resolution) {
  struct Handler : CommitHandler {};
  auto given = std::make_shared<Handler>();
  // An explicit handler is returned as the same object for an ordinary scheme.
  EXPECT_EQ(*resolve_commit_handler("memory:///t", given, nullptr), given);
  auto ddb = resolve_commit_handler("s3+ddb://b/t", given, nullptr);
  // The "s3+ddb" scheme already fixes how commits are made, so combining it with a handler is
  // refused instead of one of them being ignored.
  EXPECT_EQ(ddb.error().to_string().find("`s3+ddb://` scheme and custom commit handler are "
                                         "mutually exclusive") != std::string::npos,
            true);
  ObjectStoreParams params;
  params.store = SuppliedStore{objstore::new_memory_store(), *base::Url::parse("memory:///")};
  // With a supplied store and no handler, resolution fails rather than picking one from the
  // scheme.
  EXPECT_FALSE(resolve_commit_handler("memory:///t", nullptr, &params).has_value());

  // The factory holds a reference to the local variable given, so it must be unregistered before
  // this test returns; the last statement does that.
  register_commit_handler_factory(
      [&](std::string_view, const ObjectStoreParams*) -> Result<CommitHandlerPtr> {
        return given;
      });
  EXPECT_EQ(*resolve_commit_handler("memory:///t", nullptr, nullptr), given);
  register_commit_handler_factory(nullptr);
}

}  // namespace
}  // namespace quarn_io
