/*
 * Turns typed requests into DynamoDB JSON actions, sends them signed and with repeats, and turns
 * the answers back into items or errors. The operations build a body with to_json and hand it to
 * call_tracked, directly or through call; answers that carry data go through parse_answer and the
 * from_json helpers, where a wrong shape becomes a Parse error instead of an exception.
 * call_tracked also reports whether an earlier attempt went unanswered, which put_item uses to
 * tell its own landed write from another writer's by reading the item back. The key names needed
 * for that read are cached under mu_.
 */
#include "platform/cloud/dynamodb.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "platform/cloud/url.h"

namespace cloud {

namespace {

using json = nlohmann::json;

// Builds the one-entry object the protocol uses for a value, with the type as its key: n("10")
// becomes {"N":"10"}, the number staying a string. attribute_from_json is the reverse.
json to_json(const AttributeValue& value) {
  switch (value.type) {
    case AttributeValue::Type::S:
      return {{"S", value.value}};
    case AttributeValue::Type::N:
      return {{"N", value.value}};
    case AttributeValue::Type::B:
      return {{"B", value.value}};
    case AttributeValue::Type::Bool:
      return {{"BOOL", value.value == "true"}};
    case AttributeValue::Type::Null:
      return {{"NULL", true}};
    case AttributeValue::Type::Other:
      // Other holds the whole one-entry object as attribute_from_json dumped it, for instance
      // {"L":[{"S":"a"}]}, so the parsed text already has its type key and must not be wrapped
      // again.
      return json::parse(value.value, nullptr, false);
  }
  // Each enumerator returns above, so this is reached only by a type value outside the enum.
  return json::object();
}

json to_json(const Item& item) {
  json out = json::object();
  for (const auto& [name, value] : item) out[name] = to_json(value);
  return out;
}

// Takes the single key as the type and checks that the payload fits it. A known type with an
// unfitting payload, such as {"S":5}, is not rejected: it falls through to Other with its JSON
// kept whole, as lists, maps and sets do.
Result<AttributeValue> attribute_from_json(const json& value) {
  if (!value.is_object() || value.size() != 1) {
    return std::unexpected(Error::parse("dynamodb: an attribute value is not a one-entry object"));
  }
  auto entry = value.begin();
  const std::string type = entry.key();
  const json& inner = entry.value();
  if ((type == "S" || type == "N" || type == "B") && inner.is_string()) {
    AttributeValue::Type kind = type == "S"   ? AttributeValue::Type::S
                                : type == "N" ? AttributeValue::Type::N
                                              : AttributeValue::Type::B;
    return AttributeValue{kind, inner.get<std::string>()};
  }
  if (type == "BOOL" && inner.is_boolean()) {
    return AttributeValue{AttributeValue::Type::Bool, inner.get<bool>() ? "true" : "false"};
  }
  if (type == "NULL") return AttributeValue{AttributeValue::Type::Null, ""};
  return AttributeValue{AttributeValue::Type::Other, value.dump()};
}

// Stops at the first bad attribute, so the caller gets a complete item or an error, not a partial
// item.
Result<Item> item_from_json(const json& value) {
  if (!value.is_object())
    return std::unexpected(Error::parse("dynamodb: an item is not an object"));
  Item out;
  for (const auto& [name, attribute] : value.items()) {
    auto parsed = attribute_from_json(attribute);
    if (!parsed) return std::unexpected(parsed.error());
    out[name] = std::move(*parsed);
  }
  return out;
}

// A string member of an answer: empty when absent, a Parse error naming it when it is
// not a string.
Result<std::string> string_member(const json& object, const char* name) {
  auto it = object.find(name);
  // A JSON null counts as absent.
  if (it == object.end() || it->is_null()) return std::string();
  if (!it->is_string())
    return std::unexpected(Error::parse(fmt::format("dynamodb: {} is not a string", name)));
  return it->get<std::string>();
}

// Tells send_tracked which answers to send again. DynamoDB reports throttling with status 400, the
// same status as a failed condition or a bad request, so the type in the body has to decide. A
// body that cannot be read counts as not throttled.
bool is_throttling(const HttpResponse& response) {
  if (response.status != 400) return false;
  json doc = json::parse(response.body, nullptr, false);
  if (!doc.is_object()) return false;
  auto type = string_member(doc, "__type");
  if (!type) return false;
  // Suffixes are compared because the type can carry a namespace, as in
  // com.amazonaws.dynamodb.v20120810#ThrottlingException.
  return type->ends_with("ThrottlingException") ||
         type->ends_with("ProvisionedThroughputExceededException") ||
         type->ends_with("RequestLimitExceeded");
}

// Compares by meaning where the defaulted operator== compares text, since a value read back may be
// spelled differently from the one sent.
bool same_attribute(const AttributeValue& a, const AttributeValue& b) {
  if (a.type != b.type) return false;
  if (a.type == AttributeValue::Type::N) {
    char* end_a = nullptr;
    char* end_b = nullptr;
    double x = std::strtod(a.value.c_str(), &end_a), y = std::strtod(b.value.c_str(), &end_b);
    // "1.0" and "1" differ as text, but both parse to their end and give 1, so they match. The end
    // checks keep "1x" from matching "1" on its leading digit.
    return a.value == b.value || (*end_a == 0 && *end_b == 0 && x == y);
  }
  // Comparing parsed documents ignores whitespace and the order of object keys.
  if (a.type == AttributeValue::Type::Other) {
    return json::parse(a.value, nullptr, false) == json::parse(b.value, nullptr, false);
  }
  return a.value == b.value;
}

bool same_item(const Item& a, const Item& b) {
  // With equal sizes, finding each name of a in b proves the name sets equal, so b need not be
  // walked as well.
  if (a.size() != b.size()) return false;
  for (const auto& [name, value] : a) {
    auto it = b.find(name);
    if (it == b.end() || !same_attribute(value, it->second)) return false;
  }
  return true;
}

// Guarantees an object on success, so callers can use find on the result without checking its
// type.
Result<json> parse_answer(const std::string& text) {
  json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    return std::unexpected(Error::parse("dynamodb: the answer is not a JSON object"));
  }
  return doc;
}

}  // namespace

