/*
 * Turns the text that names a table into an object store plus the object path inside it. A
 * caller-supplied store wins outright, plain paths and drive letters go straight to the local
 * resolver, and other URLs are normalised and then dispatched on their scheme. Each branch fills
 * in a mutable ObjectStore value, which finish then passes through the caller's wrapper and
 * freezes behind a shared pointer to const. Errors travel back as Result values in the library's
 * own error type. Only the provider registry holds state that changes after construction, and a
 * mutex guards it.
 */
#include "quarn-io/object_store.h"

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "platform/objstore/azure_store.h"
#include "platform/objstore/gcs_store.h"
#include "platform/objstore/local_store.h"
#include "platform/objstore/memory_store.h"
#include "platform/objstore/s3_store.h"
#include "quarn-core/compute_pool.h"
#include "quarn-core/error.h"
#include "quarn-io/aws_credentials.h"
#include "quarn-io/traced.h"

namespace quarn_io {
namespace fs = std::filesystem;
using quarn_core::object_storage_error_to_quarn_error;
using quarn_core::path_error_to_quarn_error;

namespace {

// Default block sizes are 4 KiB for files and memory and 64 KiB for cloud and supplied stores. A
// block size given by the caller replaces them where a URL or a supplied store is resolved, but
// not for a plain path.
constexpr size_t kFileBlockSize = 4096;
constexpr size_t kCloudBlockSize = 65536;
constexpr size_t kLocalParallelism = 8;
constexpr size_t kCloudParallelism = 64;
// Part sizes must stay constant on this service's multipart uploads.
constexpr std::string_view kR2Domain = "r2.cloudflarestorage.com";

// Puts step, path and cause into one text, as in "resolving absolute /..: .. consumed root".
// Failures that come from the path text itself have no system code, so invalid_argument stands in
// for it.
QuarnError resolve_error(std::string_view step, std::string_view path, std::string cause,
                         std::error_code code = std::make_error_code(std::errc::invalid_argument)) {
  return QuarnError::io(std::make_unique<quarn_core::IoError>(
      quarn_core::IoError::with_text(code, fmt::format("{} {}: {}", step, path, cause))));
}

// Replaces a leading "~" only when it is the whole text or a separator follows. With HOME=/home/u,
// "~/x" becomes "/home/u/x", while "~user/x" stays as it is and is later taken as a relative name.
// Without HOME the text is also returned unchanged.
std::string expand_tilde(std::string_view text) {
  if (!text.starts_with("~")) return std::string(text);
  std::string_view rest = text.substr(1);
  if (!rest.empty() && rest.front() != '/' && rest.front() != '\\') return std::string(text);
  const char* home = std::getenv("HOME");
  if (home == nullptr) return std::string(text);
  return std::string(home) + std::string(rest);
}

// Lexical: the file system is asked only for the working folder.
Result<fs::path> make_absolute(std::string_view text) {
  // Walks the parts one by one over a starting folder. With the working folder /w, "a/../b/./c"
  // goes through /w/a, /w, /w/b and ends as /w/b/c; the folder a need not exist, and if it is a
  // link it is not followed. An empty text gives the working folder itself.
  fs::path input(text);
  fs::path out;
  if (input.is_relative()) {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (ec)
      return std::unexpected(
          resolve_error("getting current_dir while resolving absolute", text, ec.message(), ec));
    // Only the starting folder has its links resolved, which gives the parts below a canonical
    // base to build on.
    fs::path canonical = fs::canonical(cwd, ec);
    if (ec) return std::unexpected(resolve_error("canonicalizing", cwd.string(), ec.message(), ec));
    out = canonical;
  } else {
    out = "/";
  }
  for (const auto& part : input.relative_path()) {
    // A trailing separator shows up as an empty last part; skipping it makes "/t/" and "/t" equal.
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // Climbing above the root is an error rather than a stay at the root, so "/.." fails while
      // "/a/.." gives "/".
      if (out == out.root_path()) {
        return std::unexpected(resolve_error("resolving absolute", text, ".. consumed root"));
      }
      out = out.parent_path();
      continue;
    }
    out /= part;
  }
  return out;
}

// The tracing wrapper goes on here, so callers must not add it again. The retry count and the
// listing order keep the defaults of the struct.
ObjectStore local_settings(std::string scheme) {
  ObjectStore store;
  store.inner = traced(objstore::new_local_store());
  store.scheme = std::move(scheme);
  store.block_size = kFileBlockSize;
  store.io_parallelism = kLocalParallelism;
  return store;
}

Path url_object_path(const base::Url& url) {
  std::vector<std::string> segments = url.path_segments();
  std::vector<std::string_view> parts(segments.begin(), segments.end());
  return Path::from_parts(parts);
}

// Builds the bare S3 store; tracing, block size, parallelism and retries are added by
// configured_store. The URL and options are taken by value because both are changed here.
Result<ObjectStore> build_s3(base::Url url, StorageOptions options,
                             const ObjectStoreParams& params) {
  // The environment is merged first so that the retry settings, the region and the endpoint below
  // can all come from it.
  s3_options_from_env(options);
  cloud::RetryConfig retry = retry_config(options);
  objstore::StoreConfig config = storage_options_as_s3_config(options);
  std::optional<std::string> region;
  if (auto it = config.find("aws_region"); it != config.end()) {
    // The region comes from the configuration if it is there. Failing that, the service is asked
    // for the bucket's region, but only when no endpoint is set. With an endpoint and no region,
    // region stays empty and the credential step is left to choose one.
    region = it->second;
  } else if (!config.contains("aws_endpoint")) {
    if (!url.host() || url.host()->empty()) {
      return std::unexpected(quarn_core::invalid_input_error_owned(
          "Could not parse bucket from url: " + url.to_string()));
    }
    auto http = objstore::http_options_from_config(config);
    if (!http) return std::unexpected(object_storage_error_to_quarn_error(std::move(http.error())));
    auto found = objstore::s3_bucket_region(*url.host(), *http);
    if (!found)
      return std::unexpected(object_storage_error_to_quarn_error(std::move(found.error())));
    region = *found;
  }
  AwsCredentialChoice credential = build_aws_credential(params.credentials_refresh_offset,
                                                        params.aws_credentials, &config, region);
  // The region that came back with the credentials is written to the configuration, so the store
  // and its credentials agree on it.
  config["aws_region"] = credential.region;
  // Conditional puts use etags unless the caller has configured something else; try_emplace leaves
  // an existing entry alone.
  config.try_emplace("aws_conditional_put", "etag");
  ObjectStore store;
  auto endpoint = config.find("aws_endpoint");
  store.use_constant_size_upload_parts =
      endpoint != config.end() && endpoint->second.find(kR2Domain) != std::string::npos;
  // "s3+ddb" is turned into plain "s3" and the query, such as "?ddbTableName=commits", is dropped
  // before the store is built. The commit table name is no part of the object location.
  if (!url.set_scheme("s3")) return std::unexpected(QuarnError::internal("could not set scheme"));
  url.set_query(std::nullopt);
  auto built =
      objstore::new_s3_store_from_config(url.to_string(), config, credential.provider, retry);
  if (!built) return std::unexpected(object_storage_error_to_quarn_error(std::move(built.error())));
  store.inner = std::move(*built);
  store.scheme = "s3";
  return store;
}

Result<ObjectStore> build_gcs(const base::Url& url, StorageOptions options) {
  gcs_options_from_env(options);
  objstore::StoreConfig config = storage_options_as_gcs_config(options);
  // The token is looked up in the options by itself and overwrites an entry of the same key in the
  // converted configuration.
  if (auto token = storage_option_lookup(options, "google_storage_token")) {
    config["google_storage_token"] = *token;
  }
  auto built = objstore::new_gcs_store_from_config(url.to_string(), config);
  if (!built) return std::unexpected(object_storage_error_to_quarn_error(std::move(built.error())));
  ObjectStore store;
  store.inner = std::move(*built);
  store.scheme = "gs";
  return store;
}

Result<ObjectStore> build_azure(const base::Url& url, StorageOptions options) {
  azure_options_from_env(options);
  auto built = objstore::new_azure_store_from_config(url.to_string(),
                                                     storage_options_as_azure_config(options));
  if (!built) return std::unexpected(object_storage_error_to_quarn_error(std::move(built.error())));
  ObjectStore store;
  store.inner = std::move(*built);
  store.scheme = "az";
  return store;
}

// The last step of each successful resolution. The caller's wrapper receives the inner store as
// built so far, and what it returns is used as is. After this the settings can no longer be
// changed through the shared pointer.
ResolvedStore finish(ObjectStore store, Path path, const ObjectStoreParams& params) {
  if (params.store_wrapper) store.inner = params.store_wrapper(store.inner);
  return ResolvedStore{std::make_shared<const ObjectStore>(std::move(store)), std::move(path)};
}

Result<ResolvedStore> configured_store(const ObjectStoreRegistry& registry, base::Url url,
                                       const ObjectStoreParams& params) {
  StorageOptions options{params.storage_options.value_or(StorageOptionsMap{})};
  size_t retries = download_retry_count_option(options);
  // Normalising drops trailing slashes and passes local file URLs through their file path, so the
  // branches below see one spelling of a location.
  QUARN_ASSIGN_OR_RETURN(url, uri_to_url(url.to_string()));
  size_t file_block = params.block_size.value_or(kFileBlockSize);
  size_t cloud_block = params.block_size.value_or(kCloudBlockSize);
  const std::string scheme = url.scheme();
  ObjectStore store;
  if (scheme == "file" || scheme == "file-object-store") {
    // The decoded path is used because a file name on disk holds the real characters, not their
    // percent escapes. The resolver returns a const store, hence the copy before the block size is
    // set.
    QUARN_ASSIGN_OR_RETURN(auto resolved, resolve_local_path(url.decoded_path(), scheme));
    store = *resolved.store;
    store.block_size = file_block;
    return finish(std::move(store), std::move(resolved.path), params);
  }
  if (scheme == "memory") {
    // Memory access waits on no device, so parallelism follows the compute pool instead of a fixed
    // number.
    QUARN_ASSIGN_OR_RETURN(size_t threads, quarn_core::compute_thread_count());
    store.inner = new_memory_store();
    store.scheme = "memory";
    store.block_size = file_block;
    store.io_parallelism = threads;
    store.download_retry_count = retries;
    store.list_is_lexically_ordered = true;
    return finish(std::move(store), url_object_path(url), params);
  }
  if (scheme == "s3" || scheme == "s3+ddb" || scheme == "gs" || scheme == "az") {
    Path path = url_object_path(url);
    // The options are moved in just one of these branches, and this block always returns, so the
    // provider call further down still sees them whole.
    if (scheme == "gs") {
      QUARN_ASSIGN_OR_RETURN(store, build_gcs(url, std::move(options)));
    } else if (scheme == "az") {
      QUARN_ASSIGN_OR_RETURN(store, build_azure(url, std::move(options)));
    } else {
      QUARN_ASSIGN_OR_RETURN(store, build_s3(url, std::move(options), params));
    }
    store.inner = traced(std::move(store.inner));
    store.block_size = cloud_block;
    store.io_parallelism = kCloudParallelism;
    store.download_retry_count = retries;
    store.list_is_lexically_ordered = true;
    return finish(std::move(store), std::move(path), params);
  }
  // Providers are asked after the built-in schemes, so one registered for "s3" is not reached.
  // Their block size, parallelism and tracing are kept as returned; only the caller's wrapper is
  // applied on top.
  if (auto provider = registry.find(scheme)) {
    QUARN_ASSIGN_OR_RETURN(store, (*provider)(url, options));
    return finish(std::move(store), url_object_path(url), params);
  }
  return std::unexpected(object_storage_error_to_quarn_error(objstore::Error::not_supported(
      fmt::format("Unsupported URI scheme: {} in url {}", scheme, url.to_string()))));
}

}  // namespace

