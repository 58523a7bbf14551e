/*
 * Keeps a database as a folder, local or in an object store, in which each table is a subfolder
 * named after it plus a fixed extension. Connecting splits the given address into a store, a base
 * path, a base URI and a leftover query string, and those fields drive the later calls. Creating
 * and opening go through a table URI built from the base URI, with the connection's storage
 * options and optional mirroring wrapper merged into the request's parameters first. Listing and
 * dropping work on the base path directly. Creation tries the write first and falls back to
 * opening when the dataset turns out to exist and the mode allows it.
 */
#include "quarndb/listing_database.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "platform/base/log.h"
#include "platform/base/quoted.h"
#include "platform/base/url.h"
#include "platform/objstore/local_store.h"
#include "quarn-io/store_ops.h"
#include "quarn-table/commit.h"
#include "quarn/dataset/write/insert.h"
#include "quarndb/mirroring_store.h"
#include "quarndb/table_name.h"
#include "quarndb/write_source.h"

namespace quarndb {

namespace fs = std::filesystem;
using quarn_core::QuarnErrorKind;

namespace {

constexpr std::string_view kRedacted = "** redacted **";

// Folds A to Z and leaves other bytes as they are, so the result does not depend on the locale and
// multi-byte text passes through unchanged.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return out;
}

// Matches exactly, with no trimming or case folding: "True" or "1" is an error, not a default.
Result<bool> parse_v2_manifest_paths(std::string_view value) {
  if (value == "true") return true;
  if (value == "false") return false;
  return std::unexpected(DatabaseError::invalid_input(
      fmt::format("enable_v2_manifest_paths must be a boolean, received {}", value)));
}

// The returned view points into the map's own string, so it is good only while that entry stays in
// place and unmodified. A missing key gives nullopt, which differs from a key present with an
// empty value.
std::optional<std::string_view> option(const quarn_io::StorageOptionsMap& options,
                                       std::string_view key) {
  auto it = options.find(std::string(key));
  if (it == options.end()) return std::nullopt;
  return it->second;
}

// application/x-www-form-urlencoded, as a URL's query pairs are serialised.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs) {
  auto encode = [](std::string_view text) {
    std::string out;
    for (char c : text) {
      // The unsigned cast keeps bytes from 0x80 up positive, so the ranges below and the two-digit
      // hex form come out right: byte 0xE9 becomes "%E9".
      unsigned char u = static_cast<unsigned char>(c);
      bool plain = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
                   u == '*' || u == '-' || u == '.' || u == '_';
      if (plain) {
        out += c;
      } else if (u == ' ') {
        out += '+';
      } else {
        out += fmt::format("%{:02X}", u);
      }
    }
    return out;
  };
  std::string out;
  for (const auto& [key, value] : pairs) {
    // Each written pair contains at least "=", so a non-empty buffer means a pair came before and
    // a separator is due. The pair ("a b", "x&y") gives "a+b=x%26y".
    if (!out.empty()) out += '&';
    out += encode(key) + "=" + encode(value);
  }
  return out;
}

// Strict check: the lead byte gives the sequence length, the continuation bytes are folded in six
// bits at a time, and the decoded value is then range-checked. C3 A9 gives (0x03 << 6) | 0x29 =
// 0xE9 and passes. Empty text passes too.
bool is_utf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    size_t extra;
    uint32_t code;
    if (lead < 0x80) {
      extra = 0, code = lead;
    } else if ((lead >> 5) == 0x6) {
      extra = 1, code = lead & 0x1F;
    } else if ((lead >> 4) == 0xE) {
      extra = 2, code = lead & 0x0F;
    } else if ((lead >> 3) == 0x1E) {
      extra = 3, code = lead & 0x07;
    } else {
      return false;
    }
    // Catches a sequence cut off by the end of the text and keeps the loop below within bounds. A
    // lone C3 as last byte leaves 1 byte with extra = 1, so 1 <= 1 fails it.
    if (text.size() - i <= extra) return false;
    for (size_t k = 1; k <= extra; ++k) {
      const unsigned char next = static_cast<unsigned char>(text[i + k]);
      if ((next >> 6) != 0x2) return false;
      code = (code << 6) | (next & 0x3F);
    }
    // Smallest code point that needs each length, indexed by the number of continuation bytes. It
    // rejects overlong forms: C0 80 decodes to 0, below the 0x80 needed for two bytes. Surrogates
    // and values above 0x10FFFF are refused alongside.
    static constexpr uint32_t kSmallest[] = {0, 0x80, 0x800, 0x10000};
    if (code < kSmallest[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
      return false;
    }
    i += extra + 1;
  }
  return true;
}

