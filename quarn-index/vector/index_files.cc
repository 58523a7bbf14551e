/*
 * Finds and decodes what identifies a vector index file: its path, the version at the end of its
 * last block, the layout that version selects, and the index type and distance type held as JSON.
 * Failures come back as errors in the Result. The JSON is read through event callbacks that track
 * nesting depth and the current key, and the reader's result is taken once parsing has ended.
 */
#include "quarn-index/vector/index_files.h"

#include <fmt/format.h>

#include <array>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>

#include "quarn-core/json_error.h"
#include "quarn-index/vector/linalg_error.h"
#include "quarn-io/framed.h"

namespace quarn_index {

namespace {

using nlohmann::json;

// Copies the two bytes instead of casting the pointer, since the version fields may sit at an
// unaligned address.
std::uint16_t load_u16(const char* bytes) {
  std::uint16_t value;
  std::memcpy(&value, bytes, sizeof value);
  return value;  // little-endian hosts only, as everywhere in the engine
}

// Prints bytes as decimal numbers for an error text: "ab" gives [97, 98]. The unsigned cast keeps
// bytes from 128 up from printing as negative.
std::string escaped_bytes(std::string_view bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("{}", static_cast<unsigned char>(bytes[i]));
  }
  return out + "]";
}

// Reads `IndexMetadata` as events, so that a repeated member is seen (a document tree would
// keep only one of them) and members of no interest are skipped whatever their shape.
class IndexMetadataReader final : public json::json_sax_t {
 public:
  bool null() override { return scalar("null"); }
  bool boolean(bool) override { return scalar("a boolean"); }
  bool number_integer(json::number_integer_t) override { return scalar("a number"); }
  bool number_unsigned(json::number_unsigned_t) override { return scalar("a number"); }
  bool number_float(json::number_float_t, const json::string_t&) override {
    return scalar("a number");
  }
  bool binary(json::binary_t&) override { return scalar("binary data"); }
  bool string(json::string_t& value) override {
    // Depth 1 means directly inside the outermost object or array; deeper strings belong to
    // ignored members.
    if (depth_ != 1) return true;
    if (!in_object_) return element(value);
    return member_value(value);
  }
  bool start_object(std::size_t) override { return open(/*object=*/true); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(/*object=*/false); }
  bool end_array() override { return close(); }
  bool key(json::string_t& name) override {
    // Keys of nested objects are not recorded, so a "type" inside an ignored member cannot be
    // taken for the real one.
    if (depth_ == 1) key_ = name;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const json::exception& error) override {
    return fail(error.what());
  }

  Result<IndexMetadata> result() const {
    // A recorded error comes first, then missing members, type before distance_type: {"type":"X"}
    // alone reports distance_type.
    if (error_) return std::unexpected(QuarnError::arrow(*error_));
    if (!type_) return std::unexpected(QuarnError::arrow(missing("type")));
    if (!distance_) return std::unexpected(QuarnError::arrow(missing("distance_type")));
    auto distance = quarn_linalg::parse_distance_type(*distance_);
    if (!distance) return std::unexpected(linalg_error_to_quarn_error(distance.error()));
    return IndexMetadata{*type_, *distance};
  }