// The kind is tested along with the code, so an OutcomeUnknown error from put_item is not taken
// for a failed condition.
bool is_condition_failed(const Error& error) {
  return error.kind == ErrorKind::Status && error.code == "ConditionalCheckFailedException";
}

// http_ is built from the member options_, not from the parameter, which has been moved from by
// then. This relies on options_ being declared before http_.
DynamoDbClient::DynamoDbClient(DynamoDbOptions options, std::string endpoint)
    : options_(std::move(options)), endpoint_(std::move(endpoint)), http_(options_.http) {}

Result<std::shared_ptr<DynamoDbClient>> DynamoDbClient::create(DynamoDbOptions options) {
  if (!options.credentials)
    return std::unexpected(Error::configuration("dynamodb: no credential provider"));
  std::string endpoint =
      options.endpoint.value_or(fmt::format("https://dynamodb.{}.amazonaws.com", options.region));
  while (endpoint.ends_with("/")) endpoint.pop_back();
  auto url = parse_url(endpoint + "/");
  if (!url) return std::unexpected(url.error());
  // The constructor is private, which rules out std::make_shared.
  return std::shared_ptr<DynamoDbClient>(new DynamoDbClient(std::move(options), endpoint + "/"));
}

// Sends one action and sorts the result into body text, a transport or signing error, or a Status
// error built from the service's JSON. The returned flag says whether an attempt before the last
// one went unanswered and so may have taken effect.
DynamoDbClient::Called DynamoDbClient::call_tracked(const std::string& action,
                                                    const std::string& json_body) {
  SendOptions send_options;
  send_options.retryable = is_throttling;
  auto sent = send_tracked(
      http_, options_.retry,
      [&]() -> Result<HttpRequest> {
        HttpRequest request{"POST", endpoint_, {}, json_body};
        request.set_header("Content-Type", "application/x-amz-json-1.0");
        request.set_header("X-Amz-Target", "DynamoDB_20120810." + action);
        // The credential and the signing time are read inside the builder, so a request built anew
        // gets a current signature. Headers are set first because signing takes the finished
        // request.
        auto credential = options_.credentials->credential();
        if (!credential) return std::unexpected(credential.error());
        auto signed_ok = sign_request(
            request, *credential, {options_.region, "dynamodb", std::chrono::system_clock::now()});
        if (!signed_ok) return std::unexpected(signed_ok.error());
        return request;
      },
      send_options);
  // The empty answer is a placeholder; each return path below replaces it.
  Called out{std::string(), sent.earlier_attempt_unknown};
  auto& response = sent.response;
  if (!response) {
    out.answer = std::unexpected(response.error());
    return out;
  }
  if (response->ok()) {
    out.answer = std::move(response->body);
    return out;
  }
  Error error;
  error.kind = ErrorKind::Status;
  error.status = response->status;
  error.request_id = response->header("x-amzn-requestid").value_or("");
  json doc = json::parse(response->body, nullptr, false);
  if (doc.is_object()) {
    auto type = string_member(doc, "__type");
    // The message is accepted under either capitalisation, and is empty when neither is there.
    auto message = string_member(doc, doc.contains("message") ? "message" : "Message");
    // A type or message that is not a string turns the whole result into a Parse error naming that
    // field, in place of the Status error.
    if (!type || !message) {
      out.answer = std::unexpected(type ? message.error() : type.error());
      return out;
    }
    // Keeps what follows the '#': "a#B" gives "B", and a type without '#' is kept whole from
    // position 0.
    error.code = type->substr(type->find('#') == std::string::npos ? 0 : type->find('#') + 1);
    error.message = std::move(*message);
  } else {
    // The body is not a JSON object, perhaps a page from a proxy, so at most its first 200 bytes
    // serve as the message.
    error.message = response->body.substr(0, 200);
  }
  out.answer = std::unexpected(std::move(error));
  return out;
}