// Creates the folder with its missing parents; the error names `uri`, not the folder.
Result<void> ensure_local_dir(const fs::path& dir, std::string_view uri) {
  std::error_code ec;
  bool present = fs::exists(dir, ec);
  if (!ec && !present) fs::create_directories(dir, ec);
  if (ec) return std::unexpected(DatabaseError::create_dir(std::string(uri), ec));
  return {};
}

// The flag is a function-level static, so the warning appears once per process however many
// connections name an engine.
void warn_engine_once() {
  static std::once_flag warned;
  std::call_once(warned, [] {
    base::log_warn(kListingLogTarget,
                   "Specifying engine is not a publicly supported feature in quarndb yet. THE "
                   "API WILL CHANGE");
  });
}

// A record-batch stream read as a blocking reader, so that streams and readers share
// one way into a table.
class StreamReader final : public quarn_sql::SyncBatchReader {
 public:
  explicit StreamReader(quarn::WriteStream stream) : stream_(std::move(stream)) {}
  columnar::SchemaRef schema() const override { return stream_.schema; }
  // Folds the stream's three outcomes into the reader's contract: an exhausted stream becomes a
  // default-constructed batch reference, which marks the end, a failed item becomes an error, and
  // a good item is moved out.
  quarn_core::Result<columnar::RecordBatchRef> next() override {
    auto item = stream_.batches.next();
    if (!item) return columnar::RecordBatchRef();
    if (!item->has_value()) return std::unexpected(std::move(*item).error());
    return std::move(**item);
  }

 private:
  quarn::WriteStream stream_;
};

// Reads the schema without consuming the data. It has to run before into_reader, which moves the
// reader or stream out of the same variant.
columnar::SchemaRef data_schema(const InitialTableData& data) {
  struct Visit {
    columnar::SchemaRef operator()(const InitialTableData::Reader& r) const {
      return r.reader->schema();
    }
    columnar::SchemaRef operator()(const InitialTableData::Stream& s) const {
      return s.stream.schema;
    }
    columnar::SchemaRef operator()(const InitialTableData::EmptyTable& e) const {
      return e.definition.schema;
    }
  };
  return std::visit(Visit{}, data.data);
}

// Takes the data by value and visits it through non-const references, so the reader or stream can
// be moved out rather than copied. An empty table becomes a stream with zero batches that still
// carries its schema, which lets it take the same write path as real data.
std::unique_ptr<quarn_sql::SyncBatchReader> into_reader(InitialTableData data) {
  struct Visit {
    std::unique_ptr<quarn_sql::SyncBatchReader> operator()(InitialTableData::Reader& r) const {
      return std::move(r.reader);
    }
    std::unique_ptr<quarn_sql::SyncBatchReader> operator()(InitialTableData::Stream& s) const {
      return std::make_unique<StreamReader>(std::move(s.stream));
    }
    std::unique_ptr<quarn_sql::SyncBatchReader> operator()(InitialTableData::EmptyTable& e) const {
      return std::make_unique<StreamReader>(
          quarn::WriteStream{e.definition.schema, quarn_sql::BatchStream::from_values({})});
    }
  };
  return std::visit(Visit{}, data.data);
}

std::string optional_interval_debug(const std::optional<Duration>& interval) {
  return interval ? "Some(" + interval_text(interval) + ")" : "None";
}

// Keys are printed as they are; a value is replaced by the marker when its key counts as secret.
// An empty map prints "{}".
std::string storage_options_debug(const quarn_io::StorageOptionsMap& options) {
  std::string out;
  for (const auto& [key, value] : options) {
    if (!out.empty()) out += ", ";
    out +=
        base::debug_quoted(key) + ": " +
        (is_secret_storage_option(key) ? base::debug_quoted(kRedacted) : base::debug_quoted(value));
  }
  return "{" + out + "}";
}

}  // namespace