 private:
  static std::string missing(std::string_view member) {
    return fmt::format("missing field `{}` of IndexMetadata", member);
  }
  bool fail(std::string message) {
    // The first message wins, and returning false makes the parser stop.
    if (!error_) error_ = std::move(message);
    return false;
  }
  bool open(bool object) {
    if (depth_ == 0) {
      in_object_ = object;
    } else if (depth_ == 1 && !(in_object_ && !wanted_key())) {
      return fail("invalid type: a nested value, expected a string in IndexMetadata");
    }
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }
  bool scalar(std::string_view what) {
    if (depth_ == 0) return fail(fmt::format("invalid type: {}, expected IndexMetadata", what));
    if (depth_ > 1 || (in_object_ && !wanted_key())) return true;
    return fail(fmt::format("invalid type: {}, expected a string in IndexMetadata", what));
  }
  bool wanted_key() const { return key_ == "type" || key_ == "distance_type"; }
  bool member_value(const std::string& value) {
    if (!wanted_key()) return true;
    std::optional<std::string>& slot = key_ == "type" ? type_ : distance_;
    // An object that repeats a wanted key is refused here, rather than letting the later value
    // replace the earlier.
    if (slot) return fail(fmt::format("duplicate field `{}` of IndexMetadata", key_));
    slot = value;
    return true;
  }
  bool element(const std::string& value) {
    // The array form is read by position, type then distance type, so ["A","B"] fills both and a
    // third string fails.
    if (elements_ == 2) return fail("invalid length 3, expected IndexMetadata of 2 elements");
    (elements_++ == 0 ? type_ : distance_) = value;
    return true;
  }

  int depth_ = 0;
  bool in_object_ = false;
  std::string key_;
  int elements_ = 0;
  std::optional<std::string> type_;
  std::optional<std::string> distance_;
  std::optional<std::string> error_;
};

}  // namespace

objstore::Path vector_index_folder(const objstore::Path& base, std::string_view uuid) {
  return base.child(kIndicesFolder).child(uuid);
}
objstore::Path vector_index_file(const objstore::Path& base, std::string_view uuid) {
  return vector_index_folder(base, uuid).child(kIndexFileName);
}
objstore::Path vector_auxiliary_file(const objstore::Path& base, std::string_view uuid) {
  return vector_index_folder(base, uuid).child(kAuxiliaryFileName);
}

Result<objstore::Bytes> read_last_block(quarn_io::Reader& reader) {
  auto block = quarn_io::read_tail_block(reader);
  if (!block) {
    return std::unexpected(
        quarn_core::object_storage_error_to_quarn_error(std::move(block.error())));
  }
  return std::move(*block);
}

Result<IndexVersion> read_index_version(std::string_view block) {
  if (block.size() < 8) {
    return std::unexpected(quarn_core::io_error_from_message(fmt::format(
        "does not have sufficient data, len: {}, bytes: {}", block.size(), escaped_bytes(block))));
  }
  // The version takes the first four of the last eight bytes, each half little-endian: 00 00 03 00
  // gives major 0, minor 3, which index_layout_of maps to Current.
  const char* tail = block.data() + block.size() - 8;
  return IndexVersion{load_u16(tail), load_u16(tail + 2)};
}

Result<IndexLayout> index_layout_of(IndexVersion version) {
  if (version.major == 0) {
    switch (version.minor) {
      case 0:
      case 1:
        return IndexLayout::Protobuf;
      case 2:
        return IndexLayout::Legacy;
      case 3:
        return IndexLayout::Current;
      default:
        break;
    }
  }
  return std::unexpected(
      QuarnError::index("unsupported index version (maybe need to upgrade your quarn version)"));
}

Result<quarn::index::pb::Index> read_index_message(quarn_io::Reader& reader) {
  return quarn_io::read_tail_message<quarn::index::pb::Index>(reader);
}

std::string index_metadata_to_json(const IndexMetadata& metadata) {
  nlohmann::ordered_json out;
  // ordered_json keeps insertion order, so type is written before distance_type.
  out["type"] = metadata.index_type;
  out["distance_type"] = std::string(quarn_linalg::to_string(metadata.distance_type));
  return out.dump();
}

Result<IndexMetadata> parse_index_metadata(std::string_view text) {
  IndexMetadataReader reader;
  try {
    // The returned flag can be ignored: a callback that stops the parse has recorded its error,
    // and result() checks that first.
    json::sax_parse(text.begin(), text.end(), &reader);
  } catch (const json::exception& error) {
    return std::unexpected(quarn_core::json_error_to_quarn_error(error));
  }
  return reader.result();
}

}  // namespace quarn_index
