#pragma once

// The stores the conformance suite runs over, each made fresh for one test. Cloud stores
// point at emulators or doubles started once per test process on 127.0.0.1.

#include <functional>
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

std::vector<std::string> conformance_store_names();
MadeStore make_conformance_store(const std::string& name);

}  // namespace objstore
