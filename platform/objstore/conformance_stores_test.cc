#include "platform/objstore/conformance_stores_test.h"

#include <filesystem>
#include <random>

#include "platform/objstore/local_store.h"
#include "platform/objstore/memory_store.h"

namespace objstore {

namespace {

std::filesystem::path fresh_folder() {
  std::random_device random;
  auto folder = std::filesystem::temp_directory_path() /
                ("objstore-conformance-" + std::to_string(random()));
  std::filesystem::create_directories(folder);
  return folder;
}

}  // namespace

std::vector<std::string> conformance_store_names() { return {"local", "memory"}; }

MadeStore make_conformance_store(const std::string& name) {
  MadeStore made;
  if (name == "local") {
    made.store = *new_local_store_with_prefix(fresh_folder());
    made.traits.supports_update = false;
  } else if (name == "memory") {
    made.store = new_memory_store();
  }
  return made;
}

}  // namespace objstore
