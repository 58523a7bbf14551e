/*
 * Checks that a cache bounded by entry count reports its byte size as the sum of its records' deep
 * sizes, and that a typed lookup gives back the stored pointer or null. Blob supplies its size
 * through a member function and Other through a free function, so both ways are exercised.
 */
#include "quarn-core/cache.h"

#include <gtest/gtest.h>

namespace quarn_core {
namespace {

struct Blob {
  std::vector<uint8_t> bytes;
  uint64_t deep_size() const { return sizeof(Blob) + bytes.capacity(); }
};

struct Other {
  int value = 0;
};
// Differs from sizeof(Other), so a sum that contains 1000 shows that this overload was used.
uint64_t deep_size(const Other&) {
  return 1000;
}

TEST(SizedCache, SizesAreSummedOnDemand) {
  std::shared_ptr<SizedCache<std::string>> none;
  EXPECT_EQ(sized_cache_size_bytes(none), 0u);
  auto cache = new_sized_cache<std::string>(10);
  EXPECT_EQ(sized_cache_size_bytes(cache), 0u);

  auto blob = std::make_shared<const Blob>(Blob{std::vector<uint8_t>(100)});
  cache->insert("a", SizedRecord::make(blob));
  cache->insert("b", SizedRecord::make(std::make_shared<const Other>()));
  EXPECT_EQ(sized_cache_size_bytes(cache), blob->deep_size() + 1000);

  auto record = cache->get("a");
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->get<Blob>(), blob);
  // Asking for a type other than the stored one must give null, not a reinterpreted pointer.
  EXPECT_EQ(record->get<Other>(), nullptr);
  EXPECT_TRUE(record->debug().starts_with("SizedRecord { record: "));
}

TEST(SizedCache, BoundedByEntryCountWhateverTheirSizes) {
  auto cache = new_sized_cache<int>(2);
  for (int i = 0; i < 5; ++i) {
    // The payloads run from 0 to 4000 bytes, yet the limit counts entries only.
    cache->insert(
        i, SizedRecord::make(std::make_shared<const Blob>(Blob{std::vector<uint8_t>(i * 1000)})));
  }
  EXPECT_EQ(cache->entry_count(), 2u);
}

TEST(FileMetadataCache, KeysSeparateRecordTypesUnderOnePath) {
  FileMetadataCache metadata{new_sized_cache<MetadataCacheKey>(8), "data"};
  metadata.cache->insert({"data/f.bin", typeid(Blob)},
                         SizedRecord::make(std::make_shared<const Blob>()));
  metadata.cache->insert({"data/f.bin", typeid(Other)},
                         SizedRecord::make(std::make_shared<const Other>()));
  EXPECT_EQ(metadata.cache->entry_count(), 2u);
  // Relies on a default-made vector having no capacity, so the Blob counts for sizeof(Blob) alone.
  EXPECT_EQ(metadata.size_bytes(), sizeof(Blob) + 1000);
  EXPECT_EQ(metadata.debug(), "FileMetadataCache { base_path: Some(\"data\") }");
  EXPECT_EQ(FileMetadataCache{}.size_bytes(), 0u);
}

}  // namespace
}  // namespace quarn_core
