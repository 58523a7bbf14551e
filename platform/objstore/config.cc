/*
 * Translates the spellings of store settings into canonical names and turns their text values into
 * typed options. A caller passes each key through add_config with its store's lookup function,
 * which lowers the key, scans an alias table and yields the name to file the value under.
 * http_options_from_config later walks the map and compares keys literally, so it relies on the
 * names being canonical by then. Values are not checked when added: a bad flag or duration
 * surfaces only when the options are read.
 */
#include "platform/objstore/config.h"

#include <algorithm>
#include <charconv>

namespace objstore {

namespace {

// One row of an alias table. `name` has to be written in lower case, because the wanted key is
// lowered before the comparison and the row is not. Both views refer to string literals, so a
// canonical name stays valid after the table is gone.
struct Alias {
  std::string_view name;
  std::string_view canonical;
};

// Lowers ASCII only and passes bytes from 0x80 up unchanged, so UTF-8 text does not depend on the
// locale. Taking unsigned char keeps negative values away from std::tolower, for which they are
// undefined.
std::string lower(std::string_view key) {
  std::string out(key);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return c < 0x80 ? char(std::tolower(c)) : char(c); });
  return out;
}

// Compares only `name`, so a canonical name is accepted as input only if it has a row that maps it
// to itself.
std::optional<std::string_view> find(std::initializer_list<Alias> table, std::string_view key) {
  std::string wanted = lower(key);
  for (const Alias& alias : table) {
    if (alias.name == wanted) return alias.canonical;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string_view> canonical_client_key(std::string_view key) {
  return find({{"allow_http", "allow_http"},
               {"allow_invalid_certificates", "allow_invalid_certificates"},
               {"connect_timeout", "connect_timeout"},
               {"timeout", "timeout"},
               {"user_agent", "user_agent"},
               {"proxy_url", "proxy_url"}},
              key);
}

std::optional<std::string_view> canonical_s3_key(std::string_view key) {
  // Client keys are looked up first, so a store's own table cannot give one of them another
  // meaning.
  if (auto client = canonical_client_key(key)) return client;
  // Short names depend on the store: "token" is the session token here but azure_storage_token for
  // Azure, so a key has to go through its own store's function. aws_region and aws_default_region
  // stay two names, so giving both keeps both values.
  return find(
      {{"aws_access_key_id", "aws_access_key_id"},
       {"access_key_id", "aws_access_key_id"},
       {"aws_secret_access_key", "aws_secret_access_key"},
       {"secret_access_key", "aws_secret_access_key"},
       {"aws_session_token", "aws_session_token"},
       {"aws_token", "aws_session_token"},
       {"session_token", "aws_session_token"},
       {"token", "aws_session_token"},
       {"aws_region", "aws_region"},
       {"region", "aws_region"},
       {"aws_default_region", "aws_default_region"},
       {"default_region", "aws_default_region"},
       {"aws_bucket", "aws_bucket"},
       {"aws_bucket_name", "aws_bucket"},
       {"bucket", "aws_bucket"},
       {"bucket_name", "aws_bucket"},
       {"aws_endpoint", "aws_endpoint"},
       {"aws_endpoint_url", "aws_endpoint"},
       {"endpoint", "aws_endpoint"},
       {"endpoint_url", "aws_endpoint"},
       {"aws_virtual_hosted_style_request", "aws_virtual_hosted_style_request"},
       {"virtual_hosted_style_request", "aws_virtual_hosted_style_request"},
       {"aws_imdsv1_fallback", "aws_imdsv1_fallback"},
       {"imdsv1_fallback", "aws_imdsv1_fallback"},
       {"aws_metadata_endpoint", "aws_metadata_endpoint"},
       {"metadata_endpoint", "aws_metadata_endpoint"},
       {"aws_unsigned_payload", "aws_unsigned_payload"},
       {"unsigned_payload", "aws_unsigned_payload"},
       {"aws_skip_signature", "aws_skip_signature"},
       {"skip_signature", "aws_skip_signature"},
       {"aws_conditional_put", "aws_conditional_put"},
       {"conditional_put", "aws_conditional_put"},
       {"aws_copy_if_not_exists", "aws_copy_if_not_exists"},
       {"copy_if_not_exists", "aws_copy_if_not_exists"},
       {"aws_container_credentials_relative_uri", "aws_container_credentials_relative_uri"}},
      key);
}

std::optional<std::string_view> canonical_gcs_key(std::string_view key) {
  if (auto client = canonical_client_key(key)) return client;
  // The plain and _path spellings share google_service_account, while service_account_key keeps a
  // name of its own, so the two do not overwrite each other. "token" and "endpoint" are not known
  // here.
  return find({{"google_service_account", "google_service_account"},
               {"service_account", "google_service_account"},
               {"google_service_account_path", "google_service_account"},
               {"service_account_path", "google_service_account"},
               {"google_service_account_key", "google_service_account_key"},
               {"service_account_key", "google_service_account_key"},
               {"google_bucket", "google_bucket"},
               {"google_bucket_name", "google_bucket"},
               {"bucket", "google_bucket"},
               {"bucket_name", "google_bucket"},
               {"google_application_credentials", "google_application_credentials"},
               {"google_storage_token", "google_storage_token"},
               {"google_base_url", "google_base_url"},
               {"google_api", "google_api"}},
              key);
}

std::optional<std::string_view> canonical_azure_key(std::string_view key) {
  if (auto client = canonical_client_key(key)) return client;
  // The access, account and master key spellings collapse into one entry. "sas_token" and "token"
  // look alike but land in different entries.
  return find({{"azure_storage_account_name", "azure_storage_account_name"},
               {"account_name", "azure_storage_account_name"},
               {"azure_storage_account_key", "azure_storage_account_key"},
               {"azure_storage_access_key", "azure_storage_account_key"},
               {"azure_storage_master_key", "azure_storage_account_key"},
               {"access_key", "azure_storage_account_key"},
               {"account_key", "azure_storage_account_key"},
               {"master_key", "azure_storage_account_key"},
               {"azure_storage_sas_key", "azure_storage_sas_key"},
               {"azure_storage_sas_token", "azure_storage_sas_key"},
               {"sas_key", "azure_storage_sas_key"},
               {"sas_token", "azure_storage_sas_key"},
               {"azure_storage_token", "azure_storage_token"},
               {"bearer_token", "azure_storage_token"},
               {"token", "azure_storage_token"},
               {"azure_storage_use_emulator", "azure_storage_use_emulator"},
               {"use_emulator", "azure_storage_use_emulator"},
               {"azure_storage_endpoint", "azure_storage_endpoint"},
               {"azure_endpoint", "azure_storage_endpoint"},
               {"endpoint", "azure_storage_endpoint"},
               {"azure_container_name", "azure_container_name"},
               {"container_name", "azure_container_name"},
               {"azure_skip_signature", "azure_skip_signature"},
               {"skip_signature", "azure_skip_signature"}},
              key);
}

// Two aliases of one key share an entry, so the later call wins: "region" and then "aws_region"
// leave only the second value. An unknown key leaves `config` as it was, and the error quotes it
// as the caller spelled it.
Result<void> add_config(StoreConfig& config, std::string_view store,
                        std::optional<std::string_view> (*canonical)(std::string_view),
                        std::string_view key, std::string value) {
  auto name = canonical(key);
  if (!name) {
    return std::unexpected(Error::unknown_configuration_key(std::string(store), std::string(key)));
  }
  config[std::string(*name)] = std::move(value);
  return {};
}

// Anything else, the empty text and " true" with its blank included, gives none rather than false,
// so a caller can report it.
std::optional<bool> parse_bool(std::string_view text) {
  std::string value = lower(text);
  if (value == "true" || value == "1" || value == "yes" || value == "on") return true;
  if (value == "false" || value == "0" || value == "no" || value == "off") return false;
  return std::nullopt;
}

std::optional<std::chrono::milliseconds> parse_duration(std::string_view text) {
  double scale = 1000;
  // "ms" is tested before "s" because "250ms" ends with both; the other order would leave "250m",
  // which is no number. Without a suffix the scale stays 1000, so "30" gives 30000 ms, and "2m"
  // gives 2 * 60000 = 120000 ms.
  if (text.ends_with("ms")) {
    scale = 1;
    text.remove_suffix(2);
  } else if (text.ends_with("s")) {
    text.remove_suffix(1);
  } else if (text.ends_with("m")) {
    scale = 60000;
    text.remove_suffix(1);
  }
  uint64_t number = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  // The digits must fill the whole rest, so "1.5", "5 s" and a bare "s" give none. The unsigned
  // type turns down a minus sign, and a number beyond 64 bits fails through `ec`.
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return std::chrono::milliseconds(int64_t(double(number) * scale));
}

// Starts from the client's defaults and overrides only what the map names. Keys of the stores
// themselves match no branch and are passed over, so a store's whole map can be given. The first
// bad value in key order ends the walk.
Result<cloud::HttpOptions> http_options_from_config(const StoreConfig& config) {
  cloud::HttpOptions options;
  // Names the canonical key, which may differ from the alias the caller typed.
  auto bad = [](std::string_view key, std::string_view value) {
    return std::unexpected(Error::generic(
        "Config", "invalid value \"" + std::string(value) + "\" for " + std::string(key)));
  };
  for (const auto& [key, value] : config) {
    if (key == "allow_http" || key == "allow_invalid_certificates") {
      auto flag = parse_bool(value);
      if (!flag) return bad(key, value);
      (key == "allow_http" ? options.allow_http : options.allow_invalid_certificates) = *flag;
    } else if (key == "connect_timeout" || key == "timeout") {
      auto duration = parse_duration(value);
      if (!duration) return bad(key, value);
      (key == "timeout" ? options.timeout : options.connect_timeout) = *duration;
    } else if (key == "user_agent") {
      options.user_agent = value;
    } else if (key == "proxy_url") {
      options.proxy_url = value;
    }
  }
  return options;
}

}  // namespace objstore