// A store without an inner store prints "null" there instead of being dereferenced.
std::string ObjectStore::debug() const {
  return fmt::format(
      "ObjectStore {{ inner: {}, scheme: \"{}\", block_size: {}, use_constant_size_upload_parts: "
      "{}, list_is_lexically_ordered: {}, io_parallelism: {}, download_retry_count: {} }}",
      inner ? inner->to_string() : "null", scheme, block_size, use_constant_size_upload_parts,
      list_is_lexically_ordered, io_parallelism, download_retry_count);
}

void ObjectStoreRegistry::insert(std::string scheme, StoreProvider provider) {
  std::lock_guard lock(mu_);
  // A second insert for the same scheme replaces the first provider.
  providers_[std::move(scheme)] = std::move(provider);
}

std::optional<StoreProvider> ObjectStoreRegistry::find(std::string_view scheme) const {
  std::lock_guard lock(mu_);
  auto it = providers_.find(scheme);
  if (it == providers_.end()) return std::nullopt;
  // Returns a copy, so the provider runs after the lock is released. It can then use the registry
  // itself, which would deadlock on this non-recursive mutex if the lock were still held.
  return it->second;
}

Result<ResolvedStore> store_from_uri(const ObjectStoreRegistry& registry, std::string_view uri,
                                     const ObjectStoreParams& params) {
  // A supplied store bypasses the uri argument altogether: scheme and object path come from the
  // URL that was supplied with it. It is not put in the tracing wrapper, and its listing counts as
  // unordered unless the caller says otherwise.
  if (params.store) {
    ObjectStore store;
    store.inner = params.store->store;
    store.scheme = params.store->url.scheme();
    store.block_size = params.block_size.value_or(kCloudBlockSize);
    store.io_parallelism = kCloudParallelism;
    store.use_constant_size_upload_parts = params.use_constant_size_upload_parts;
    store.list_is_lexically_ordered = params.list_is_lexically_ordered.value_or(false);
    return finish(std::move(store), url_object_path(params.store->url), params);
  }
  auto url = base::Url::parse(uri);
  // "C:/data/t" parses as a URL with the scheme "c", so a successful parse alone does not rule out
  // a local path.
  if (!url || url->has_drive_letter_scheme()) {
    QUARN_ASSIGN_OR_RETURN(auto resolved, resolve_local_path(uri, "file"));
    return finish(*resolved.store, std::move(resolved.path), params);
  }
  return configured_store(registry, std::move(*url), params);
}

