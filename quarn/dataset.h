#pragma once

// `Dataset`: one opened version of a table: the store holding its files, the commit handler
// that resolves and commits versions, the manifest of the version, the tag store and the
// session whose caches it shares. A dataset never changes once made; checking out another
// version gives a new one. Copies are cheap (shared manifest, store, handler and session)
// and independent; a dataset may be read from any thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "quarn-core/error.h"
#include "quarn-io/object_store.h"
#include "quarn-table/commit.h"
#include "quarn-table/manifest.h"
#include "quarn-table/naming.h"
#include "quarn/session.h"
#include "quarn/tags.h"

namespace quarn {

// The version a caller asks for: a number or a tag name.
struct VersionRef {
  std::variant<uint64_t, std::string> value;
  static VersionRef version(uint64_t n) { return VersionRef{n}; }
  static VersionRef tag(std::string name) { return VersionRef{std::move(name)}; }
};

struct Dataset {
  quarn_io::ObjectStorePtr object_store;
  quarn_table::CommitHandlerPtr commit_handler;
  std::string uri;  // as opened, unchanged
  quarn_io::Path base;
  quarn_table::ManifestPtr manifest;
  quarn_io::Path manifest_file;
  SessionPtr session;
  Tags tags;
  quarn_table::ManifestNamingScheme manifest_naming_scheme = quarn_table::ManifestNamingScheme::V2;

  uint64_t version() const { return manifest->version; }

  // The same table at version `n` (or the version a tag names), sharing store, handler and
  // session. This dataset is left as it is.
  Result<Dataset> checkout_version(uint64_t n) const;
  Result<Dataset> checkout_version(const VersionRef& ref) const;

  // Dataset { object_store: …, commit_handler: …, uri: "…", base: …, manifest: …,
  //   manifest_file: …, session: …, tags: …, manifest_naming_scheme: V2 }
  std::string debug() const;
};
using DatasetPtr = std::shared_ptr<const Dataset>;

// The manifest of a located version. A missing file is `DatasetNotFound`; reader feature
// flags this build lacks are `NotSupported`; dictionary values of the schema are loaded
// from the same file.
Result<quarn_table::Manifest> load_manifest(const quarn_io::ObjectStore& store,
                                            const quarn_table::ManifestLocation& location);

// Loads the dictionary values of the schema's dictionary-typed fields from the manifest
// file; reads nothing when there are none.
Result<void> load_manifest_dictionaries(const quarn_io::ObjectStore& store,
                                        const quarn_table::ManifestLocation& location,
                                        quarn_table::Manifest& manifest);

// A dataset around a manifest just read; no I/O. The tag store gets its own references.
Dataset make_dataset_from_manifest(quarn_io::ObjectStorePtr store, quarn_io::Path base,
                                   std::string uri, quarn_table::ManifestPtr manifest,
                                   quarn_io::Path manifest_file, SessionPtr session,
                                   quarn_table::CommitHandlerPtr commit_handler,
                                   quarn_table::ManifestNamingScheme naming_scheme);

// Manifest { version: 3, fragments: [0, 1], … } (a summary: the manifest can be large).
std::string manifest_debug(const quarn_table::Manifest& manifest);

}  // namespace quarn
