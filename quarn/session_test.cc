/*
 * Checks the session's caches and extension map through their public calls and the debug text. Two
 * small record types with fixed sizes stand for cached values, so totals can be predicted exactly.
 * The cases cover an empty session, shared values, keys made of path and type, and eviction at
 * capacity.
 */
#include "quarn/session.h"

#include <gtest/gtest.h>

#include <regex>

namespace quarn {
namespace {

// The cache takes a record's size from `deep_size`, so a constant makes the expected totals
// independent of `text`.
struct Note {
  std::string text;
  uint64_t deep_size() const { return 100; }
};
struct OtherNote {
  uint64_t deep_size() const { return 7; }
};

TEST(SessionTest, FreshSessionPrintsEmptyCaches) {
  SessionPtr session = new_session();
  // Byte sizes match as `\d+` because they include `sizeof` values, which differ between
  // platforms. `regex_match` must cover the entire text, so stray output fails too.
  std::regex shape(R"re(Session \{ index_cache: "IndexCache\(items=0, size_bytes=\d+\)", )re"
                   R"re(file_metadata_cache: "FileMetadataCache\(items=0, size_bytes=\d+\)", )re"
                   R"re(index_extensions: \[\] \})re");
  EXPECT_TRUE(std::regex_match(session->debug(), shape)) << session->debug();
}

TEST(SessionTest, DebugCountsEntriesSizesAndExtensions) {
  SessionPtr session = new_session(4, 4);
  auto shared = std::make_shared<const Note>();
  // One value under two keys is counted once in the size, twice in the items.
  session->index_cache().scalar_cache->insert("a", quarn_core::SizedRecord::make(shared));
  session->index_cache().metadata_cache->insert("b", quarn_core::SizedRecord::make(shared));
  // An entry in `type_cache` must change neither figure: the count below stays 2 and the size
  // stays `fixed + 100`.
  session->index_cache().type_cache->insert("c", quarn_core::SizedRecord::make(shared));
  cache_insert_by_path(session->file_metadata_cache(), objstore::Path::from("x"),
                       std::make_shared<const OtherNote>());
  session->register_index_extension({EngineIndexType::Vector, "ext"},
                                    std::make_shared<IndexExtension>());
  uint64_t fixed = sizeof(IndexCache) + sizeof(IndexCacheStats);
  EXPECT_EQ(session->index_cache().entry_count(), 2u);
  EXPECT_EQ(session->index_cache().size_bytes(), fixed + 100);
  std::string text = session->debug();
  EXPECT_NE(text.find(fmt::format("IndexCache(items=2, size_bytes={})", fixed + 100)),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(fmt::format("FileMetadataCache(items=1, size_bytes={})",
                                  sizeof(quarn_core::FileMetadataCache) + 7)),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"(index_extensions: [(Vector, "ext")])"), std::string::npos) << text;
  EXPECT_NE(session->index_extension(EngineIndexType::Vector, "ext"), nullptr);
  // The lookup is exact: a name differing only in case and the same name under another kind both
  // give null.
  EXPECT_EQ(session->index_extension(EngineIndexType::Vector, "Ext"), nullptr);
  EXPECT_EQ(session->index_extension(EngineIndexType::BTree, "ext"), nullptr);
}

TEST(SessionTest, FileMetadataCacheKeysByPathAndType) {
  quarn_core::FileMetadataCache none;
  // Without a cache the insert succeeds and nothing is kept.
  cache_insert_by_path(none, objstore::Path::from("p"), std::make_shared<const Note>());
  EXPECT_EQ(cache_get_by_path<Note>(none, objstore::Path::from("p")), nullptr);
  EXPECT_EQ(file_metadata_cache_entry_count(none), 0u);

  SessionPtr session = new_session();
  const auto& cache = session->file_metadata_cache();
  auto path = objstore::Path::from("p");
  cache_insert_by_path(cache, path, std::make_shared<const Note>(Note{"first"}));
  cache_insert_by_path(cache, path, std::make_shared<const OtherNote>());
  // Two types under one path are two entries; storing a second `Note` then replaces the first and
  // leaves the count at 2.
  EXPECT_EQ(file_metadata_cache_entry_count(cache), 2u);
  cache_insert_by_path(cache, path, std::make_shared<const Note>(Note{"second"}));
  EXPECT_EQ(file_metadata_cache_entry_count(cache), 2u);
  EXPECT_EQ(cache_get_by_path<Note>(cache, path)->text, "second");
  EXPECT_NE(cache_get_by_path<OtherNote>(cache, path), nullptr);

  // This view shares the same cache but has base path "t", so its relative path and the full path
  // used through the unscoped view reach one entry.
  quarn_core::FileMetadataCache scoped{cache.cache, "t"};
  cache_insert_by_path(scoped, objstore::Path::from("_transactions/5-x.txn"),
                       std::make_shared<const Note>(Note{"txn"}));
  EXPECT_EQ(cache_get_by_path<Note>(cache, objstore::Path::from("t/_transactions/5-x.txn"))->text,
            "txn");
}

TEST(SessionTest, CapacityCountsEntries) {
  SessionPtr session = new_session(2, 2);
  for (int i = 0; i < 5; ++i) {
    cache_insert_by_path(session->file_metadata_cache(), objstore::Path::from(std::to_string(i)),
                         std::make_shared<const Note>());
    session->index_cache().vector_cache->insert(
        std::to_string(i), quarn_core::SizedRecord::make(std::make_shared<const Note>()));
  }
  // Five inserts into caches of capacity 2 leave two entries each. Which two remain is not
  // checked, since that is up to the eviction policy.
  EXPECT_EQ(file_metadata_cache_entry_count(session->file_metadata_cache()), 2u);
  EXPECT_EQ(session->index_cache().entry_count(), 2u);
  EXPECT_EQ(IndexCache::partition_key("u", 3), "u-ivf-3");
}

}  // namespace
}  // namespace quarn