// Judges by key name alone, ignoring ASCII case. The listed words match anywhere in the key, while
// "key" counts only at the end: "aws_secret_access_key" is secret, but "aws_access_key_id" ends in
// "id" and contains none of the words.
bool is_secret_storage_option(std::string_view key) {
  const std::string lower = ascii_lower(key);
  for (std::string_view part : {"secret", "token", "password", "sas"}) {
    if (lower.find(part) != std::string::npos) return true;
  }
  // Account keys, access keys, service-account keys; "aws_access_key_id" names no secret.
  return lower.ends_with("key");
}

std::string NewTableConfig::debug() const {
  return fmt::format(
      "NewTableConfig {{ data_storage_version: {}, enable_v2_manifest_paths: {} }}",
      data_storage_version ? fmt::format("Some({})", data_storage_version->debug()) : "None",
      enable_v2_manifest_paths ? fmt::format("Some({})", *enable_v2_manifest_paths) : "None");
}

// An absent option leaves its field unset rather than filling in a default, so table creation can
// tell "not configured" from a chosen value and look elsewhere. A malformed value fails the whole
// call.
Result<NewTableConfig> new_table_config_from_options(const quarn_io::StorageOptionsMap& options) {
  NewTableConfig config;
  if (auto version = option(options, kDataStorageVersionOption)) {
    QUARN_ASSIGN_OR_RETURN(config.data_storage_version,
                           quarn_encoding::QuarnFileVersion::parse(*version));
  }
  if (auto flag = option(options, kV2ManifestPathsOption)) {
    QUARN_ASSIGN_OR_RETURN(config.enable_v2_manifest_paths, parse_v2_manifest_paths(*flag));
  }
  return config;
}

Result<std::shared_ptr<ListingDatabase>> ListingDatabase::connect(
    std::string_view uri, const quarn_io::StorageOptionsMap& storage_options,
    std::optional<Duration> read_consistency_interval) {
  auto url = base::Url::parse(uri);
  // Parsed before a store is resolved or a folder made, so a bad option fails the connection
  // without leaving a directory behind.
  QUARN_ASSIGN_OR_RETURN(NewTableConfig config, new_table_config_from_options(storage_options));
  quarn_io::ObjectStoreRegistry registry;
  // A string that is no URL is taken as a path. So is one such as "C:\data", whose drive letter
  // would otherwise be read as a URL scheme.
  if (!url || url->has_drive_letter_scheme()) {
    // The connection's storage options are not used for a local folder's store.
    QUARN_ASSIGN_OR_RETURN(quarn_io::ResolvedStore resolved,
                           quarn_io::store_from_uri(registry, uri, {}));
    if (resolved.store->scheme == "file") {
      auto local = resolved.path.to_filesystem_path("/");
      if (!local) {
        return std::unexpected(DatabaseError::create_dir(
            std::string(uri), std::make_error_code(std::errc::invalid_argument)));
      }
      QUARN_TRY(ensure_local_dir(*local, uri));
    }
    // Storage options stay empty here, so later table requests inherit none from the connection.
    // The new-table settings still apply, because they were already parsed into config.
    return std::make_shared<ListingDatabase>(Fields{
        .object_store = std::move(resolved.store),
        .query_string = std::nullopt,
        .uri = std::string(uri),
        .base_path = std::move(resolved.path),
        .store_wrapper = nullptr,
        .read_consistency_interval = read_consistency_interval,
        .storage_options = {},
        .new_table_config = config,
    });
  }

  std::optional<std::string> engine;
  std::optional<std::string> mirrored_store;
  std::vector<std::pair<std::string, std::string>> kept;
  // Takes out the two parameters meant for this layer and keeps the rest in order for the table
  // URIs. If a parameter is repeated, the last one wins.
  for (auto& [key, value] : url->query_pairs()) {
    if (key == "engine") {
      engine = std::move(value);
    } else if (key == "mirroredStore") {
#ifdef _WIN32
      return std::unexpected(
          DatabaseError::not_supported("mirrored store is not supported on windows"));
#endif
      mirrored_store = std::move(value);
    } else {
      kept.emplace_back(std::move(key), std::move(value));
    }
  }
  std::string query_string = form_encode(kept);
  // The query has to leave the base URI, because table names are appended to it as path segments;
  // derive_table_uri puts the query back after the name.
  url->set_query(std::nullopt);
  const std::string plain_uri = url->to_string();
  std::string base_uri = plain_uri;
  if (engine) {
    warn_engine_once();
    const std::string& scheme = url->scheme();
    if (size_t at = base_uri.find(scheme); at != std::string::npos) {
      base_uri.replace(at, scheme.size(), scheme + "+" + *engine);
    }
  }

  quarn_io::ObjectStoreParams params;
  params.storage_options = storage_options;
  QUARN_ASSIGN_OR_RETURN(quarn_io::ResolvedStore resolved,
                         quarn_io::store_from_uri(registry, plain_uri, params));
  if (resolved.store->scheme == "file") {
    auto local = url->to_file_path();
    if (!local) {
      return std::unexpected(
          DatabaseError::create_dir(plain_uri, std::make_error_code(std::errc::invalid_argument)));
    }
    QUARN_TRY(ensure_local_dir(*local, plain_uri));
  }
  quarn_io::StoreWrapper store_wrapper;
  if (mirrored_store) {
    // The folder must exist: a mirror that cannot be rooted is refused, not skipped.
    QUARN_ASSIGN_OR_RETURN(std::shared_ptr<objstore::ObjectStore> mirror,
                           objstore::new_local_store_with_prefix(*mirrored_store));
    store_wrapper = MirroringObjectStoreWrapper(std::move(mirror)).as_store_wrapper();
  }
  return std::make_shared<ListingDatabase>(Fields{
      .object_store = std::move(resolved.store),
      .query_string = std::move(query_string),
      .uri = std::move(base_uri),
      .base_path = std::move(resolved.path),
      .store_wrapper = std::move(store_wrapper),
      .read_consistency_interval = read_consistency_interval,
      .storage_options = storage_options,
      .new_table_config = config,
  });
}

