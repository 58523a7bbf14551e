#pragma once

// The Google Cloud Storage store: objects of one bucket over the JSON API, with multipart
// uploads over the XML API's multipart protocol. Requests carry a bearer token from a
// static token or a service-account key. Thread-safe. Object names are the object paths'
// text.
//
// Create-only puts and copy-if-not-exists use ifGenerationMatch=0. Updates are conditional
// on the object's generation, which puts return as the version; an update given only an
// entity tag is refused. Rename is copy and delete.

#include <memory>
#include <optional>
#include <string>

#include "platform/cloud/google_auth.h"
#include "platform/objstore/config.h"
#include "platform/objstore/object_store.h"

namespace objstore {

struct GcsOptions {
  std::string bucket;
  std::string base_url = "https://storage.googleapis.com";
  cloud::TokenProviderPtr token;  // none: unauthenticated requests (public buckets)
  cloud::HttpOptions http;
  cloud::RetryConfig retry;
};

Result<std::shared_ptr<ObjectStore>> new_gcs_store(GcsOptions options);

// From a URL ("gs://bucket/…") and canonical Google keys: google_storage_token (a static
// bearer token), google_service_account_key (the key's JSON), google_service_account or
// google_application_credentials (a path to the key file), google_base_url.
Result<std::shared_ptr<ObjectStore>> new_gcs_store_from_config(std::string_view url,
                                                               const StoreConfig& config,
                                                               cloud::RetryConfig retry = {});

}  // namespace objstore
