/*
 * Maps each scalar index kind to the details message stored for it, and maps a stored message back
 * to its kind. Writing goes through a switch that yields a fixed type URL with an empty value.
 * Reading walks a table of known message names: a suffix match picks the row, the full name
 * confirms it, and the row's decoder tests the value bytes. A new kind therefore needs both a
 * switch case and a table row, or what is recorded does not read back as the same kind.
 */
#include "quarn/index/metadata.h"

#include "quarn-io/framed.h"
#include "quarn/table/index_details.pb.h"

namespace quarn {

namespace {

namespace pb = ::quarn::table;

constexpr std::string_view kDetailsPackage = "quarn.table";  // stored

using DecodeValue = Result<void> (*)(std::string_view value);

// Gives every message type a function of the one signature `DecodeValue` can point to. Just the
// outcome of the parse is kept; the message is dropped, since the kind comes from the URL.
template <class M>
Result<void> decode_value(std::string_view value) {
  M message;
  return quarn_io::decode_message(value, message);
}

struct KnownDetails {
  std::string_view name;  // the message name, also the suffix a type URL is tested for
  ScalarIndexKind kind;
  DecodeValue decode;
};

// In the order the suffixes are tested.
constexpr KnownDetails kKnownDetails[] = {
    {"BitmapIndexDetails", ScalarIndexKind::Bitmap, decode_value<pb::BitmapIndexDetails>},
    {"BTreeIndexDetails", ScalarIndexKind::BTree, decode_value<pb::BTreeIndexDetails>},
    {"LabelListIndexDetails", ScalarIndexKind::LabelList, decode_value<pb::LabelListIndexDetails>},
    {"InvertedIndexDetails", ScalarIndexKind::Inverted, decode_value<pb::InvertedIndexDetails>},
    {"NGramIndexDetails", ScalarIndexKind::NGram, decode_value<pb::NGramIndexDetails>},
};

// The full message name of a type URL: the text after its last "/"; none without a "/" or
// when that text begins with ".".
std::optional<std::string_view> full_message_name(std::string_view url) {
  const size_t slash = url.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  // "type.example.com/x/quarn.table.BitmapIndexDetails" gives "quarn.table.BitmapIndexDetails". A
  // URL that ends in "/" gives an empty name, which then fails the comparison.
  std::string_view name = url.substr(slash + 1);
  if (name.starts_with('.')) return std::nullopt;
  return name;
}

bool is_full_name(std::string_view name, std::string_view message) {
  return name == std::string(kDetailsPackage) + "." + std::string(message);
}

}  // namespace

IndexMetadata::Details index_details_for(ScalarIndexKind kind) {
  switch (kind) {
    case ScalarIndexKind::BTree:
      return {std::string(kBTreeIndexDetailsUrl), ""};
    case ScalarIndexKind::Bitmap:
      return {std::string(kBitmapIndexDetailsUrl), ""};
    case ScalarIndexKind::LabelList:
      return {std::string(kLabelListIndexDetailsUrl), ""};
    case ScalarIndexKind::NGram:
      return {std::string(kNGramIndexDetailsUrl), ""};
    case ScalarIndexKind::Inverted:
      return {std::string(kInvertedIndexDetailsUrl), ""};
  }
  // Reached just by a value outside the enumerators, such as a cast byte.
  return {std::string(kBTreeIndexDetailsUrl), ""};
}

Result<IndexList> read_index_metadata_future(const quarn_io::ObjectStore& store,
                                             const quarn_io::Path& manifest_path,
                                             const quarn_table::Manifest& manifest) {
  return quarn_table::read_index_section(store, manifest_path, manifest, std::nullopt);
}

Result<std::optional<ScalarIndexKind>> decode_index_details(const IndexMetadata::Details& details) {
  const std::string_view url = details.type_url;
  for (const KnownDetails& known : kKnownDetails) {
    // The suffix picks the candidate but proves nothing: "/quarn.table.XBTreeIndexDetails" passes
    // here for the B-tree row and is refused below. No table name is a suffix of another, so at
    // most one row can match.
    if (!url.ends_with(known.name)) continue;
    std::optional<std::string_view> name = full_message_name(url);
    if (!name || !is_full_name(*name, known.name)) {
      return std::unexpected(quarn_core::decode_error_to_quarn_error(
          quarn_core::DecodeError("google.protobuf.Any.type_url", "unexpected type URL")));
    }
    QUARN_TRY(known.decode(details.value));
    return known.kind;
  }
  return std::nullopt;
}

}  // namespace quarn
