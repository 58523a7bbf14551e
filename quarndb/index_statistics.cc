/*
 * Reads an index's JSON statistics document in two independent ways. The strict path runs a SAX
 * parse into a flat token list, walks that list with one cursor to fill a record, and then picks
 * the type and distance to answer with. The listing path parses the whole document into a tree and
 * looks at one top-level key. Inside the strict reader a failure is a plain message; it becomes an
 * invalid-input error on the way out, while the listing path answers runtime errors. The cursor
 * relies on balanced brackets, so the token list has to come from a parse that succeeded.
 */
#include "quarndb/index_statistics.h"

#include <fmt/format.h>

#include <array>
#include <cctype>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

namespace quarndb {

namespace {

using Json = nlohmann::json;

// ---- the statistics reader --------------------------------------------------------------

// The document as a flat list of events; the record is then read from the list, so that
// keys the record does not name (and their values, however nested) are skipped whole and
// only the record's own keys are checked for repetition.
struct Token {
  // Integer and Unsigned follow the JSON library's split: a whole number written with a minus sign
  // arrives as Integer, one without as Unsigned. So `3` is Unsigned, `-1` is Integer, and a whole
  // number too large for 64 bits arrives as Float.
  enum class Kind {
    Null,
    Boolean,
    Integer,
    Unsigned,
    Float,
    String,
    Object,
    EndObject,
    Array,
    EndArray,
    Key
  };
  explicit Token(Kind k, std::string t = {}) : kind(k), text(std::move(t)) {}
  Kind kind;
  std::string text;  // String and Key; the number's text for Float
  // This and the two fields below carry a value just for the kind they belong to and keep their
  // defaults otherwise, so `kind` has to be checked before one is read.
  int64_t integer = 0;
  uint64_t unsigned_value = 0;
  bool boolean = false;
};

// Receives the parser's events in document order and appends one token for each. A handler that
// returns true lets the parser go on; false stops it.
class Tokenizer final : public nlohmann::json_sax<Json> {
 public:
  bool null() override { return push(Token(Token::Kind::Null)); }
  bool boolean(bool value) override {
    Token t(Token::Kind::Boolean);
    t.boolean = value;
    return push(std::move(t));
  }
  bool number_integer(number_integer_t value) override {
    Token t(Token::Kind::Integer);
    t.integer = value;
    return push(std::move(t));
  }
  bool number_unsigned(number_unsigned_t value) override {
    Token t(Token::Kind::Unsigned);
    t.unsigned_value = value;
    return push(std::move(t));
  }
  // Keeps the number as it was written instead of its converted value, so that a message can quote
  // `1.50` and not `1.5`.
  bool number_float(number_float_t, const string_t& text) override {
    return push(Token(Token::Kind::Float, text));
  }
  // The parser hands over its own string by mutable reference, which allows moving the text out
  // instead of copying it.
  bool string(string_t& value) override {
    return push(Token(Token::Kind::String, std::move(value)));
  }
  // JSON text has no binary values; the handler is here because the interface requires it.
  bool binary(binary_t&) override { return push(Token(Token::Kind::Null)); }
  bool start_object(std::size_t) override { return push(Token(Token::Kind::Object)); }
  bool end_object() override { return push(Token(Token::Kind::EndObject)); }
  bool start_array(std::size_t) override { return push(Token(Token::Kind::Array)); }
  bool end_array() override { return push(Token(Token::Kind::EndArray)); }
  bool key(string_t& value) override { return push(Token(Token::Kind::Key, std::move(value))); }
  // Returning false makes `sax_parse` answer false, and the stored message is what
  // `read_index_statistics` then reports.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error_ = e.what();
    return false;
  }

  // Empties the tokenizer, so it is called once, after the parse.
  std::vector<Token> take() { return std::move(tokens_); }
  const std::string& error() const { return error_; }