// Drops the flag about earlier attempts; a caller that must know whether a repeated write landed
// needs call_tracked.
Result<std::string> DynamoDbClient::call(const std::string& action, const std::string& json_body) {
  return call_tracked(action, json_body).answer;
}

Result<std::optional<TableDescription>> DynamoDbClient::describe_table(
    const std::string& table_name) {
  auto text = call("DescribeTable", json{{"TableName", table_name}}.dump());
  if (!text) return std::unexpected(text.error());
  auto doc = parse_answer(*text);
  if (!doc) return std::unexpected(doc.error());
  auto table = doc->find("Table");
  if (table == doc->end() || !table->is_object()) return std::optional<TableDescription>();
  TableDescription out;
  auto name = string_member(*table, "TableName");
  auto status = string_member(*table, "TableStatus");
  if (!name) return std::unexpected(name.error());
  if (!status) return std::unexpected(status.error());
  out.table_name = std::move(*name);
  out.status = std::move(*status);
  if (auto schema = table->find("KeySchema"); schema != table->end() && schema->is_array()) {
    // Set before the loop so that an empty KeySchema stays distinct from an absent one.
    out.key_schema.emplace();
    for (const auto& element : *schema) {
      if (!element.is_object())
        return std::unexpected(Error::parse("dynamodb: bad KeySchema element"));
      auto attribute = string_member(element, "AttributeName");
      auto key_type = string_member(element, "KeyType");
      if (!attribute) return std::unexpected(attribute.error());
      if (!key_type) return std::unexpected(key_type.error());
      out.key_schema->push_back({std::move(*attribute), std::move(*key_type)});
    }
  }
  return std::optional<TableDescription>(std::move(out));
}

