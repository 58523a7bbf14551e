// The stored JSON form of `TokenizerConfig`. The reader is a SAX handler so that a repeated
// key is seen (a document model would keep one of the two values silently).

#include <nlohmann/json.hpp>

#include "quarn-core/json_error.h"
#include "quarn-index/scalar/inverted/tokenizer.h"

namespace quarn_index {
namespace {

constexpr size_t kFieldCount = 7;
// The order is also that of the array form, and `kMaxTokenLength`, `flag_field`, `kExpected` and
// the literal 0 and 1 in `string` all depend on it.
constexpr std::array<std::string_view, kFieldCount> kFieldNames = {
    "base_tokenizer", "language",          "max_token_length", "lower_case",
    "stem",           "remove_stop_words", "ascii_folding",
};
constexpr size_t kMaxTokenLength = 2;

using Json = nlohmann::json;

// The parser calls one method for each JSON event and stops at the first false. Plain values go
// through `scalar`, which asks `next_field` for the target and runs the method's own assignment on
// it; containers go through `open` and `close`, which keep the depth. The first error stays in
// `message_`, and `finish` turns it into the result.
class ConfigReader final : public nlohmann::json_sax<Json> {
 public:
  // The struct's default is 40, but a missing length has to read as absent.
  ConfigReader() { config_.max_token_length.reset(); }