 private:
  bool push(Token token) {
    tokens_.push_back(std::move(token));
    return true;
  }
  std::vector<Token> tokens_;
  std::string error_;
};

// A value or a bare message. The prefix that callers see is added later by `statistics_error`.
template <class T>
using Read = std::expected<T, std::string>;

// The order of the rows is visible outside: `expected_forms` prints them in this order in the
// "unknown variant" message. Several forms may share a type, but a form belongs to one type.
constexpr std::array<std::pair<std::string_view, IndexType>, 17> kIndexTypeForms{{
    {"IVF_FLAT", IndexType::IvfFlat},
    {"IvfFlat", IndexType::IvfFlat},
    {"IVF_PQ", IndexType::IvfPq},
    {"IvfPq", IndexType::IvfPq},
    {"IVF_HNSW_PQ", IndexType::IvfHnswPq},
    {"IvfHnswPq", IndexType::IvfHnswPq},
    {"IVF_HNSW_SQ", IndexType::IvfHnswSq},
    {"IvfHnswSq", IndexType::IvfHnswSq},
    {"BTREE", IndexType::BTree},
    {"BTree", IndexType::BTree},
    {"BITMAP", IndexType::Bitmap},
    {"Bitmap", IndexType::Bitmap},
    {"LABEL_LIST", IndexType::LabelList},
    {"LabelList", IndexType::LabelList},
    {"FTS", IndexType::FTS},
    {"INVERTED", IndexType::FTS},
    {"Inverted", IndexType::FTS},
}};

// Matched letter for letter, so `L2` is refused where `l2` is taken.
constexpr std::array<std::pair<std::string_view, DistanceType>, 4> kDistanceForms{{
    {"l2", DistanceType::L2},
    {"cosine", DistanceType::Cosine},
    {"dot", DistanceType::Dot},
    {"hamming", DistanceType::Hamming},
}};

// Lists the forms for an error message; for the distances it gives "`l2`, `cosine`, `dot`,
// `hamming`".
template <size_t N, class T>
std::string expected_forms(const std::array<std::pair<std::string_view, T>, N>& forms) {
  std::string list;
  for (const auto& [form, value] : forms) {
    if (!list.empty()) list += ", ";
    list += fmt::format("`{}`", form);
  }
  return list;
}

// A recursive descent over the tokens with `next_` as the single cursor. A reading method starts
// at the first token of a value and on success leaves the cursor just past that value. After an
// error the cursor may stand anywhere, because the whole read is given up.
class Reader {
 public:
  explicit Reader(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

  Read<IndexStatisticsImpl> statistics() {
    IndexStatisticsImpl out;
    // A key's position here is the field number that `record` passes to `read`, and also its place
    // in the array form. Reordering the keys means reordering the switch below, and the three
    // required ones have to stay in front.
    Fields fields{
        "IndexStatisticsImpl",
        {"num_indexed_rows", "num_unindexed_rows", "indices", "index_type", "num_indices"},
        3};
    auto read = [&](size_t field) -> Read<void> {
      switch (field) {
        case 0:
          return assign(out.num_indexed_rows, unsigned_number("u64", kU64Max));
        case 1:
          return assign(out.num_unindexed_rows, unsigned_number("u64", kU64Max));
        case 2:
          return assign(out.indices, entries());
        case 3:
          return assign(out.index_type, optional_form(kIndexTypeForms));
        default: {
          // Null leaves `num_indices` unset. A number has to fit 32 bits: 4294967295 is taken,
          // 4294967296 is refused with "expected u32".
          if (peek().kind == Token::Kind::Null) {
            ++next_;
            return {};
          }
          auto n = unsigned_number("u32", std::numeric_limits<uint32_t>::max());
          if (!n) return std::unexpected(n.error());
          out.num_indices = static_cast<uint32_t>(*n);
          return {};
        }
      }
    };
    if (auto done = record(fields, read); !done) return std::unexpected(done.error());
    return out;
  }

 private:
  static constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

  // A record's field names, of which the first `required` must be present by key.
  struct Fields {
    std::string_view name;
    std::vector<std::string_view> keys;
    // Applies to the object form. The array form needs a value at each position, with null
    // standing for an absent optional.
    size_t required;
  };

  const Token& peek() const { return tokens_[next_]; }

  // Moves a read value into its slot, or passes the message on and leaves the slot as it was.
  template <class T, class R>
  static Read<void> assign(T& slot, R read) {
    if (!read) return std::unexpected(read.error());
    slot = std::move(*read);
    return {};
  }

  // The serde-style description of an unexpected value.
  static std::string describe(const Token& t) {
    switch (t.kind) {
      case Token::Kind::Null:
        return "null";
      case Token::Kind::Boolean:
        return fmt::format("boolean `{}`", t.boolean);
      case Token::Kind::Integer:
        return fmt::format("integer `{}`", t.integer);
      case Token::Kind::Unsigned:
        return fmt::format("integer `{}`", t.unsigned_value);
      case Token::Kind::Float:
        return fmt::format("floating point `{}`", t.text);
      case Token::Kind::String:
        // Dumping the text as JSON adds the quotes and escapes control characters; the `replace`
        // handler keeps the dump from throwing on text that is not valid UTF-8.
        return fmt::format("string {}",
                           Json(t.text).dump(-1, ' ', false, Json::error_handler_t::replace));
      case Token::Kind::Array:
        return "sequence";
      case Token::Kind::Object:
        return "map";
      // Closing brackets and keys, which do not begin a value.
      default:
        return "end of value";
    }
  }
  static std::string invalid_type(const Token& t, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe(t), expected);
  }