Result<ResolvedStore> resolve_local_path(std::string_view text, std::string_view scheme) {
  std::string expanded = expand_tilde(text);
  QUARN_ASSIGN_OR_RETURN(fs::path absolute, make_absolute(expanded));
  if (absolute.empty()) {
    std::error_code ec;
    absolute = fs::current_path(ec);
    if (ec) return std::unexpected(quarn_core::io_error_to_quarn_error(ec, "current_dir"));
  }
  auto path = Path::from_absolute_path(absolute);
  if (!path) return std::unexpected(path_error_to_quarn_error(path.error()));
  return ResolvedStore{std::make_shared<const ObjectStore>(local_settings(std::string(scheme))),
                       std::move(*path)};
}

ObjectStorePtr local_store() {
  return std::make_shared<const ObjectStore>(local_settings("file"));
}

std::shared_ptr<objstore::ObjectStore> new_memory_store() {
  return traced(objstore::new_memory_store());
}

bool is_local_scheme(std::string_view scheme) {
  return scheme == "file";
}

Result<base::Url> uri_to_url(std::string_view uri) {
  auto parsed = base::Url::parse(uri);
  // The root URL is only a placeholder for a text that did not parse; it is replaced below or the
  // function returns an error.
  base::Url url = parsed ? std::move(*parsed) : *base::Url::parse("file:///");
  if (!parsed) {
    // The path names an existing table here: links are followed, and a missing path is a
    // missing dataset.
    std::error_code ec;
    fs::path absolute = fs::canonical(fs::path(uri), ec);
    if (ec) {
      return std::unexpected(QuarnError::dataset_not_found(
          std::string(uri), std::make_unique<quarn_core::IoError>(ec, "canonicalize")));
    }
    auto made = base::Url::from_file_path(absolute);
    if (!made) {
      return std::unexpected(QuarnError::invalid_table_location(fmt::format(
          "Could not construct a URL from canonicalized path: {}.\nSomething must be very wrong "
          "with the table path.",
          absolute.string())));
    }
    url = std::move(*made);
  } else if (url.scheme() == "file" &&
             (!url.host() || url.host()->empty() || *url.host() == "localhost")) {
    auto local = url.to_file_path();
    auto back = local ? base::Url::from_file_path(*local) : std::unexpected(local.error());
    if (!back) {
      return std::unexpected(QuarnError::invalid_table_location(
          fmt::format("Invalid table location: {}\nError: {}", uri, back.error().message())));
    }
    url = std::move(*back);
  }
  std::string path = url.path();
  while (!path.empty() && path.back() == '/') path.pop_back();
  url.set_path(path);
  return url;
}

}  // namespace quarn_io
