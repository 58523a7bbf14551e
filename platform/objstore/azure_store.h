#pragma once

// The Azure Blob store: block blobs of one container over the Blob service REST protocol,
// authorised with the account's shared key or a shared access signature (or neither, for
// public containers). Thread-safe. Blob names are the object paths' text.
//
// Create-only puts and copy-if-not-exists send If-None-Match: *, updates If-Match. A
// multipart upload puts one block per part and commits the block list in index order;
// abort leaves the uncommitted blocks to the service's clean-up. Rename is copy and
// delete.

#include <memory>
#include <optional>
#include <string>

#include "platform/objstore/config.h"
#include "platform/objstore/object_store.h"

namespace objstore {

struct AzureOptions {
  std::string account;
  std::string container;
  // The account's blob endpoint; default https://{account}.blob.core.windows.net.
  // For the emulator: http://127.0.0.1:{port}/{account}.
  std::optional<std::string> endpoint;
  std::optional<std::string> account_key;  // base64, as the portal shows it
  std::optional<std::string> sas_token;    // query text, with or without the leading "?"
  std::optional<std::string> bearer_token;
  cloud::HttpOptions http;
  cloud::RetryConfig retry;
};

Result<std::shared_ptr<ObjectStore>> new_azure_store(AzureOptions options);

// From a URL ("az://container/…", "azure://container/…" or
// "abfs[s]://container@account.dfs.core.windows.net/…") and canonical Azure keys.
// azure_storage_use_emulator points at http://127.0.0.1:10000 with the development
// account unless an endpoint is given.
Result<std::shared_ptr<ObjectStore>> new_azure_store_from_config(std::string_view url,
                                                                 const StoreConfig& config,
                                                                 cloud::RetryConfig retry = {});

// The Shared Key string to sign of a request (exposed for tests).
std::string azure_string_to_sign(const cloud::HttpRequest& request, std::string_view account);

}  // namespace objstore