// Joins base URI, name and extension, then appends the stored query. For base "/data/db" and name
// "t" the path is "/data/db/t." plus the extension. The UTF-8 check covers the joined path, before
// the query is added.
Result<std::string> ListingDatabase::derive_table_uri(std::string_view name) const {
  QUARN_TRY(validate_table_name(name));
  std::string folder = fmt::format("{}.{}", name, kTableExtension);
  std::string joined = (fs::path(f_.uri) / folder).string();
  if (!is_utf8(joined)) {
    return std::unexpected(
        DatabaseError::invalid_table_name(std::string(name), "Name is not valid URL"));
  }
  if (f_.query_string) joined += "?" + *f_.query_string;
  return joined;
}

std::string ListingDatabase::debug() const {
  return fmt::format(
      "ListingDatabase {{ object_store: {}, query_string: {}, uri: {}, base_path: Path {{ raw: {} "
      "}}, store_wrapper: {}, read_consistency_interval: {}, storage_options: {}, "
      "new_table_config: {} }}",
      f_.object_store ? f_.object_store->debug() : "None",
      f_.query_string ? "Some(" + base::debug_quoted(*f_.query_string) + ")" : "None",
      base::debug_quoted(f_.uri), base::debug_quoted(f_.base_path.as_str()),
      f_.store_wrapper ? "Some(StoreWrapper)" : "None",
      optional_interval_debug(f_.read_consistency_interval),
      storage_options_debug(f_.storage_options), f_.new_table_config.debug());
}

std::string ListingDatabase::display() const {
  return fmt::format("ListingDatabase(uri={}, read_consistency_interval={})", f_.uri,
                     interval_text(f_.read_consistency_interval));
}

// Lists the base folder and keeps entries carrying the table extension, returned without it. Other
// files and folders there are ignored.
Result<std::vector<std::string>> ListingDatabase::db_table_names(
    const ListTablesRequest& request) const {
  QUARN_ASSIGN_OR_RETURN(std::vector<std::string> entries,
                         quarn_io::read_dir(*f_.object_store, f_.base_path.as_str()));
  std::vector<std::string> names;
  for (std::string& entry : entries) {
    // Splitting at the last dot keeps earlier dots in the name. An entry whose only dot comes
    // first is skipped, since it would give an empty table name.
    size_t dot = entry.rfind('.');
    if (dot == std::string::npos || dot == 0) continue;
    if (std::string_view(entry).substr(dot + 1) != kTableExtension) continue;
    entry.resize(dot);
    names.push_back(std::move(entry));
  }
  std::sort(names.begin(), names.end());  // byte order: char_traits compares unsigned
  // Paging relies on the sort above. upper_bound drops names up to and including after_name, which
  // need not exist: from a, b, c, both "b" and "bb" leave just c. The limit is applied afterwards,
  // so it counts names of the requested page.
  if (request.after_name) {
    names.erase(names.begin(), std::upper_bound(names.begin(), names.end(), *request.after_name));
  }
  if (request.max_names && names.size() > *request.max_names) names.resize(*request.max_names);
  return names;
}