Result<std::optional<Item>> DynamoDbClient::get_item(const GetItemRequest& request) {
  json body{{"TableName", request.table_name},
            {"Key", to_json(request.key)},
            {"ConsistentRead", request.consistent_read}};
  auto text = call("GetItem", body.dump());
  if (!text) return std::unexpected(text.error());
  auto doc = parse_answer(*text);
  if (!doc) return std::unexpected(doc.error());
  auto item = doc->find("Item");
  // DynamoDB leaves Item out when nothing is stored under the key, so this is a normal answer and
  // not an error.
  if (item == doc->end()) return std::optional<Item>();
  auto parsed = item_from_json(*item);
  if (!parsed) return std::unexpected(parsed.error());
  return std::optional<Item>(std::move(*parsed));
}

Result<void> DynamoDbClient::put_item(const PutItemRequest& request) {
  json body{{"TableName", request.table_name}, {"Item", to_json(request.item)}};
  if (request.condition_expression) body["ConditionExpression"] = *request.condition_expression;
  // DynamoDB rejects empty expression maps, so they are left out of the body.
  if (!request.expression_attribute_names.empty())
    body["ExpressionAttributeNames"] = request.expression_attribute_names;
  if (!request.expression_attribute_values.empty()) {
    body["ExpressionAttributeValues"] = to_json(request.expression_attribute_values);
  }
  auto called = call_tracked("PutItem", body.dump());
  if (called.answer) return {};
  const Error& error = called.answer.error();
  if (!request.condition_expression) return std::unexpected(error);
  // The last attempt was sent without a usable answer, or got a 5xx, so the item may or may not be
  // stored. Reporting a plain failure could make the caller give up a claim it holds.
  bool last_unknown = (error.kind == ErrorKind::Transport && !error.unsent) ||
                      (error.kind == ErrorKind::Status && error.status >= 500);
  if (last_unknown) {
    return std::unexpected(Error::outcome_unknown(
        "dynamodb: conditional PutItem got no answer and may have landed: " + error.to_string()));
  }
  // A failed condition is final if each earlier attempt was answered, because none of them can
  // have stored the item.
  if (!is_condition_failed(error) || !called.earlier_attempt_unknown) return std::unexpected(error);
  // An earlier attempt got no answer: the failed condition may be that attempt's own item.
  auto ours = stored_item_is(request.table_name, request.item);
  if (!ours) {
    return std::unexpected(Error::outcome_unknown(
        "dynamodb: conditional PutItem may have landed before its condition failed on a "
        "repeat, and reading the item back failed: " +
        ours.error().to_string()));
  }
  // The stored item equals ours, so the earlier attempt landed and the repeat failed against it.
  // Otherwise another item holds the key and the failed condition stands.
  if (*ours) return {};
  return std::unexpected(error);
}

Result<std::vector<std::string>> DynamoDbClient::key_names(const std::string& table_name) {
  {
    std::lock_guard lock(mu_);
    if (auto it = key_names_.find(table_name); it != key_names_.end()) return it->second;
  }
  // The lock is not held during the network call. Two threads may both ask for the same table, and
  // the later one then overwrites the entry. Failures return before the store, so they are not
  // cached.
  auto table = describe_table(table_name);
  if (!table) return std::unexpected(table.error());
  if (!*table || !(*table)->key_schema || (*table)->key_schema->empty())
    return std::unexpected(Error::parse("dynamodb: DescribeTable answered without a KeySchema"));
  std::vector<std::string> names;
  for (const auto& element : *(*table)->key_schema) names.push_back(element.attribute_name);
  std::lock_guard lock(mu_);
  key_names_[table_name] = names;
  return names;
}

