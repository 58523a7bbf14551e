/*
 * Pins down alias lookup and value parsing without a store or a network. A table runs keys through
 * the stores' lookup functions; then add_config, the duration parser and the HTTP options get good
 * and bad input.
 */
#include "platform/objstore/config.h"

#include <gtest/gtest.h>

namespace objstore {
namespace {

TEST(ConfigTest, AliasesMapToCanonicalNames) {
  struct Case {
    // The function is part of the row, so one table can show the region key known to S3 and
    // unknown to GCS.
    std::optional<std::string_view> (*canonical)(std::string_view);
    const char* key;
    const char* expected;  // null: not a key of that store
  };
  const Case cases[] = {
      {canonical_s3_key, "AWS_REGION", "aws_region"},
      {canonical_s3_key, "region", "aws_region"},
      {canonical_s3_key, "endpoint_url", "aws_endpoint"},
      {canonical_s3_key, "aws_token", "aws_session_token"},
      {canonical_s3_key, "conditional_put", "aws_conditional_put"},
      {canonical_s3_key, "allow_http", "allow_http"},
      {canonical_s3_key, "download_retry_count", nullptr},
      {canonical_s3_key, "google_storage_token", nullptr},
      {canonical_gcs_key, "service_account_key", "google_service_account_key"},
      {canonical_gcs_key, "bucket", "google_bucket"},
      {canonical_gcs_key, "aws_region", nullptr},
      {canonical_azure_key, "account_key", "azure_storage_account_key"},
      {canonical_azure_key, "azure_storage_sas_token", "azure_storage_sas_key"},
      {canonical_azure_key, "use_emulator", "azure_storage_use_emulator"},
      {canonical_azure_key, "timeout", "timeout"},
  };
  for (const Case& c : cases) {
    auto got = c.canonical(c.key);
    // The null is tested first because a string_view cannot be built from it.
    if (c.expected) {
      ASSERT_TRUE(got.has_value()) << c.key;
      EXPECT_EQ(*got, c.expected) << c.key;
    } else {
      EXPECT_FALSE(got.has_value()) << c.key;
    }
  }
}

TEST(ConfigTest, UnknownKeysAndValues) {
  StoreConfig config;
  // Case and alias are resolved together: Access_Key_Id is lowered, then filed as
  // aws_access_key_id.
  ASSERT_TRUE(add_config(config, "S3", canonical_s3_key, "Access_Key_Id", "AKID").has_value());
  EXPECT_EQ(config.at("aws_access_key_id"), "AKID");
  auto unknown = add_config(config, "S3", canonical_s3_key, "no_such_key", "x");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().kind(), ErrorKind::UnknownConfigurationKey);
  // The text repeats the key and the store label exactly as they were passed in.
  EXPECT_EQ(unknown.error().to_string(),
            "Configuration key: 'no_such_key' is not valid for store 'S3'.");

  EXPECT_EQ(parse_duration("30"), std::chrono::seconds(30));
  EXPECT_EQ(parse_duration("250ms"), std::chrono::milliseconds(250));
  EXPECT_FALSE(parse_duration("-1").has_value());
  // The keys are canonical already, since this function resolves no aliases; only the value "TRUE"
  // is matched in any case.
  auto http = http_options_from_config({{"allow_http", "TRUE"}, {"timeout", "5s"}});
  ASSERT_TRUE(http.has_value());
  EXPECT_TRUE(http->allow_http);
  EXPECT_EQ(http->timeout, std::chrono::seconds(5));
  EXPECT_FALSE(http_options_from_config({{"allow_http", "maybe"}}).has_value());
}

}  // namespace
}  // namespace objstore
