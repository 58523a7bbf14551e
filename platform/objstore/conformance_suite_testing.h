#pragma once

// The behaviour every object store must show, as one parameterised suite that the tests
// of any library can run over their own stores: instantiate `ConformanceTest` with a list
// of `ConformanceStore` and `conformance_store_name` as the name generator.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "platform/objstore/object_store.h"

namespace objstore {

struct StoreTraits {
  bool delete_reports_not_found = true;
  bool supports_update = true;
  bool enforces_create = true;
  bool suffix_ranges = true;   // "the last n bytes"
  bool aborts_uploads = true;  // create-only puts and copies refuse an existing object
  size_t min_part_size = 64 * 1024;
  // Listings of 1,500 keys come in more than one page (1000 keys a page on S3); where
  // not (local files, memory, Azure's 5000), the long listing test is skipped as slow.
  bool pages_long_listings = false;
};

struct MadeStore {
  ObjectStorePtr store;  // null when the store cannot run here
  StoreTraits traits;
  std::string skip_reason;
  std::function<void()> cleanup;  // run after the test, when set
  // For stores reached over the wire: the port of the emulator or double, and another
  // store of the same kind and bucket that talks to `endpoint` instead (a proxy in front
  // of that port).
  int port = 0;
  std::function<ObjectStorePtr(const std::string& endpoint)> at_endpoint;
};

// One store of the suite: its test name and how a fresh one is made for each test.
struct ConformanceStore {
  std::string name;
  std::function<MadeStore()> make;
};

std::string conformance_store_name(const ::testing::TestParamInfo<ConformanceStore>& info);
inline void PrintTo(const ConformanceStore& store, std::ostream* out) { *out << store.name; }

class ConformanceTest : public ::testing::TestWithParam<ConformanceStore> {
 protected:
  void SetUp() override {
    auto made = GetParam().make();
    if (!made.store) GTEST_SKIP() << made.skip_reason;
    store_ = made.store;
    traits_ = made.traits;
    cleanup_ = made.cleanup;
    made_ = made;
    std::random_device random;
    base_ = Path::from(fmt::format("conformance-{:08x}", random()));
  }

  void TearDown() override {
    store_.reset();
    made_ = {};
    if (cleanup_) cleanup_();
  }

  Path at(std::string_view rest) const {
    Path relative = Path::from(rest);
    Path out = base_;
    for (auto part : relative.parts()) out = out.child(std::string(part));
    return out;
  }

  void put_text(const Path& path, std::string text) {
    auto put = store_->put(path, Bytes(std::move(text)));
    ASSERT_TRUE(put.has_value()) << put.error().to_string();
  }
  std::string get_text(const Path& path) {
    auto got = store_->get(path);
    EXPECT_TRUE(got.has_value()) << (got ? "" : got.error().to_string());
    return got ? got->bytes.to_string() : "";
  }
  std::vector<std::string> listed(const Path& prefix) {
    auto stream = store_->list(prefix);
    auto items = collect(*stream);
    EXPECT_TRUE(items.has_value()) << (items ? "" : items.error().to_string());
    std::vector<std::string> out;
    if (items) {
      for (const auto& meta : *items) out.push_back(meta.location.strip_prefix(base_)->as_str());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  MadeStore made_;
  ObjectStorePtr store_;
  StoreTraits traits_;
  std::function<void()> cleanup_;
  Path base_;
};

}  // namespace objstore
