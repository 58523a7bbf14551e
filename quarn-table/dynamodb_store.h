#pragma once

// The DynamoDB side of "s3+ddb" tables: the client built from the table's storage options,
// and the check that the DynamoDB table is keyed by a HASH key `base_uri` and a RANGE key
// `version`, made at most once per table name and process.
//
// Thread-safe: the set of checked table names has its own lock; two opens racing on a new
// name may both check it, which is harmless.

#include <memory>
#include <string>

#include "platform/cloud/dynamodb.h"
#include "quarn-core/error.h"
#include "quarn-io/object_store.h"

namespace quarn_table {

using quarn_core::Result;

inline constexpr std::string_view kDynamoDbCommitterName = "quarndb";

// Endpoint: the storage option "dynamodb_endpoint", else `DYNAMODB_ENDPOINT`, else the
// service's. Region: the S3 region option, else the region chain, else "us-west-2".
// Credentials: the parameters' provider, else a static pair from the options, else the
// standard chain.
Result<std::shared_ptr<cloud::DynamoDbClient>> dynamodb_client_from_params(
    const quarn_io::ObjectStoreParams& params);

// `IO` "dynamodb table: <table> …" when the table is missing or not keyed as required;
// request failures are `IO` carrying the client's error. Only a passing table is kept.
Result<void> check_dynamodb_table(cloud::DynamoDbClient& client, const std::string& table);

}  // namespace quarn_table
