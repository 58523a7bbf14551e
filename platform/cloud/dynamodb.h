#pragma once

// A DynamoDB client over the JSON protocol (target prefix "DynamoDB_20120810"), signed
// with SigV4 for the service "dynamodb". Thread-safe; share it through std::shared_ptr.
//
// Failures are cloud::Error values. An answer from the service with an error carries its
// status, the short error type in `code` (such as "ConditionalCheckFailedException") with
// the service's message, and the request id; `is_condition_failed` tells a failed
// condition expression from every other failure.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/cloud/credentials.h"
#include "platform/cloud/http.h"

namespace cloud {

// One attribute value. S, N and B keep their text (B as base64); BOOL keeps "true" or
// "false"; NULL keeps nothing; lists, maps and sets keep their JSON text as Other.
struct AttributeValue {
  enum class Type { S, N, B, Bool, Null, Other };
  Type type = Type::Null;
  std::string value;

  static AttributeValue s(std::string text) { return {Type::S, std::move(text)}; }
  static AttributeValue n(std::string number) { return {Type::N, std::move(number)}; }
  bool operator==(const AttributeValue&) const = default;
};
using Item = std::map<std::string, AttributeValue>;

struct KeySchemaElement {
  std::string attribute_name;
  std::string key_type;  // "HASH" or "RANGE"
};

struct TableDescription {
  std::string table_name;
  std::string status;
  std::optional<std::vector<KeySchemaElement>> key_schema;
};

struct GetItemRequest {
  std::string table_name;
  Item key;
  bool consistent_read = false;
};

struct PutItemRequest {
  std::string table_name;
  Item item;
  std::optional<std::string> condition_expression;
  std::map<std::string, std::string> expression_attribute_names;
  Item expression_attribute_values;
};

struct QueryRequest {
  std::string table_name;
  std::string key_condition_expression;
  std::map<std::string, std::string> expression_attribute_names;
  Item expression_attribute_values;
  bool consistent_read = false;
  std::optional<bool> scan_index_forward;
  std::optional<int> limit;
  std::optional<Item> exclusive_start_key;
};

struct QueryResult {
  std::optional<std::vector<Item>> items;  // absent when the answer had no item list
  std::optional<Item> last_evaluated_key;  // present when more pages follow
};

struct DeleteItemRequest {
  std::string table_name;
  Item key;
  std::optional<std::string> condition_expression;
  Item expression_attribute_values;
};

struct DynamoDbOptions {
  std::string region = "us-east-1";
  std::optional<std::string> endpoint;  // default https://dynamodb.{region}.amazonaws.com
  CredentialProviderPtr credentials;    // required
  HttpOptions http;
  RetryConfig retry;
};

bool is_condition_failed(const Error& error);

class DynamoDbClient {
 public:
  static Result<std::shared_ptr<DynamoDbClient>> create(DynamoDbOptions options);

  // The description of a table; absent when the answer held none.
  Result<std::optional<TableDescription>> describe_table(const std::string& table_name);
  // The item, or absent when there is none under the key.
  Result<std::optional<Item>> get_item(const GetItemRequest& request);
  // A conditional put whose answer was lost is sent again; when the repeat fails its
  // condition, the stored item is read back (consistently) and compared with this one, so
  // the writer's own landed attempt is a success, not a failed condition. When that
  // cannot be told the error is OutcomeUnknown.
  Result<void> put_item(const PutItemRequest& request);
  // One page; `last_evaluated_key` is the `exclusive_start_key` of the next one.
  Result<QueryResult> query(const QueryRequest& request);
  // Every page of a query, in order; a Parse error when the service repeats the key it was
  // given as the start of the next page (which would never end).
  Result<std::vector<Item>> query_all(QueryRequest request);
  Result<void> delete_item(const DeleteItemRequest& request);

  // Sends one action with a JSON body and returns the JSON text of the answer. Throttling
  // answers are sent again like 5xx answers.
  Result<std::string> call(const std::string& action, const std::string& json_body);

  std::string endpoint() const { return endpoint_; }

 private:
  struct Called {
    Result<std::string> answer;
    bool earlier_attempt_unknown = false;
  };
  DynamoDbClient(DynamoDbOptions options, std::string endpoint);
  Called call_tracked(const std::string& action, const std::string& json_body);
  // The key attribute names of a table, from DescribeTable, kept once known.
  Result<std::vector<std::string>> key_names(const std::string& table_name);
  // Whether the stored item under `item`'s key is `item`.
  Result<bool> stored_item_is(const std::string& table_name, const Item& item);

  DynamoDbOptions options_;
  std::string endpoint_;
  HttpClient http_;
  std::mutex mu_;
  std::map<std::string, std::vector<std::string>> key_names_;  // guarded by mu_
};

}  // namespace cloud
