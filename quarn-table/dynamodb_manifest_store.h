#pragma once

// The external manifest store kept in a DynamoDB table with the partition key `base_uri`
// (S) and the sort key `version` (N); items also carry `path` (S), `size` (N) and
// `committer` (S). One table serves any number of engine tables. The table is never
// created here: it must exist, and its key schema is checked once per process.
//
// Every read is consistent, so a claim just made is seen. Claims rest on the service's
// conditional put. Thread-safe (the client is).

#include <memory>
#include <string>

#include "platform/cloud/dynamodb.h"
#include "quarn-table/external_manifest.h"

namespace quarn_table {

// A DynamoDB client failure as a cause. Displays as
// "WrappedSdkError: request_id: <id or unknown>, service_error: <the service's answer>",
// or "…, no service error" when the failure carries no answer of the service.
class WrappedSdkError final : public quarn_core::ErrorCause {
 public:
  explicit WrappedSdkError(cloud::Error error) : error_(std::move(error)) {}
  std::string display() const override;
  std::string debug() const override;
  const cloud::Error& get() const { return error_; }

 private:
  cloud::Error error_;
};

class DynamoDBExternalManifestStore final : public ExternalManifestStore {
 public:
  DynamoDBExternalManifestStore(std::shared_ptr<cloud::DynamoDbClient> client,
                                std::string table_name)
      : client_(std::move(client)), table_name_(std::move(table_name)) {}

  std::string to_string() const override;
  Result<std::string> get_manifest_path(const std::string& base_uri, uint64_t version) override;
  Result<ManifestLocation> get_manifest_location(const std::string& base_uri,
                                                 uint64_t version) override;
  Result<std::optional<ManifestLocation>> get_latest_location(const std::string& base_uri) override;
  Result<void> put_if_not_exists(const std::string& base_uri, uint64_t version,
                                 const std::string& path, uint64_t size) override;
  Result<void> put_if_exists(const std::string& base_uri, uint64_t version, const std::string& path,
                             uint64_t size) override;
  // Every entry of the base URI, over all result pages.
  Result<void> delete_all(const std::string& base_uri) override;
  // Only a failed condition refuses a claim.
  bool claim_refused(const quarn_core::QuarnError& error) const override;

  static constexpr const char* kCommitterName = "quarndb";

 private:
  Result<cloud::Item> get_item(const std::string& base_uri, uint64_t version);
  Result<void> put(const std::string& base_uri, uint64_t version, const std::string& path,
                   uint64_t size, const char* condition);

  std::shared_ptr<cloud::DynamoDbClient> client_;
  std::string table_name_;
  std::string committer_name_ = kCommitterName;
};

// The store for `table_name`, with a client set up from the object store parameters:
// the endpoint from the storage option "dynamodb_endpoint", else the environment
// variable "DYNAMODB_ENDPOINT"; credentials and region as the S3 store takes them.
// The table's key schema is checked unless this process already checked that table.
Result<std::shared_ptr<DynamoDBExternalManifestStore>> dynamodb_manifest_store(
    const std::string& table_name, const quarn_io::ObjectStoreParams* params);

// The key-schema check alone (the once-per-process set included).
Result<void> check_dynamodb_table(cloud::DynamoDbClient& client, const std::string& table_name);

}  // namespace quarn_table