Result<bool> DynamoDbClient::stored_item_is(const std::string& table_name, const Item& item) {
  auto names = key_names(table_name);
  if (!names) return std::unexpected(names.error());
  // The read must be consistent: an eventually consistent one could miss the item that has just
  // landed and report the writer's own success as a failure.
  GetItemRequest get{table_name, {}, true};
  for (const auto& name : *names) {
    auto it = item.find(name);
    if (it == item.end())
      return std::unexpected(Error::parse("dynamodb: the item lacks key attribute " + name));
    get.key[name] = it->second;
  }
  auto stored = get_item(get);
  if (!stored) return std::unexpected(stored.error());
  return stored->has_value() && same_item(**stored, item);
}

Result<QueryResult> DynamoDbClient::query(const QueryRequest& request) {
  json body{{"TableName", request.table_name},
            {"KeyConditionExpression", request.key_condition_expression},
            {"ConsistentRead", request.consistent_read}};
  if (!request.expression_attribute_names.empty())
    body["ExpressionAttributeNames"] = request.expression_attribute_names;
  if (!request.expression_attribute_values.empty()) {
    body["ExpressionAttributeValues"] = to_json(request.expression_attribute_values);
  }
  if (request.scan_index_forward) body["ScanIndexForward"] = *request.scan_index_forward;
  // Limits one page, not the total that query_all gathers.
  if (request.limit) body["Limit"] = *request.limit;
  if (request.exclusive_start_key)
    body["ExclusiveStartKey"] = to_json(*request.exclusive_start_key);
  auto text = call("Query", body.dump());
  if (!text) return std::unexpected(text.error());
  auto doc = parse_answer(*text);
  if (!doc) return std::unexpected(doc.error());
  QueryResult out;
  if (auto items = doc->find("Items"); items != doc->end()) {
    if (!items->is_array()) return std::unexpected(Error::parse("dynamodb: Items is not a list"));
    out.items.emplace();
    for (const auto& item : *items) {
      auto parsed = item_from_json(item);
      if (!parsed) return std::unexpected(parsed.error());
      out.items->push_back(std::move(*parsed));
    }
  }
  if (auto last = doc->find("LastEvaluatedKey"); last != doc->end()) {
    auto parsed = item_from_json(*last);
    if (!parsed) return std::unexpected(parsed.error());
    out.last_evaluated_key = std::move(*parsed);
  }
  return out;
}

// Takes the request by value because it moves the start key forward from page to page.
Result<std::vector<Item>> DynamoDbClient::query_all(QueryRequest request) {
  std::vector<Item> out;
  while (true) {
    auto page = query(request);
    if (!page) return std::unexpected(page.error());
    if (page->items) {
      for (auto& item : *page->items) out.push_back(std::move(item));
    }
    // The missing key ends the loop, not an empty page, since DynamoDB may return a page without
    // items and still have more to read.
    if (!page->last_evaluated_key) return out;
    // Must run before the start key is replaced, as it compares the key sent with the key
    // received. The first page of a query without a start key cannot trip it.
    if (request.exclusive_start_key &&
        same_item(*request.exclusive_start_key, *page->last_evaluated_key)) {
      return std::unexpected(
          Error::parse("dynamodb: Query answered with the LastEvaluatedKey it was given"));
    }
    request.exclusive_start_key = std::move(page->last_evaluated_key);
  }
}

Result<void> DynamoDbClient::delete_item(const DeleteItemRequest& request) {
  json body{{"TableName", request.table_name}, {"Key", to_json(request.key)}};
  if (request.condition_expression) body["ConditionExpression"] = *request.condition_expression;
  if (!request.expression_attribute_values.empty()) {
    body["ExpressionAttributeValues"] = to_json(request.expression_attribute_values);
  }
  // The answer's body is not parsed; success is all that is reported.
  auto text = call("DeleteItem", body.dump());
  if (!text) return std::unexpected(text.error());
  return {};
}

}  // namespace cloud
