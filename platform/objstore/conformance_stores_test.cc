/*
 * Builds the stores under test by name: a temporary folder, memory, two emulators and two doubles.
 * The servers live in function-local statics shared by the whole process, while the store object
 * is made anew on each call, so what one test writes to a cloud store is still there for the next.
 * Each cloud branch also hands out at_endpoint, which builds the direct store here and lets the
 * suite build another behind a proxy. Traits are changed only where a server needs it.
 */
#include "platform/objstore/conformance_stores_test.h"

#include <fmt/format.h>

#include <filesystem>
#include <mutex>
#include <random>

#include "platform/cloud/emulator_testing.h"
#include "platform/objstore/azure_store.h"
#include "platform/objstore/azure_testing.h"
#include "platform/objstore/gcs_double_test.h"
#include "platform/objstore/gcs_store.h"
#include "platform/objstore/internal/http_store.h"
#include "platform/objstore/local_store.h"
#include "platform/objstore/memory_store.h"
#include "platform/objstore/s3_double_test.h"
#include "platform/objstore/s3_store.h"

namespace objstore {

namespace {

using cloud::testing::Emulator;

// The random number keeps test processes that run side by side in separate folders, so one's
// cleanup does not remove another's files.
std::filesystem::path fresh_folder() {
  std::random_device random;
  auto folder =
      std::filesystem::temp_directory_path() / ("objstore-conformance-" + std::to_string(random()));
  std::filesystem::create_directories(folder);
  return folder;
}

// One emulator per kind and process, started on first use and stopped at exit.
struct Started {
  // Null when the start failed; `failure` then says why and becomes the skip reason.
  std::unique_ptr<Emulator> emulator;
  std::string failure;
};

Started& s3rver() {
  // The lambda runs once, on the first call. A failed start is remembered too, so later tests skip
  // with the same text instead of starting the emulator again.
  static Started started = [] {
    auto made = Emulator::s3rver({"conformance"});
    return made ? Started{std::move(*made), ""} : Started{nullptr, made.error().to_string()};
  }();
  return started;
}

Started& azurite() {
  static Started started = [] {
    auto made = Emulator::azurite();
    if (!made) return Started{nullptr, made.error().to_string()};
    // The container has to exist before a store is used on it. If making it fails, the emulator is
    // dropped with `made` and callers see the same null as after a failed start.
    auto container = testing::create_azure_container(**made, "conformance");
    if (!container) return Started{nullptr, container.error()};
    return Started{std::move(*made), ""};
  }();
  return started;
}

// Two retries are enough to get over one lost answer, and the short waits let a test that loses
// every answer end quickly.
cloud::RetryConfig quick_retries() {
  cloud::RetryConfig retry;
  retry.initial_backoff = std::chrono::milliseconds(10);
  retry.max_backoff = std::chrono::milliseconds(50);
  retry.max_retries = 2;
  return retry;
}

}  // namespace

// A name added here needs a branch in make_conformance_store, which otherwise returns neither a
// store nor a skip reason.
std::vector<std::string> conformance_store_names() {
  return {"local", "memory", "s3", "s3verifying", "azure", "gcs"};
}

MadeStore make_conformance_store(const std::string& name) {
  MadeStore made;
  if (name == "local") {
    auto folder = fresh_folder();
    made.store = *new_local_store_with_prefix(folder);
    // Holds its own copy of the path, because it is called after this function has returned.
    made.cleanup = [folder] { std::filesystem::remove_all(folder); };
  } else if (name == "memory") {
    made.store = new_memory_store();
  } else if (name == "s3") {
    Started& s3 = s3rver();
    // Returns without a store, so a caller has to look at skip_reason before using `store`.
    if (!s3.emulator) {
      made.skip_reason = s3.failure;
      return made;
    }
    // Captures nothing, so it can be called later with a proxy's address in place of the
    // emulator's. Null means that the store could not be built.
    made.at_endpoint = [](const std::string& endpoint) -> ObjectStorePtr {
      StoreConfig config{{"aws_endpoint", endpoint},
                         {"aws_access_key_id", "S3RVER"},
                         {"aws_secret_access_key", "S3RVER"},
                         {"allow_http", "true"}};
      auto store = new_s3_store_from_config("s3://conformance", config, nullptr, quick_retries());
      return store ? *store : nullptr;
    };
    made.port = s3.emulator->port();
    made.traits.pages_long_listings = true;
    made.store = made.at_endpoint(s3.emulator->endpoint());
    // The emulator accepts If-None-Match and If-Match but does not enforce them; the S3
    // double tests them instead.
    made.traits.delete_reports_not_found = false;
    made.traits.supports_update = false;
    made.traits.enforces_create = false;
    // S3's floor of 5 MiB for each part but the last; the multipart tests size their parts by it.
    made.traits.min_part_size = 5 * 1024 * 1024;
    // Nor does it know suffix ranges or aborting an upload; real S3 does both.
    made.traits.suffix_ranges = false;
    made.traits.aborts_uploads = false;
  } else if (name == "s3verifying") {
    // Checks every signature and payload hash, and enforces conditional requests.
    static testing::VerifyingS3Double s3("CONFORMANCEKEY", "conformance-secret", "eu-west-1");
    // Region and key pair repeat the double's constructor arguments; signatures made with others
    // would not match.
    made.at_endpoint = [](const std::string& endpoint) -> ObjectStorePtr {
      StoreConfig config{{"aws_endpoint", endpoint},
                         {"aws_region", "eu-west-1"},
                         {"aws_access_key_id", "CONFORMANCEKEY"},
                         {"aws_secret_access_key", "conformance-secret"},
                         {"allow_http", "true"}};
      auto store = new_s3_store_from_config("s3://conformance", config, nullptr, quick_retries());
      return store ? *store : nullptr;
    };
    made.port = s3.port();
    made.traits.pages_long_listings = true;
    made.store = made.at_endpoint(s3.endpoint());
    // S3 answers the delete of a missing key with success, so there is no NotFound to expect.
    made.traits.delete_reports_not_found = false;
  } else if (name == "azure") {
    Started& azure = azurite();
    if (!azure.emulator) {
      made.skip_reason = azure.failure;
      return made;
    }
    made.at_endpoint = [](const std::string& endpoint) -> ObjectStorePtr {
      // The emulator takes the account as the first part of the path, so it is appended to
      // whichever endpoint is given, a proxy's included. The key comes with the emulator setting.
      StoreConfig config{
          {"azure_storage_use_emulator", "true"},
          {"azure_storage_endpoint", endpoint + "/" + cloud::testing::kAzuriteAccount}};
      auto store = new_azure_store_from_config("az://conformance", config, quick_retries());
      return store ? *store : nullptr;
    };
    made.port = azure.emulator->port();
    // pages_long_listings is not set here, as the Blob service lists up to 5000 names in a page.
    made.store = made.at_endpoint(azure.emulator->endpoint());
  } else if (name == "gcs") {
    // No emulator exists: the double of the service's public API stands in.
    static testing::GcsDouble gcs("conformance-token");
    made.at_endpoint = [](const std::string& endpoint) -> ObjectStorePtr {
      auto store = new_gcs_store_from_config("gs://conformance",
                                             {{"google_base_url", endpoint},
                                              {"google_storage_token", "conformance-token"},
                                              {"allow_http", "true"}},
                                             quick_retries());
      return store ? *store : nullptr;
    };
    made.port = gcs.port();
    made.traits.pages_long_listings = true;
    made.store = made.at_endpoint(gcs.endpoint());
  }
  return made;
}

}  // namespace objstore
