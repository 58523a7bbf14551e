/*
 * Keeps manifest locations in a DynamoDB table, one item per base URI and version, and builds the
 * client that reaches it. The factory at the end turns storage parameters into a client, checks
 * the table's key schema, and then hands out a store. Inside the store both kinds of write go
 * through put and differ in their condition alone, while lookups by version go through get_item.
 * Client failures are wrapped as WrappedSdkError, and claim_refused later looks for that cause to
 * tell a lost claim from another failure. Tables that passed the check are remembered in a
 * process-wide set under a lock.
 */
#include "quarn-table/dynamodb_manifest_store.h"

#include <charconv>
#include <cstdlib>
#include <set>
#include <shared_mutex>

#include "quarn-io/aws_credentials.h"
#include "quarn-io/storage_options.h"

namespace quarn_table {

using quarn_core::QuarnError;

namespace {

// DynamoDB evaluates the condition against the item with the same full key. If version 5 of a base
// URI is already there, a second claim of version 5 fails, while version 6 is unaffected.
constexpr const char* kClaimCondition =
    "attribute_not_exists(base_uri) AND attribute_not_exists(version)";
// The reverse of a claim: the write succeeds just when the entry is already there, so repointing
// cannot create a version that nobody claimed.
constexpr const char* kRepointCondition =
    "attribute_exists(base_uri) AND attribute_exists(version)";

// For problems found on this side, such as a malformed item. The cause is a plain message, so
// claim_refused answers false for these errors.
QuarnError io_text(std::string text) {
  return QuarnError::io(quarn_core::make_boxed_error(quarn_core::MessageError(std::move(text))));
}

// Failures from the client have to pass through here: the typed cause keeps the service's error
// code, which claim_refused needs.
QuarnError wrapped(cloud::Error error) {
  return QuarnError::io(std::make_unique<WrappedSdkError>(std::move(error)));
}

// Accepts a whole decimal number or nothing. "12" gives 12, while "12a", "1.5", "-1", an empty
// text and 18446744073709551616 (one past the maximum) give nullopt. Comparing end with the end of
// the text is what rejects trailing characters.
std::optional<uint64_t> parse_u64(std::string_view text) {
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// The size is optional information. A missing, wrongly typed or unparsable value gives nullopt and
// does not fail the lookup, unlike a bad path or version.
std::optional<uint64_t> size_of(const cloud::Item& item) {
  auto it = item.find("size");
  if (it == item.end() || it->second.type != cloud::AttributeValue::Type::N) return std::nullopt;
  return parse_u64(it->second.value);
}

// Takes the version as decimal text, the way DynamoDB carries numbers, so delete_all can pass back
// the stored text without parsing it.
cloud::Item key_of(const std::string& base_uri, std::string version) {
  return {{"base_uri", cloud::AttributeValue::s(base_uri)},
          {"version", cloud::AttributeValue::n(std::move(version))}};
}

// The naming scheme is not stored in the item; it is derived from the file name in the path. A
// path that does not parse, or a file name of no known scheme, makes the whole lookup fail.
Result<ManifestLocation> location_of(uint64_t version, const std::string& path_text,
                                     std::optional<uint64_t> size) {
  auto path = quarn_io::Path::parse(path_text);
  if (!path) return std::unexpected(QuarnError(std::move(path.error())));
  QUARN_ASSIGN_OR_RETURN(ManifestNamingScheme scheme, parse_manifest_file_name(*path));
  return ManifestLocation{version, std::move(*path), size, scheme};
}

// Table names whose key schema passed the check in this process; it only grows.
struct VerifiedTables {
  std::shared_mutex mu;
  std::set<std::string, std::less<>> names;  // guarded by mu
};
// The local static is initialized once even when several threads arrive together. It is never
// destroyed, so threads still running at exit can use it.
VerifiedTables& verified_dynamodb_tables() {
  static VerifiedTables* tables = new VerifiedTables();  // lives until exit, used by any thread
  return *tables;
}

// Hands the object store's AWS credentials to the DynamoDB client, each valid for ten
// minutes from when it was fetched, so the client asks again at least that often.
class StoreCredentialsProvider final : public cloud::CredentialProvider {
 public:
  explicit StoreCredentialsProvider(cloud::CredentialProviderPtr inner)
      : inner_(std::move(inner)) {}
  // A failure of the inner provider is rephrased as a credentials error that keeps its text, so it
  // reaches callers like other client errors.
  cloud::Result<cloud::AwsCredential> credential() override {
    auto got = inner_->credential();
    if (!got) {
      return std::unexpected(cloud::Error::credentials(
          "the object store's credentials provider failed: " + got.error().to_string()));
    }
    // Sets the expiry relative to now on each call: a credential fetched at 12:00 is marked to
    // expire at 12:10.
    got->expiry = std::chrono::system_clock::now() + std::chrono::seconds(600);
    return got;
  }
  std::string to_string() const override {
    return "StoreCredentialsProvider { inner: " + inner_->to_string() + " }";
  }

 private:
  cloud::CredentialProviderPtr inner_;
};

}  // namespace

// Just an error of kind Status carries an answer from the service. With code C, message M and no
// request id the text is "WrappedSdkError: request_id: unknown, service_error: C: M"; without a
// code the message stands alone.
std::string WrappedSdkError::display() const {
  std::string out = "WrappedSdkError: request_id: ";
  out += error_.request_id.empty() ? "unknown" : error_.request_id;
  if (error_.kind == cloud::ErrorKind::Status) {
    out += ", service_error: ";
    out += error_.code.empty() ? error_.message : error_.code + ": " + error_.message;
  } else {
    out += ", no service error";
  }
  return out;
}

std::string WrappedSdkError::debug() const {
  return "WrappedSdkError(" + error_.to_string() + ")";
}

std::string DynamoDBExternalManifestStore::to_string() const {
  return "DynamoDBExternalManifestStore { table_name: \"" + table_name_ + "\", committer_name: \"" +
         committer_name_ + "\" }";
}

// Shared by both lookups by version. A missing item becomes a not_found error, distinct from the
// IO errors used for failed requests and malformed items. On success "path" is present and a
// string, which the callers rely on.
Result<cloud::Item> DynamoDBExternalManifestStore::get_item(const std::string& base_uri,
                                                            uint64_t version) {
  cloud::GetItemRequest request;
  request.table_name = table_name_;
  request.key = key_of(base_uri, std::to_string(version));
  request.consistent_read = true;
  auto got = client_->get_item(request);
  if (!got) return std::unexpected(wrapped(std::move(got.error())));
  if (!*got) {
    return std::unexpected(QuarnError::not_found("dynamodb not found: base_uri: " + base_uri +
                                                 "; version: " + std::to_string(version)));
  }
  auto path = (*got)->find("path");
  if (path == (*got)->end()) return std::unexpected(io_text("key path is not present"));
  if (path->second.type != cloud::AttributeValue::Type::S)
    return std::unexpected(io_text("key path is not a string"));
  return std::move(**got);
}

Result<std::string> DynamoDBExternalManifestStore::get_manifest_path(const std::string& base_uri,
                                                                     uint64_t version) {
  QUARN_ASSIGN_OR_RETURN(cloud::Item item, get_item(base_uri, version));
  // operator[] would insert an empty value for a missing key, but get_item has already made sure
  // that "path" exists.
  return item["path"].value;
}

Result<ManifestLocation> DynamoDBExternalManifestStore::get_manifest_location(
    const std::string& base_uri, uint64_t version) {
  QUARN_ASSIGN_OR_RETURN(cloud::Item item, get_item(base_uri, version));
  return location_of(version, item["path"].value, size_of(item));
}

// Finds the highest version with a single query instead of listing them all. A base URI without
// entries is not an error and gives an empty optional.
Result<std::optional<ManifestLocation>> DynamoDBExternalManifestStore::get_latest_location(
    const std::string& base_uri) {
  cloud::QueryRequest request;
  request.table_name = table_name_;
  request.consistent_read = true;
  request.key_condition_expression = "base_uri = :base_uri";
  request.expression_attribute_values = {{":base_uri", cloud::AttributeValue::s(base_uri)}};
  // Descending by sort key, so with the limit of 1 the first item is the newest. The key is a
  // number, so 10 ranks above 9, which text order would get wrong.
  request.scan_index_forward = false;
  request.limit = 1;
  auto answer = client_->query(request);
  if (!answer) return std::unexpected(wrapped(std::move(answer.error())));
  if (!answer->items || answer->items->empty()) return std::nullopt;
  // The limit rules this out for a service that honours it; more items would mean the answer
  // cannot be trusted to name the latest one.
  if (answer->items->size() > 1) {
    return std::unexpected(
        io_text("dynamodb table: " + table_name_ + " return unexpected number of items"));
  }
  const cloud::Item& item = answer->items->front();
  auto version = item.find("version");
  auto path = item.find("path");
  // Common start of the messages below. The fields are checked one by one because this item comes
  // straight from the query and has not been through get_item.
  std::string found = "dynamodb error: found entries for " + base_uri;
  if (version == item.end())
    return std::unexpected(
        io_text(found + " but the returned data does not contain version column"));
  if (path == item.end())
    return std::unexpected(io_text(found + " but the returned data does not contain path column"));
  if (version->second.type != cloud::AttributeValue::Type::N ||
      path->second.type != cloud::AttributeValue::Type::S) {
    return std::unexpected(io_text(found + " but the returned data is not number type"));
  }
  // DynamoDB numbers may be negative or fractional, whereas a version must fit uint64_t, so such a
  // value is reported here and not rounded.
  auto number = parse_u64(version->second.value);
  if (!number) {
    return std::unexpected(io_text("dynamodb error: could not parse the version number returned " +
                                   version->second.value +
                                   ", error: not an unsigned 64-bit decimal number"));
  }
  QUARN_ASSIGN_OR_RETURN(ManifestLocation location,
                         location_of(*number, path->second.value, size_of(item)));
  return location;
}

// Writes the complete item with one conditional request. The service tests the condition and
// stores the item as one step, so there is no gap between check and write for another writer. An
// existing item is replaced as a whole, which is why path, size and committer are set each time.
Result<void> DynamoDBExternalManifestStore::put(const std::string& base_uri, uint64_t version,
                                                const std::string& path, uint64_t size,
                                                const char* condition) {
  cloud::PutItemRequest request;
  request.table_name = table_name_;
  request.item = key_of(base_uri, std::to_string(version));
  request.item["path"] = cloud::AttributeValue::s(path);
  request.item["size"] = cloud::AttributeValue::n(std::to_string(size));
  request.item["committer"] = cloud::AttributeValue::s(committer_name_);
  request.condition_expression = condition;
  auto put = client_->put_item(request);
  if (!put) return std::unexpected(wrapped(std::move(put.error())));
  return {};
}

// Claims a version. When several writers try the same one, a single put succeeds and the others
// get an error for which claim_refused returns true.
Result<void> DynamoDBExternalManifestStore::put_if_not_exists(const std::string& base_uri,
                                                              uint64_t version,
                                                              const std::string& path,
                                                              uint64_t size) {
  return put(base_uri, version, path, size, kClaimCondition);
}

// Points an already claimed version at another path and size. If the entry is gone, the condition
// fails and nothing is written.
Result<void> DynamoDBExternalManifestStore::put_if_exists(const std::string& base_uri,
                                                          uint64_t version, const std::string& path,
                                                          uint64_t size) {
  return put(base_uri, version, path, size, kRepointCondition);
}

// Deletes one item at a time and stops at the first failure. Items removed before that stay
// removed, so the operation is not atomic, but calling it again queries afresh and goes on with
// what is left.
Result<void> DynamoDBExternalManifestStore::delete_all(const std::string& base_uri) {
  cloud::QueryRequest request;
  request.table_name = table_name_;
  request.consistent_read = true;
  request.key_condition_expression = "base_uri = :base_uri";
  request.expression_attribute_values = {{":base_uri", cloud::AttributeValue::s(base_uri)}};
  // Every page: a table with more entries than one answer holds must not keep the rest.
  auto items = client_->query_all(request);
  if (!items) return std::unexpected(wrapped(std::move(items.error())));
  for (const cloud::Item& item : *items) {
    auto version = item.find("version");
    // Without a numeric version no key can be formed, so such an item is passed over and does not
    // abort the rest.
    if (version == item.end() || version->second.type != cloud::AttributeValue::Type::N) continue;
    cloud::DeleteItemRequest remove;
    remove.table_name = table_name_;
    remove.key = key_of(base_uri, version->second.value);
    if (auto deleted = client_->delete_item(remove); !deleted)
      return std::unexpected(wrapped(std::move(deleted.error())));
  }
  return {};
}

// True just when the cause is a WrappedSdkError whose service answer is a failed condition.
// Timeouts, throttling and local errors give false, since they do not show that someone else holds
// the version.
bool DynamoDBExternalManifestStore::claim_refused(const QuarnError& error) const {
  const auto* sdk = quarn_core::cause_as<WrappedSdkError>(error.held_error());
  return sdk != nullptr && cloud::is_condition_failed(sdk->get());
}

// Looks in the set first and describes the table on a miss. The lock is not held during the
// request, so two threads may both describe the same table; the second insert then changes
// nothing. Failures are not remembered, so a table created or corrected later is checked again.
Result<void> check_dynamodb_table(cloud::DynamoDbClient& client, const std::string& table_name) {
  VerifiedTables& verified = verified_dynamodb_tables();
  {
    std::shared_lock lock(verified.mu);
    if (verified.names.contains(table_name)) return {};
  }
  auto described = client.describe_table(table_name);
  if (!described) return std::unexpected(wrapped(std::move(described.error())));
  std::string prefix = "dynamodb table: " + table_name;
  if (!*described) return std::unexpected(io_text(prefix + " does not exist"));
  if (!(*described)->key_schema)
    return std::unexpected(io_text(prefix + " does not have a key schema"));
  const std::vector<cloud::KeySchemaElement>& schema = *(*described)->key_schema;
  // The last two elements decide; any before them are not looked at.
  bool hash = false;
  bool range = false;
  // Walks from the end: for the schema [HASH base_uri, RANGE version] it sees index 1, then index
  // 0. The size test has to come before the indexing, since with one element the second step would
  // compute 1 - 1 - 1 and wrap around.
  for (size_t taken = 0; taken < 2; ++taken) {
    if (taken >= schema.size())
      return std::unexpected(io_text(prefix + " must have HASH and RANGE keys"));
    const cloud::KeySchemaElement& element = schema[schema.size() - 1 - taken];
    if (element.key_type == "HASH" && element.attribute_name == "base_uri") {
      hash = true;
    } else if (element.key_type == "RANGE" && element.attribute_name == "version") {
      range = true;
    } else {
      return std::unexpected(
          io_text(prefix + " unknown key type encountered name:" + element.attribute_name));
    }
  }
  // Reached with one flag unset when both elements matched the same role, for example two HASH
  // entries.
  if (!hash || !range) {
    return std::unexpected(io_text(
        prefix + " must have HASH and RANGE keys, named `base_uri` and `version` respectively"));
  }
  // Taken after the checks have passed, so the set holds verified names alone.
  std::unique_lock lock(verified.mu);
  verified.names.insert(table_name);
  return {};
}

// Null params mean defaults. Errors from the HTTP settings, the client and the schema check are
// returned as they occur, so a caller never receives a store whose table failed the check.
Result<std::shared_ptr<DynamoDBExternalManifestStore>> dynamodb_manifest_store(
    const std::string& table_name, const quarn_io::ObjectStoreParams* params) {
  quarn_io::ObjectStoreParams defaults;
  const quarn_io::ObjectStoreParams& given = params ? *params : defaults;
  quarn_io::StorageOptions options = quarn_io::StorageOptions::from_map(
      given.storage_options.value_or(quarn_io::StorageOptionsMap{}));

  // The storage option wins over the environment variable, and a variable that is set but empty
  // counts as unset.
  std::optional<std::string> endpoint =
      quarn_io::storage_option_lookup(options, "dynamodb_endpoint");
  if (!endpoint) {
    if (const char* env = std::getenv("DYNAMODB_ENDPOINT"); env != nullptr && *env != '\0')
      endpoint = env;
  }

  // Must run before the config is derived from these options, or settings from the environment
  // would be missing in the region, credentials and HTTP options.
  quarn_io::s3_options_from_env(options);
  objstore::StoreConfig config = quarn_io::storage_options_as_s3_config(options);
  std::optional<std::string> region;
  if (auto it = config.find("aws_region"); it != config.end()) region = it->second;
  quarn_io::AwsCredentialChoice credential = quarn_io::build_aws_credential(
      given.credentials_refresh_offset, given.aws_credentials, &config, region);
  auto http = objstore::http_options_from_config(config);
  if (!http) return std::unexpected(QuarnError(std::move(http.error())));

  cloud::DynamoDbOptions client_options;
  client_options.region = credential.region;
  client_options.endpoint = endpoint;
  // The region comes from the credential choice and not from the config directly, and the provider
  // is wrapped so that the client sees the fixed lifetime.
  client_options.credentials = std::make_shared<StoreCredentialsProvider>(credential.provider);
  client_options.http = *http;
  client_options.retry = quarn_io::retry_config(options);
  auto client = cloud::DynamoDbClient::create(std::move(client_options));
  if (!client) return std::unexpected(wrapped(std::move(client.error())));

  QUARN_TRY(check_dynamodb_table(**client, table_name));
  return std::make_shared<DynamoDBExternalManifestStore>(std::move(*client), table_name);
}

}  // namespace quarn_table
