/*
 * Turns a located manifest file into an opened `Dataset`. Checking out a version asks the commit
 * handler where that version's manifest lies, reads and vets it, fills in its dictionary values
 * and wraps the result with the store, handler and session of the dataset it came from. A tag
 * takes the same path once its version number is known. The manifest is altered while it is loaded
 * and becomes shared and const when the dataset is built, so changes to it must come before that.
 */
#include "quarn/dataset.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <vector>

#include "quarn-core/datatypes/schema.h"
#include "quarn-file/reader.h"
#include "quarn-io/object_reader.h"

namespace quarn {

using quarn_core::QuarnError;
using quarn_table::Manifest;
using quarn_table::ManifestLocation;

namespace {

// A missing object, whether the reader said so itself or through the store's error.
bool is_missing_object(const QuarnError& error) {
  if (error.kind() == quarn_core::QuarnErrorKind::NotFound) return true;
  const auto* store_error = quarn_core::cause_as<objstore::Error>(error.cause());
  return store_error && store_error->kind() == objstore::ErrorKind::NotFound;
}

}  // namespace

Result<Manifest> load_manifest(const quarn_io::ObjectStore& store,
                               const ManifestLocation& location) {
  auto read = quarn_table::read_manifest(store, location.path, location.size);
  if (!read) {
    // Other failures pass through unchanged, so that a network or permission error is not reported
    // as a table that does not exist.
    if (!is_missing_object(read.error())) return std::unexpected(std::move(read.error()));
    return std::unexpected(QuarnError::dataset_not_found(
        location.path.as_str(),
        std::make_unique<quarn_core::QuarnErrorCause>(std::move(read.error()))));
  }
  Manifest manifest = std::move(*read);
  // Compares the whole value, whichever lower bits are set: `kFlagUnknown` - 1 passes,
  // `kFlagUnknown` does not. The test precedes dictionary loading, so nothing more is decoded from
  // a manifest this build cannot read.
  if (manifest.reader_feature_flags >= quarn_table::kFlagUnknown) {
    return std::unexpected(
        QuarnError::not_supported(quarn_core::make_boxed_error(quarn_core::MessageError(fmt::format(
            "This dataset cannot be read by this version of Quarn. Please upgrade Quarn to read "
            "this dataset.\n Flags: {}",
            manifest.reader_feature_flags)))));
  }
  QUARN_TRY(load_manifest_dictionaries(store, location, manifest));
  return manifest;
}

Result<void> load_manifest_dictionaries(const quarn_io::ObjectStore& store,
                                        const ManifestLocation& location, Manifest& manifest) {
  if (!quarn_core::schema_has_dictionary_field(manifest.schema)) return {};
  QUARN_ASSIGN_OR_RETURN(quarn_io::ReaderPtr reader,
                         quarn_io::open_object_reader(store, location.path, location.size));
  QUARN_TRY(quarn_file::populate_schema_dictionary(manifest.schema, reader));
  // One reader serves both schemas. A failure here leaves `manifest.schema` already filled, so the
  // caller has to discard the manifest on error, as `load_manifest` does.
  return quarn_file::populate_schema_dictionary(manifest.local_schema, reader);
}

Dataset make_dataset_from_manifest(quarn_io::ObjectStorePtr store, quarn_io::Path base,
                                   std::string uri, quarn_table::ManifestPtr manifest,
                                   quarn_io::Path manifest_file, SessionPtr session,
                                   quarn_table::CommitHandlerPtr commit_handler,
                                   quarn_table::ManifestNamingScheme naming_scheme) {
  // Copies the store, handler and base before the next statement moves them away; built after it,
  // the tag store would get moved-from pointers.
  Tags tags{store, commit_handler, base};
  return Dataset{std::move(store),   std::move(commit_handler), std::move(uri),
                 std::move(base),    std::move(manifest),       std::move(manifest_file),
                 std::move(session), std::move(tags),           naming_scheme};
}

Result<Dataset> Dataset::checkout_version(uint64_t n) const {
  quarn_io::Path copied_base = base;
  QUARN_ASSIGN_OR_RETURN(ManifestLocation location, commit_handler->version_manifest_location(
                                                        copied_base, n, *object_store->inner));
  QUARN_ASSIGN_OR_RETURN(Manifest manifest, load_manifest(*object_store, location));
  // The manifest path and naming scheme come from the location just found, not from this dataset,
  // because another version's manifest may be named differently.
  return make_dataset_from_manifest(object_store, std::move(copied_base), uri,
                                    std::make_shared<const Manifest>(std::move(manifest)),
                                    location.path, session, commit_handler, location.naming_scheme);
}

Result<Dataset> Dataset::checkout_version(const VersionRef& ref) const {
  if (const auto* n = std::get_if<uint64_t>(&ref.value)) return checkout_version(*n);
  // The variant holds a name when it holds no number. The tag is resolved once, and from there on
  // the number alone decides what is opened.
  QUARN_ASSIGN_OR_RETURN(uint64_t n, tags.tag_version(std::get<std::string>(ref.value)));
  return checkout_version(n);
}

// `manifest.fragments` is dereferenced and must be set; an empty list prints as `[]`. Fields a and
// b with fragments 0 and 1 give `fields: [a, b], fragments: [0, 1]`.
std::string manifest_debug(const Manifest& manifest) {
  std::vector<uint64_t> ids;
  for (const auto& fragment : *manifest.fragments) ids.push_back(fragment.id);
  std::vector<std::string> fields;
  for (const auto& field : manifest.schema.fields) fields.push_back(field.name);
  return fmt::format(
      "Manifest {{ version: {}, fields: [{}], fragments: [{}], reader_feature_flags: {}, "
      "writer_feature_flags: {} }}",
      manifest.version, fmt::join(fields, ", "), fmt::join(ids, ", "),
      manifest.reader_feature_flags, manifest.writer_feature_flags);
}

// A null commit handler prints as `None`; the store, manifest and session are dereferenced and
// must be set.
std::string Dataset::debug() const {
  return fmt::format(
      "Dataset {{ object_store: {}, commit_handler: {}, uri: \"{}\", base: {}, manifest: {}, "
      "manifest_file: {}, session: {}, tags: {}, manifest_naming_scheme: {} }}",
      object_store->debug(), commit_handler ? commit_handler->name() : std::string("None"), uri,
      path_debug(base), manifest_debug(*manifest), path_debug(manifest_file), session->debug(),
      tags.debug(), quarn_table::naming_scheme_text(manifest_naming_scheme));
}

}  // namespace quarn