  // Steps over one whole value.
  void skip() {
    // A scalar leaves the depth at 0 and ends after one token. For `[3]` the depth goes 1, 1, 0,
    // so three tokens are consumed and the cursor stands after the bracket.
    size_t depth = 0;
    do {
      const Token::Kind kind = tokens_[next_++].kind;
      if (kind == Token::Kind::Object || kind == Token::Kind::Array) ++depth;
      if (kind == Token::Kind::EndObject || kind == Token::Kind::EndArray) --depth;
    } while (depth > 0);
  }

  Read<uint64_t> unsigned_number(std::string_view name, uint64_t max) {
    const Token& t = tokens_[next_];
    if (t.kind == Token::Kind::Unsigned) {
      ++next_;
      if (t.unsigned_value > max) {
        return std::unexpected(
            fmt::format("invalid value: integer `{}`, expected {}", t.unsigned_value, name));
      }
      return t.unsigned_value;
    }
    // Numbers written with a minus sign: `-0` holds 0 and is accepted, `-1` is an invalid value.
    if (t.kind == Token::Kind::Integer) {
      ++next_;
      if (t.integer < 0) {
        return std::unexpected(
            fmt::format("invalid value: integer `{}`, expected {}", t.integer, name));
      }
      return static_cast<uint64_t>(t.integer);
    }
    // A fraction is refused by its type even when it is whole: `3.0` gives "invalid type: floating
    // point `3.0`, expected u64".
    return std::unexpected(invalid_type(t, name));
  }

  // Null means absent; a string has to equal one of the forms exactly. Text that matches none is
  // an error, not an absent value.
  template <size_t N, class T>
  Read<std::optional<T>> optional_form(const std::array<std::pair<std::string_view, T>, N>& forms) {
    const Token& t = tokens_[next_];
    if (t.kind == Token::Kind::Null) {
      ++next_;
      return std::nullopt;
    }
    if (t.kind != Token::Kind::String) return std::unexpected(invalid_type(t, "a variant name"));
    ++next_;
    for (const auto& [form, value] : forms) {
      if (form == t.text) return value;
    }
    return std::unexpected(fmt::format("unknown variant {}, expected one of {}",
                                       fmt::format("`{}`", t.text), expected_forms(forms)));
  }

