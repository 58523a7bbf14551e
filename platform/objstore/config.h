#pragma once

// Configuration keys of the cloud stores: each key has one canonical name and may be
// given under aliases; keys are compared in lower case. A configuration map holds values
// under canonical names.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/cloud/http.h"
#include "platform/objstore/error.h"

namespace objstore {

using StoreConfig = std::map<std::string, std::string>;

// The canonical name of a key of the HTTP client shared by all cloud stores ("allow_http",
// "allow_invalid_certificates", "connect_timeout", "timeout", "user_agent", "proxy_url"),
// or none.
std::optional<std::string_view> canonical_client_key(std::string_view key);
// The canonical names of S3 ("aws_…"), Google Cloud Storage ("google_…") and Azure
// ("azure_…") keys, including the client keys; none for anything else.
std::optional<std::string_view> canonical_s3_key(std::string_view key);
std::optional<std::string_view> canonical_gcs_key(std::string_view key);
std::optional<std::string_view> canonical_azure_key(std::string_view key);

// Adds `key` = `value` to `config` under its canonical name; UnknownConfigurationKey with
// `store` ("S3", "GCS", "Azure") when `canonical` does not know the key.
Result<void> add_config(StoreConfig& config, std::string_view store,
                        std::optional<std::string_view> (*canonical)(std::string_view),
                        std::string_view key, std::string value);

// Values: booleans are "true"/"false" (any case, also "1"/"0", "yes"/"no"); durations are
// a number of seconds, optionally with an "s", "ms" or "m" suffix.
std::optional<bool> parse_bool(std::string_view text);
std::optional<std::chrono::milliseconds> parse_duration(std::string_view text);

// The HTTP client options of a configuration map.
Result<cloud::HttpOptions> http_options_from_config(const StoreConfig& config);

}  // namespace objstore
