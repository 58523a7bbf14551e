#pragma once

// Tags: names for table versions, kept as small JSON files under the table's
// "_refs/tags" folder ("<name>.json" holding {"version": n, "manifestSize": bytes}). The
// engine reads them only; it never writes, moves or deletes a tag file.
//
// Stateless functions and an immutable `Tags` value; all thread-safe.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quarn-core/error.h"
#include "quarn-io/object_store.h"
#include "quarn-table/commit.h"

namespace quarn {

using quarn_core::Result;

inline constexpr std::string_view kRefsDir = "_refs";  // stored
inline constexpr std::string_view kTagsDir = "tags";   // stored

struct TagContents {
  uint64_t version = 0;
  uint64_t manifest_size = 0;  // carried along, not used
  friend bool operator==(const TagContents&, const TagContents&) = default;
};

// `InvalidRef` with the first rule the name breaks: empty; a character other than a
// Unicode letter or digit, '.', '-' or '_'; a leading or trailing '.'; a ".lock" ending;
// "..".
Result<void> validate_ref_name(std::string_view name);

// base/_refs/tags and base/_refs/tags/<tag>.json
quarn_io::Path tags_folder_path(const quarn_io::Path& base);
quarn_io::Path tag_file_path(const quarn_io::Path& base, std::string_view tag);

// The object form, other members ignored, or the array form [version, manifestSize]. A
// member twice, a missing member or a value of the wrong type is `Arrow` with the reader's
// text; bytes that are not UTF-8 are `InvalidInput`.
Result<TagContents> parse_tag_contents(std::string_view text);
// Fetch failures are `IO`.
Result<TagContents> read_tag_contents(const quarn_io::ObjectStore& store,
                                      const quarn_io::Path& path);
// The tag names of a listing of the tags folder: the ".json" file names without it.
std::vector<std::string> tag_names_from_listing(const std::vector<quarn_io::Path>& listed);

// The tag store of one table: its own references to the table's store and handler.
struct Tags {
  quarn_io::ObjectStorePtr object_store;
  quarn_table::CommitHandlerPtr commit_handler;
  quarn_io::Path base;

  // The version the tag names: the name is checked first (`InvalidRef`, no request); a
  // missing tag file is `RefNotFound` "tag <tag> does not exist".
  Result<uint64_t> tag_version(std::string_view tag) const;

  // Tags { object_store: …, commit_handler: …, base: Path { raw: "…" } }
  std::string debug() const;
};

// Path { raw: "…" }
std::string path_debug(const quarn_io::Path& path);

}  // namespace quarn