  // No field is required, so `{}` is an entry with neither metric nor type. As an array it needs
  // both positions, such as `["l2", "IvfPq"]`.
  Read<IndexStatsEntry> entry() {
    IndexStatsEntry out;
    Fields fields{"IndexStatsEntry", {"metric_type", "index_type"}, 0};
    auto read = [&](size_t field) -> Read<void> {
      if (field == 0) return assign(out.metric_type, optional_form(kDistanceForms));
      return assign(out.index_type, optional_form(kIndexTypeForms));
    };
    if (auto done = record(fields, read); !done) return std::unexpected(done.error());
    return out;
  }

  Read<std::vector<IndexStatsEntry>> entries() {
    const Token& t = tokens_[next_];
    if (t.kind != Token::Kind::Array) return std::unexpected(invalid_type(t, "a sequence"));
    ++next_;
    std::vector<IndexStatsEntry> out;
    // The loop ends because a successful parse has closed the array that was opened here.
    while (peek().kind != Token::Kind::EndArray) {
      auto one = entry();
      if (!one) return std::unexpected(one.error());
      out.push_back(*one);
    }
    ++next_;
    return out;
  }

  // A record by key or as an array of all its fields in order; `read(i)` reads field i at
  // the cursor.
  template <class ReadField>
  Read<void> record(const Fields& fields, ReadField&& read) {
    // The references into `tokens_` taken here and below stay valid while the cursor moves, since
    // reading does not change the list.
    const Token& t = tokens_[next_];
    const std::string expected = fmt::format("struct {}", fields.name);
    if (t.kind == Token::Kind::Array) {
      ++next_;
      for (size_t i = 0; i < fields.keys.size(); ++i) {
        // The array ended early: `[1, 0, []]` fills fields 0 to 2 and stops at i = 3, which gives
        // "invalid length 3".
        if (peek().kind == Token::Kind::EndArray) {
          return std::unexpected(fmt::format("invalid length {}, expected {} with {} elements", i,
                                             expected, fields.keys.size()));
        }
        if (auto done = read(i); !done) return done;
      }
      if (peek().kind != Token::Kind::EndArray) {
        return std::unexpected("trailing elements, expected " + expected);
      }
      ++next_;
      return {};
    }
    if (t.kind != Token::Kind::Object) return std::unexpected(invalid_type(t, expected));
    ++next_;
    std::vector<bool> seen(fields.keys.size(), false);
    while (peek().kind == Token::Kind::Key) {
      const std::string& key = tokens_[next_++].text;
      size_t field = 0;
      while (field < fields.keys.size() && fields.keys[field] != key) ++field;
      // A key the record does not name is passed over with its value before the repetition check,
      // so giving it twice is no error.
      if (field == fields.keys.size()) {
        skip();
        continue;
      }
      // Checked before the second value is read, so a repeated key is reported as such even if
      // that value is bad too.
      if (seen[field]) return std::unexpected(fmt::format("duplicate field `{}`", key));
      seen[field] = true;
      if (auto done = read(field); !done) return done;
    }
    ++next_;  // the object's end
    // Walks in field order, so of several missing keys the first one declared is reported,
    // wherever the document breaks off.
    for (size_t field = 0; field < fields.required; ++field) {
      if (!seen[field]) {
        return std::unexpected(fmt::format("missing field `{}`", fields.keys[field]));
      }
    }
    return {};
  }

