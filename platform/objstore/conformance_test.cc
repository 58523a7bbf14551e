// The conformance suite over each store of this library: local files, memory, and (where
// their emulators or doubles run) S3, Azure Blob and Google Cloud Storage.

#include "platform/objstore/conformance_stores_test.h"
#include "platform/objstore/conformance_suite_testing.h"

namespace objstore {
namespace {

std::vector<ConformanceStore> own_stores() {
  std::vector<ConformanceStore> stores;
  for (const std::string& name : conformance_store_names()) {
    stores.push_back({name, [name] { return make_conformance_store(name); }});
  }
  return stores;
}

INSTANTIATE_TEST_SUITE_P(Stores, ConformanceTest, ::testing::ValuesIn(own_stores()),
                         conformance_store_name);

}  // namespace
}  // namespace objstore