// Fills in the connection's options and, on return, guarantees that params and its option map are
// both engaged; callers dereference them without checking. The returned reference points into
// params, so it lasts only while that map is neither replaced nor destroyed.
const quarn_io::StorageOptionsMap& ListingDatabase::merge_storage_options(
    std::optional<quarn_io::ObjectStoreParams>& params) const {
  if (!params) params.emplace();
  if (!params->storage_options) params->storage_options.emplace();
  for (const auto& [key, value] : f_.storage_options) {
    params->storage_options->try_emplace(key, value);  // the request's own entries win
  }
  return *params->storage_options;
}

// The connection's wrapper is never combined with one from the request: having both is an error,
// so neither is silently dropped. Without a connection wrapper, the request's own stays untouched.
Result<void> ListingDatabase::install_store_wrapper(quarn_io::ObjectStoreParams& params) const {
  if (!f_.store_wrapper) return {};
  if (params.store_wrapper) {
    return std::unexpected(
        DatabaseError::other("can not patch param because object store is already set"));
  }
  params.store_wrapper = f_.store_wrapper;
  return {};
}

Result<TableRef> ListingDatabase::db_create_table(NewTableRequest request) const {
  QUARN_ASSIGN_OR_RETURN(std::string table_uri, derive_table_uri(request.name));
  quarn::WriteSettings settings =
      request.write_settings ? std::move(*request.write_settings) : quarn::WriteSettings{};
  const quarn_io::StorageOptionsMap& merged = merge_storage_options(settings.store_options);
  // Order of precedence for the file version: the connection's parsed setting, then the merged
  // storage options, then whatever the write settings already held. A request's option therefore
  // wins in the merged map but does not override a version set at connection level. The manifest
  // path flag below follows the same order.
  if (f_.new_table_config.data_storage_version) {
    settings.file_version = f_.new_table_config.data_storage_version;
  } else if (auto version = option(merged, kDataStorageVersionOption)) {
    QUARN_ASSIGN_OR_RETURN(settings.file_version,
                           quarn_encoding::QuarnFileVersion::parse(*version));
  }
  if (f_.new_table_config.enable_v2_manifest_paths) {
    settings.use_v2_manifest_paths = *f_.new_table_config.enable_v2_manifest_paths;
  } else if (auto flag = option(merged, kV2ManifestPathsOption)) {
    QUARN_ASSIGN_OR_RETURN(settings.use_v2_manifest_paths, parse_v2_manifest_paths(*flag));
  }
  // Just the overwrite mode touches the write mode here. For the other modes the settings keep the
  // caller's value or the default, and an existing dataset is dealt with after the write reports
  // it.
  if (std::holds_alternative<NewTableMode::Overwrite>(request.mode.mode)) {
    settings.mode = quarn::TableWriteMode::Overwrite;
  }
  // Captured now because the write below moves the initial data away, and the open-if-exists path
  // still needs the schema for its comparison.
  columnar::SchemaRef schema = data_schema(request.initial_data);
  QUARN_TRY(install_store_wrapper(*settings.store_options));

  // The lambda gathers failures from preparing the source and from the insert into one result, so
  // that the error kind can be examined instead of returning at once. The builder holds a pointer
  // to settings, which outlives the call.
  auto written = [&]() -> quarn_core::Result<quarn::Dataset> {
    QUARN_ASSIGN_OR_RETURN(SourceStreamAndSchema source,
                           source_stream_and_schema(into_reader(std::move(request.initial_data))));
    quarn::InsertBuilder builder{table_uri, &settings};
    return quarn::insert_builder_execute(builder, source.schema, std::move(source.stream));
  }();
  if (written) {
    return NativeTable::from_dataset(request.name, table_uri, std::move(*written),
                                     f_.read_consistency_interval);
  }
  if (written.error().kind() != QuarnErrorKind::DatasetAlreadyExists) {
    return std::unexpected(DatabaseError(std::move(written).error()));
  }
  auto* open_if_exists = std::get_if<NewTableMode::OpenIfExists>(&request.mode.mode);
  if (open_if_exists == nullptr) {
    return std::unexpected(DatabaseError::table_already_exists(request.name));
  }
  // The table exists and the mode accepts that, so it is opened and the initial data is not
  // written to it. The callback receives the whole open request and its return value replaces it,
  // so it can change the read settings.
  TableOpenRequest open{request.name, std::nullopt};
  if (open_if_exists->callback) open = open_if_exists->callback(std::move(open));
  QUARN_ASSIGN_OR_RETURN(TableRef table, db_open_table(std::move(open)));
  QUARN_ASSIGN_OR_RETURN(columnar::SchemaRef existing, table->table_schema());
  // Field metadata and schema metadata count: a table made for other column definitions is
  // another table.
  if (!(*existing == *schema)) {
    return std::unexpected(
        DatabaseError::schema("Provided schema does not match existing table schema"));
  }
  return table;
}

