#pragma once

// The S3 store: objects of one bucket over the S3 REST protocol, signed with SigV4.
// Thread-safe. Keys are the object paths' text. Path-style URLs by default
// ({endpoint}/{bucket}/{key}); virtual-host style ({bucket}.{endpoint host}/{key}) on
// request. Failed requests are retried with exponential back-off when the failure is a
// transport error, 408, 429 or 5xx.
//
// Create-only puts send If-None-Match: * and updates If-Match: {e_tag} when conditional
// puts are on ("etag", the default); copy-if-not-exists reads the source and puts it
// create-only. With conditional puts "disabled" those operations are NotSupported.

#include <memory>
#include <optional>
#include <string>

#include "platform/cloud/credentials.h"
#include "platform/objstore/config.h"
#include "platform/objstore/object_store.h"

namespace objstore {

struct S3Options {
  std::string bucket;
  std::string region = "us-east-1";
  std::optional<std::string> endpoint;  // default https://s3.{region}.amazonaws.com
  bool virtual_hosted_style = false;
  cloud::CredentialProviderPtr credentials;  // required unless skip_signature
  bool skip_signature = false;
  bool unsigned_payload = false;
  bool conditional_put = true;
  cloud::HttpOptions http;
  cloud::RetryConfig retry;
};

Result<std::shared_ptr<ObjectStore>> new_s3_store(S3Options options);

// Builds from a URL ("s3://bucket/…" or "s3a://bucket/…"; the configuration's bucket
// wins) and a configuration map of canonical S3 keys. Credentials: `credentials` when
// given; else the configured key pair; else the standard chain. Region: aws_region, else
// aws_default_region, else "us-east-1".
Result<std::shared_ptr<ObjectStore>> new_s3_store_from_config(
    std::string_view url, const StoreConfig& config,
    cloud::CredentialProviderPtr credentials = nullptr, cloud::RetryConfig retry = {});

// The region of a bucket, from the x-amz-bucket-region header of an unsigned HEAD of the
// bucket (answered even when access is refused). `endpoint` replaces
// https://{bucket}.s3.amazonaws.com for tests.
Result<std::string> s3_bucket_region(std::string_view bucket, const cloud::HttpOptions& http,
                                     std::optional<std::string> endpoint = std::nullopt);

}  // namespace objstore
