#pragma once

// Storage options: the text map that comes with a table URI, the typed settings read from
// it, the environment merges for each cloud, the conversions into the cloud stores'
// configuration maps, and the engine's I/O thread settings. Plain functions over values;
// the environment is read at the moment a function runs.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/cloud/http.h"
#include "platform/objstore/config.h"
#include "quarn-core/error.h"

namespace quarn_io {

using quarn_core::QuarnError;
using quarn_core::Result;

using StorageOptionsMap = std::map<std::string, std::string>;

// Options of one store build. Keys are case-sensitive for plain lookups; the typed
// readers compare keys without regard to ASCII case.
struct StorageOptions {
  StorageOptionsMap values;

  // The caller's map with "allow_http" taken from AZURE_STORAGE_ALLOW_HTTP,
  // AZURE_STORAGE_USE_HTTP and AWS_ALLOW_HTTP, in that order (the last one set wins and
  // overrides the caller's own "allow_http").
  static StorageOptions from_map(StorageOptionsMap map);
};

// The value under exactly `key`.
std::optional<std::string> storage_option_lookup(const StorageOptions& options,
                                                 std::string_view key);

// Typed readers: a value that is not an unsigned decimal number (optionally after one
// "+") or does not fit gives the default: 3, 10 and 180 seconds.
size_t download_retry_count_option(const StorageOptions& options);
size_t client_max_retries_option(const StorageOptions& options);
uint64_t client_retry_timeout_option(const StorageOptions& options);
// The cloud clients' retries: "client_max_retries" and "client_retry_timeout", backing off
// from 100 ms, doubling, to at most 15 s.
cloud::RetryConfig retry_config(const StorageOptions& options);

// Fill in the options of one cloud from environment variables whose lower-cased names are
// that cloud's configuration keys; options the caller gave always win.
void s3_options_from_env(StorageOptions& options);
void gcs_options_from_env(StorageOptions& options);
void azure_options_from_env(StorageOptions& options);

// The entries whose keys (lower-cased) are configuration keys of the cloud, under their
// canonical names; every other entry is dropped.
objstore::StoreConfig storage_options_as_s3_config(const StorageOptions& options);
objstore::StoreConfig storage_options_as_gcs_config(const StorageOptions& options);
objstore::StoreConfig storage_options_as_azure_config(const StorageOptions& options);

// `QUARN_IO_THREADS` when set, else `io_parallelism`. A value that is not an unsigned
// decimal number, or is 0 (a scheduler without I/O slots would never read), is
// `InvalidInput`.
Result<size_t> io_thread_count(size_t io_parallelism);

// `io_thread_count` × 32 MiB: the default byte budget of the I/O scheduler.
Result<uint64_t> default_io_buffer_size(size_t io_parallelism);

// Digits with at most one leading "+", fitting `uint64_t`; none otherwise.
std::optional<uint64_t> parse_plus_unsigned(std::string_view text);

}  // namespace quarn_io
