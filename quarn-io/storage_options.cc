/*
 * Turns a text map of storage options into typed retry settings and per-cloud configuration maps,
 * and works out the I/O thread count and byte budget. The cloud-specific functions are thin
 * wrappers that pass a key-translating function to one shared merge or conversion helper.
 * Environment values have to be merged into the options before the conversion, which looks only at
 * the map. Malformed numbers in options fall back to defaults, while a malformed thread count is
 * returned as an error. Nothing is cached, so each call reads its inputs again.
 */
#include "quarn-io/storage_options.h"

#include <fmt/format.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <limits>

extern char** environ;

namespace quarn_io {
namespace {

// Changes only A to Z, whatever the locale, and leaves other bytes as they are.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return out;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

// The first key in map order that matches without regard to case decides. If its value does not
// parse, the result is empty and later spellings of the key are not tried.
std::optional<uint64_t> typed_option(const StorageOptions& options, std::string_view key) {
  for (const auto& [k, v] : options.values) {
    if (ascii_iequal(k, key)) return parse_plus_unsigned(v);
  }
  return std::nullopt;
}

using Canonical = std::optional<std::string_view> (*)(std::string_view);

void merge_env(StorageOptions& options, Canonical canonical) {
  // `environ` itself can be null, for example after `clearenv`, hence the check before the first
  // entry is read.
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    // Splitting at the first '=' keeps any further ones in the value: "a=b=c" gives name "a" and
    // value "b=c".
    size_t eq = text.find('=');
    if (eq == std::string_view::npos) continue;
    // The lower-cased name is a temporary that is gone after this statement, so the view
    // `canonical` returns must not point into it.
    auto key = canonical(ascii_lower(text.substr(0, eq)));
    if (!key) continue;
    // `try_emplace` leaves an existing entry under the canonical name untouched; of two variables
    // with the same canonical name, the earlier in `environ` stays.
    options.values.try_emplace(std::string(*key), std::string(text.substr(eq + 1)));
  }
}

objstore::StoreConfig as_config(const StorageOptions& options, Canonical canonical) {
  objstore::StoreConfig config;
  for (const auto& [k, v] : options.values) {
    // When several keys share a canonical name, the last in map order overwrites the others.
    if (auto key = canonical(ascii_lower(k))) config[std::string(*key)] = v;
  }
  return config;
}

}  // namespace

std::optional<uint64_t> parse_plus_unsigned(std::string_view text) {
  // `std::from_chars` does not accept a leading '+', so one is removed here: "+7" gives 7, while
  // "++7" fails the digit check below.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Digits alone can still overflow: 18446744073709551616 is one past the largest `uint64_t` and
  // gives none.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

StorageOptions StorageOptions::from_map(StorageOptionsMap map) {
  StorageOptions options{std::move(map)};
  for (const char* name :
       {"AZURE_STORAGE_ALLOW_HTTP", "AZURE_STORAGE_USE_HTTP", "AWS_ALLOW_HTTP"}) {
    // A variable set to an empty string counts as set and overrides too.
    if (const char* value = std::getenv(name)) options.values["allow_http"] = value;
  }
  return options;
}

std::optional<std::string> storage_option_lookup(const StorageOptions& options,
                                                 std::string_view key) {
  auto it = options.values.find(std::string(key));
  if (it == options.values.end()) return std::nullopt;
  return it->second;
}

size_t download_retry_count_option(const StorageOptions& options) {
  return size_t(typed_option(options, "download_retry_count").value_or(3));
}
size_t client_max_retries_option(const StorageOptions& options) {
  return size_t(typed_option(options, "client_max_retries").value_or(10));
}
uint64_t client_retry_timeout_option(const StorageOptions& options) {
  return typed_option(options, "client_retry_timeout").value_or(180);
}

void s3_options_from_env(StorageOptions& options) {
  merge_env(options, objstore::canonical_s3_key);
}
void gcs_options_from_env(StorageOptions& options) {
  merge_env(options, objstore::canonical_gcs_key);
}
void azure_options_from_env(StorageOptions& options) {
  merge_env(options, objstore::canonical_azure_key);
}

objstore::StoreConfig storage_options_as_s3_config(const StorageOptions& options) {
  return as_config(options, objstore::canonical_s3_key);
}
objstore::StoreConfig storage_options_as_gcs_config(const StorageOptions& options) {
  return as_config(options, objstore::canonical_gcs_key);
}
objstore::StoreConfig storage_options_as_azure_config(const StorageOptions& options) {
  return as_config(options, objstore::canonical_azure_key);
}

Result<size_t> io_thread_count(size_t io_parallelism) {
  const char* value = std::getenv("QUARN_IO_THREADS");
  if (value == nullptr) return io_parallelism;
  std::string_view text(value);
  // Stricter than `parse_plus_unsigned`: "+8" is refused here, and so is a variable that is set
  // but empty.
  bool digits = !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
  auto parsed = digits ? parse_plus_unsigned(text) : std::nullopt;
  // The range check matters where `size_t` is narrower than 64 bits, as the cast below would cut
  // the value short.
  if (!parsed || *parsed > std::numeric_limits<size_t>::max()) {
    return std::unexpected(quarn_core::invalid_input_error_owned(
        fmt::format("QUARN_IO_THREADS must be an unsigned integer, got \"{}\"", text)));
  }
  if (*parsed == 0) {
    return std::unexpected(quarn_core::invalid_input_error(
        "QUARN_IO_THREADS must be at least 1: with no I/O threads no read would ever start"));
  }
  return size_t(*parsed);
}

Result<uint64_t> default_io_buffer_size(size_t io_parallelism) {
  QUARN_ASSIGN_OR_RETURN(size_t threads, io_thread_count(io_parallelism));
  // For example, 8 threads give 268435456 bytes. The multiplication is done in 64 bits even where
  // `size_t` is narrower.
  return uint64_t(threads) * 33554432ull;
}

cloud::RetryConfig retry_config(const StorageOptions& options) {
  cloud::RetryConfig retry;
  retry.initial_backoff = std::chrono::milliseconds(100);
  retry.max_backoff = std::chrono::milliseconds(15000);
  retry.base = 2.0;
  retry.max_retries = client_max_retries_option(options);
  retry.retry_timeout = std::chrono::seconds(client_retry_timeout_option(options));
  return retry;
}

}  // namespace quarn_io