  std::vector<Token> tokens_;
  size_t next_ = 0;
};

DatabaseError statistics_error(std::string_view reason) {
  return DatabaseError::invalid_input(
      fmt::format("error deserializing index statistics: {}", reason));
}

// Shared by both readers, which wrap it in different error kinds.
constexpr std::string_view kMissingType = "index statistics was missing index type";

// ---- the listing's type parser ---------------------------------------------------------

std::optional<IndexType> listing_type(std::string_view upper) {
  // Upper case only, as the caller converts the text first. `LabelList` turns into LABELLIST,
  // without the underscore, and so needs a row of its own.
  static constexpr std::pair<std::string_view, IndexType> kForms[] = {
      {"BTREE", IndexType::BTree},
      {"BITMAP", IndexType::Bitmap},
      {"LABEL_LIST", IndexType::LabelList},
      {"LABELLIST", IndexType::LabelList},
      {"FTS", IndexType::FTS},
      {"INVERTED", IndexType::FTS},
      {"IVF_FLAT", IndexType::IvfFlat},
      {"IVF_PQ", IndexType::IvfPq},
      {"IVF_HNSW_PQ", IndexType::IvfHnswPq},
      {"IVF_HNSW_SQ", IndexType::IvfHnswSq},
  };
  for (const auto& [form, type] : kForms) {
    if (form == upper) return type;
  }
  return std::nullopt;
}

}  // namespace

// Syntax is settled first and the record second, so a document with both kinds of fault reports
// the syntax error.
std::expected<IndexStatisticsImpl, std::string> read_index_statistics(std::string_view json) {
  Tokenizer tokenizer;
  bool parsed = false;
  try {
    parsed = Json::sax_parse(json.begin(), json.end(), &tokenizer);
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
  if (!parsed) return std::unexpected(tokenizer.error());
  // Reached with a complete document, hence at least one token and matching brackets, which is
  // what the reader's cursor depends on.
  return Reader(tokenizer.take()).statistics();
}

std::optional<IndexType> index_type_from_form(std::string_view text) {
  for (const auto& [form, type] : kIndexTypeForms) {
    if (form == text) return type;
  }
  return std::nullopt;
}

Result<IndexStatistics> index_statistics_from_json(std::string_view json) {
  auto impl = read_index_statistics(json);
  if (!impl) return std::unexpected(statistics_error(impl.error()));
  // Refused even when the top level names a type, because the distance is taken from the last
  // entry.
  if (impl->indices.empty()) {
    return std::unexpected(DatabaseError::invalid_input("index statistics is empty"));
  }
  const IndexStatsEntry& last = impl->indices.back();
  const std::optional<IndexType> type = impl->index_type ? impl->index_type : last.index_type;
  if (!type) return std::unexpected(DatabaseError::invalid_input(std::string(kMissingType)));
  return IndexStatistics{impl->num_indexed_rows, impl->num_unindexed_rows, *type, last.metric_type,
                         impl->num_indices};
}

// Parses into a tree, where the last of repeated keys wins: with `ivf_hnsw_sq` followed by
// `IVF_PQ` under "index_type" the answer is IvfPq.
Result<IndexType> index_type_from_statistics(std::string_view json) {
  Json document;
  try {
    document = Json::parse(json.begin(), json.end());
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(DatabaseError::runtime(
        fmt::format("error deserializing index statistics: {}", error.what())));
  }
  // Stays null when the document is not an object, lacks the key, or holds something other than
  // text there; the three cases share one message.
  const Json* text = nullptr;
  if (document.is_object()) {
    auto it = document.find("index_type");
    if (it != document.end() && it->is_string()) text = &*it;
  }
  if (text == nullptr) return std::unexpected(DatabaseError::runtime(std::string(kMissingType)));
  // The text as written is kept for the message below, while the upper-case copy is what gets
  // matched.
  const std::string& as_read = text->get_ref<const std::string&>();
  std::string upper = as_read;
  // The cast to unsigned char is needed because `toupper` is undefined for negative values, which
  // bytes above 127 are where char is signed.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (auto type = listing_type(upper)) return *type;
  // The inner error is rendered to text and embedded, so the message reads "error parsing index
  // type: Invalid input, the input value NGram is not a valid IndexType" under a runtime kind.
  return std::unexpected(DatabaseError::runtime(
      "error parsing index type: " +
      DatabaseError::invalid_input(
          fmt::format("the input value {} is not a valid IndexType", as_read))
          .to_string()));
}

}  // namespace quarndb