  bool null() override {
    return scalar([&](size_t field) {
      if (field == kMaxTokenLength) {
        config_.max_token_length.reset();
        return true;
      }
      return wrong_type(field, "null");
    });
  }
  bool boolean(bool value) override {
    return scalar([&](size_t field) {
      bool* flag = flag_field(field);
      if (flag == nullptr) return wrong_type(field, fmt::format("boolean `{}`", value));
      *flag = value;
      return true;
    });
  }
  // The parser reports only negative integers here, and no field takes one; the others arrive at
  // `number_unsigned`.
  bool number_integer(number_integer_t value) override {
    return scalar(
        [&](size_t field) { return wrong_type(field, fmt::format("integer `{}`", value)); });
  }
  bool number_unsigned(number_unsigned_t value) override {
    return scalar([&](size_t field) {
      if (field != kMaxTokenLength) return wrong_type(field, fmt::format("integer `{}`", value));
      config_.max_token_length = value;
      return true;
    });
  }
  // Also receives integers too large for 64 bits, and 40.0 is refused like 1.5.
  bool number_float(number_float_t value, const string_t&) override {
    return scalar(
        [&](size_t field) { return wrong_type(field, fmt::format("floating point `{}`", value)); });
  }
  bool string(string_t& value) override {
    return scalar([&](size_t field) {
      if (field == 0) {
        config_.base_tokenizer = value;
        return true;
      }
      if (field == 1) {
        std::optional<Language> language = parse_language(value);
        if (!language) return fail(fmt::format("unknown language `{}`", value));
        config_.language = *language;
        return true;
      }
      return wrong_type(field, fmt::format("string \"{}\"", value));
    });
  }
  bool binary(binary_t&) override {
    return scalar([&](size_t field) { return wrong_type(field, "binary"); });
  }
  bool start_object(std::size_t) override { return open(Container::Object); }
  bool start_array(std::size_t) override { return open(Container::Array); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& name) override {
    // Keys inside a skipped value must not select a field: in `"extra":{"stem":3}` the inner
    // "stem" is passed over.
    if (depth_ != 1) return true;
    field_ = kFieldCount;  // unknown keys are skipped
    for (size_t i = 0; i < kFieldCount; ++i) {
      if (kFieldNames[i] == name) field_ = i;
    }
    // `seen_` is set when a value is taken, so the second key of the same name is caught before
    // its value can overwrite the first. A null length counts as seen too.
    if (field_ < kFieldCount && seen_[field_]) {
      return fail(fmt::format("duplicate field `{}`", name));
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& error) override {
    return fail(error.what());
  }

  // The configuration once the whole text was read without error.
  Result<TokenizerConfig> finish() {
    if (!message_.empty()) return std::unexpected(QuarnError::arrow(message_));
    if (top_ == Container::Object) {
      for (size_t i = 0; i < kFieldCount; ++i) {
        // Only the object form can lack a field at this point, as `close` has already checked the
        // array's length.
        if (!seen_[i] && i != kMaxTokenLength) {
          return std::unexpected(
              QuarnError::arrow(fmt::format("missing field `{}`", kFieldNames[i])));
        }
      }
    }
    return config_;
  }

 private:
  enum class Container { None, Object, Array };

  // A value at any depth: depth 1 is a field of the configuration, deeper values belong to
  // skipped keys, and a value at depth 0 is no configuration at all.
  template <class Assign>
  bool scalar(Assign&& assign) {
    if (depth_ == 0) return fail("invalid type: expected a tokenizer configuration object");
    if (depth_ > 1) return true;
    const std::optional<size_t> field = next_field();
    // None has two meanings: an unknown key, whose value is skipped, or a full array, for which
    // `next_field` has just recorded an error.
    if (!field) return !message_.empty() ? false : true;
    seen_[*field] = true;
    return assign(*field);
  }

  // The field the next value at depth 1 goes to: the current key's, or the next array slot.
  std::optional<size_t> next_field() {
    if (top_ == Container::Object) {
      if (field_ >= kFieldCount) return std::nullopt;
      return field_;
    }
    // The eighth value is refused as it arrives, so the message says 8 however many would follow.
    if (array_length_ >= kFieldCount) {
      fail(fmt::format("invalid length {}, expected an array of {} values", array_length_ + 1,
                       kFieldCount));
      return std::nullopt;
    }
    return array_length_++;
  }

  // The outermost container sets the form. One level down, a container is a wrong type for any
  // known field and is entered only under an unknown key, where `scalar` ignores what it holds.
  bool open(Container container) {
    if (depth_ == 0) {
      top_ = container;
    } else if (depth_ == 1) {
      const std::optional<size_t> field = next_field();
      if (field) {
        return wrong_type(*field, container == Container::Object ? "map" : "sequence");
      }
      // Told apart as in `scalar`: a message means the array was full, no message an unknown key.
      if (!message_.empty()) return false;
    }
    ++depth_;
    return true;
  }

  bool close() {
    // Lowered first, so that only the outermost bracket reaches 0 and has its length checked; six
    // values fail here with "invalid length 6".
    --depth_;
    if (depth_ == 0 && top_ == Container::Array && array_length_ != kFieldCount) {
      return fail(fmt::format("invalid length {}, expected an array of {} values", array_length_,
                              kFieldCount));
    }
    return true;
  }

  // Null for the three fields that are not booleans, which `boolean` reports as a wrong type.
  bool* flag_field(size_t field) {
    switch (field) {
      case 3:
        return &config_.lower_case;
      case 4:
        return &config_.stem;
      case 5:
        return &config_.remove_stop_words;
      case 6:
        return &config_.ascii_folding;
      default:
        return nullptr;
    }
  }

  bool wrong_type(size_t field, std::string_view found) {
    static constexpr std::array<std::string_view, kFieldCount> kExpected = {
        "a string",  "a language name", "an unsigned integer or null", "a boolean", "a boolean",
        "a boolean", "a boolean",
    };
    return fail(fmt::format("invalid type: {}, expected {} for `{}`", found, kExpected[field],
                            kFieldNames[field]));
  }

  // Keeps the first message, the one nearest the cause, and returns false so that callers can hand
  // it straight to the parser.
  bool fail(std::string message) {
    if (message_.empty()) message_ = std::move(message);
    return false;
  }

  TokenizerConfig config_;
  std::array<bool, kFieldCount> seen_{};
  Container top_ = Container::None;
  size_t depth_ = 0;
  // Stands for an unknown key, as no field has this index.
  size_t field_ = kFieldCount;
  size_t array_length_ = 0;
  std::string message_;
};

}  // namespace

Result<std::string> tokenizer_config_to_json(const TokenizerConfig& config) {
  try {
    // `ordered_json` writes keys as inserted, whereas plain `json` would sort them, so the order
    // of these assignments is the stored order.
    nlohmann::ordered_json json;
    json["base_tokenizer"] = config.base_tokenizer;
    json["language"] = std::string(language_name(config.language));
    if (config.max_token_length) {
      json["max_token_length"] = *config.max_token_length;
    } else {
      json["max_token_length"] = nullptr;
    }
    json["lower_case"] = config.lower_case;
    json["stem"] = config.stem;
    json["remove_stop_words"] = config.remove_stop_words;
    json["ascii_folding"] = config.ascii_folding;
    // `dump` throws on a string that is not valid UTF-8, which is why the whole body sits in the
    // try.
    return json.dump();
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(quarn_core::json_error_to_quarn_error(error));
  }
}

Result<TokenizerConfig> tokenizer_config_from_json(std::string_view json) {
  ConfigReader reader;
  try {
    // The returned flag is not needed, because every refusal leaves its text in `message_` for
    // `finish`.
    Json::sax_parse(json, &reader);
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(quarn_core::json_error_to_quarn_error(error));
  }
  return reader.finish();
}

}  // namespace quarn_index
