/*
 * Builds a DynamoDB client from object store parameters and checks that a table has the key schema
 * expected of it: partition key base_uri and sort key version. The two public functions are
 * separate, so the caller creates the client first and then passes it to the check. A table that
 * passes is remembered by name for the life of the process, behind a reader-writer lock, and later
 * checks return without a request.
 */
#include "quarn-table/dynamodb_store.h"

#include <cstdlib>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "platform/base/immortal.h"
#include "quarn-io/aws_credentials.h"
#include "quarn-io/storage_options.h"

namespace quarn_table {

using quarn_core::QuarnError;

namespace {

struct VerifiedTables {
  std::shared_mutex mu;
  std::set<std::string, std::less<>> names;  // guarded by mu
};

// Immortal storage is never destroyed, so the set stays usable by threads that are still running
// during process exit.
VerifiedTables& verified_tables() {
  static base::Immortal<VerifiedTables> tables;
  return *tables;
}

QuarnError table_error(std::string text) {
  return QuarnError::io(quarn_core::make_boxed_error(quarn_core::MessageError(std::move(text))));
}

// Works on a description already fetched and touches neither the network nor the set. Names and
// key types must match exactly, including case.
Result<void> check_key_schema(const cloud::TableDescription& description,
                              const std::string& table) {
  if (!description.key_schema) {
    return std::unexpected(
        table_error(fmt::format("dynamodb table: {} does not have a key schema", table)));
  }
  const auto& keys = *description.key_schema;
  // Guards the loop below, whose index keys.size() - 1 - taken would wrap around for fewer than
  // two elements.
  if (keys.size() < 2) {
    return std::unexpected(
        table_error(fmt::format("dynamodb table: {} must have HASH and RANGE keys", table)));
  }
  // The service allows two key elements; only the last two would be looked at, last first.
  bool hash = false;
  bool range = false;
  // With [HASH base_uri, RANGE version] the first step sees the RANGE element and the second the
  // HASH element. An element matching neither role ends the check with its name in the message.
  for (size_t taken = 0; taken < 2; ++taken) {
    const cloud::KeySchemaElement& key = keys[keys.size() - 1 - taken];
    if (key.key_type == "HASH" && key.attribute_name == "base_uri") {
      hash = true;
    } else if (key.key_type == "RANGE" && key.attribute_name == "version") {
      range = true;
    } else {
      return std::unexpected(table_error(fmt::format(
          "dynamodb table: {} unknown key type encountered name:{}", table, key.attribute_name)));
    }
  }
  // Still needed after the loop: two elements of the same role pass each step but leave the other
  // flag false.
  if (!hash || !range) {
    return std::unexpected(table_error(
        fmt::format("dynamodb table: {} must have HASH and RANGE keys, named `base_uri` and "
                    "`version` respectively",
                    table)));
  }
  return {};
}

}  // namespace

// Region and credentials are resolved the way the S3 store resolves them, from the same options. A
// failure to create the client becomes an IO error with the client's error as its cause.
Result<std::shared_ptr<cloud::DynamoDbClient>> dynamodb_client_from_params(
    const quarn_io::ObjectStoreParams& params) {
  quarn_io::StorageOptions options = quarn_io::StorageOptions::from_map(
      params.storage_options.value_or(quarn_io::StorageOptionsMap{}));
  objstore::StoreConfig config = quarn_io::storage_options_as_s3_config(options);
  std::optional<std::string> region;
  if (auto it = config.find("aws_region"); it != config.end()) region = it->second;
  quarn_io::AwsCredentialChoice credential = quarn_io::build_aws_credential(
      params.credentials_refresh_offset, params.aws_credentials, &config, region);
  cloud::DynamoDbOptions client;
  client.region = credential.region;
  client.credentials = credential.provider;
  client.endpoint = quarn_io::storage_option_lookup(options, "dynamodb_endpoint");
  // Consulted just when the storage option is absent; an empty variable leaves the endpoint unset.
  if (!client.endpoint) {
    if (const char* env = std::getenv("DYNAMODB_ENDPOINT"); env && *env) client.endpoint = env;
  }
  // An endpoint named with plain http is the caller's choice (a local emulator).
  client.http.allow_http = client.endpoint && client.endpoint->starts_with("http://");
  auto made = cloud::DynamoDbClient::create(std::move(client));
  if (!made) {
    return std::unexpected(QuarnError::io(quarn_core::make_boxed_error(std::move(made.error()))));
  }
  return *made;
}

// Concurrent first calls for one table may each describe it, which costs a request but is
// harmless, as inserting a name twice has no effect. Errors are not stored, so a later call asks
// the service again.
Result<void> check_dynamodb_table(cloud::DynamoDbClient& client, const std::string& table) {
  VerifiedTables& verified = verified_tables();
  {
    std::shared_lock lock(verified.mu);
    if (verified.names.contains(table)) return {};
  }
  auto described = client.describe_table(table);
  // Has to precede the general failure test. It turns this error into an empty description, so
  // that both ways of reporting an absent table end in the same "does not exist" message.
  if (!described && described.error().code == "ResourceNotFoundException") {
    // How the service answers for a table that is not there.
    described = std::optional<cloud::TableDescription>();
  }
  if (!described) {
    return std::unexpected(
        QuarnError::io(quarn_core::make_boxed_error(std::move(described.error()))));
  }
  if (!*described) {
    return std::unexpected(table_error(fmt::format("dynamodb table: {} does not exist", table)));
  }
  QUARN_TRY(check_key_schema(**described, table));
  // The exclusive lock covers just the insert; holding it during the request would stall checks of
  // other tables.
  std::unique_lock lock(verified.mu);
  verified.names.insert(table);
  return {};
}

}  // namespace quarn_table