// Uses the same URI, option merge and wrapper steps as creation, so a table is reached the same
// way by both. A missing dataset is reported as table-not-found under the requested name; other
// load errors are passed on wrapped.
Result<TableRef> ListingDatabase::db_open_table(TableOpenRequest request) const {
  QUARN_ASSIGN_OR_RETURN(std::string table_uri, derive_table_uri(request.name));
  quarn::OpenParams params = request.read_settings.value_or(quarn::OpenParams{});
  // Called for its effect on store_params; it also makes the dereference on the next line valid.
  merge_storage_options(params.store_params);
  QUARN_TRY(install_store_wrapper(*params.store_params));
  quarn::DatasetBuilder builder = quarn::DatasetBuilder::from_uri(table_uri);
  builder.with_open_params(params);
  auto loaded = builder.load();
  if (!loaded) {
    if (loaded.error().kind() == QuarnErrorKind::DatasetNotFound) {
      return std::unexpected(DatabaseError::table_not_found(request.name));
    }
    return std::unexpected(DatabaseError(std::move(loaded).error()));
  }
  return NativeTable::from_dataset(request.name, table_uri, std::move(*loaded),
                                   f_.read_consistency_interval);
}

// Fails for any pair of names without touching storage.
Result<void> ListingDatabase::db_rename_table(std::string_view, std::string_view) const {
  return std::unexpected(
      DatabaseError::not_supported("rename_table is not supported in QuarnDB OSS"));
}

Result<void> ListingDatabase::db_drop_table(std::string_view name) const {
  return remove_tables({std::string(name)});
}

// Works from the listing, so entries without the table extension stay in the folder.
Result<void> ListingDatabase::db_drop_all_tables() const {
  QUARN_ASSIGN_OR_RETURN(std::vector<std::string> names, db_table_names({}));
  return remove_tables(names);
}

// Removes the tables one after another and stops at the first failure. There is no rollback: if
// the second of three names fails, the first is already gone and the third is untouched.
Result<void> ListingDatabase::remove_tables(const std::vector<std::string>& names) const {
  quarn_io::ObjectStoreParams params;
  params.storage_options = f_.storage_options;
  std::string uri = f_.uri;
  if (f_.query_string) uri += "?" + *f_.query_string;
  QUARN_ASSIGN_OR_RETURN(quarn_table::CommitHandlerPtr handler,
                         quarn_table::commit_handler_from_url(uri, &params));
  for (const std::string& name : names) {
    quarn_io::Path folder = f_.base_path.child(fmt::format("{}.{}", name, kTableExtension));
    // The commit handler's entries for the table go before its folder. If this step fails, the
    // folder has not yet been removed.
    QUARN_TRY(handler->delete_table_entries(folder));
    auto removed = quarn_io::remove_dir_all(*f_.object_store, folder);
    if (!removed) {
      // On a local store a missing folder means that the table does not exist, so the error names
      // the table. For other schemes the store's own error is passed on, even when its kind is
      // NotFound.
      if (quarn_io::is_local_scheme(f_.object_store->scheme) &&
          removed.error().kind() == QuarnErrorKind::NotFound) {
        return std::unexpected(DatabaseError::table_not_found(name));
      }
      return std::unexpected(DatabaseError(std::move(removed).error()));
    }
  }
  return {};
}

}  // namespace quarndb
