/*
 * Reads an environment file and applies it to the process environment. `load_dotenv` searches from
 * the working folder upwards, `load_env_file` reads the file whole, and `parse_env_text` hands the
 * text to a Parser that walks it once with a single cursor. Parsing stops at the first bad entry
 * but keeps the ones before it, and those are set before the error is returned.
 */
#include "platform/base/env_file.h"

#include <fmt/format.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>

#include "platform/base/utf8.h"

namespace base {
namespace {

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}
bool is_line_end(char c) {
  return c == '\n' || c == '\r';
}
bool is_key_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.';
}

// A cursor over the whole text: quoted values may run over several lines, so entries are
// read from the text rather than line by line.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  EnvFileContents run() {
    EnvFileContents out;
    while (skip_blank_lines_and_comments()) {
      std::size_t start_line = line_;
      auto entry = entry_or_error();
      if (!entry) {
        out.error = EnvParseError{start_line, std::move(error_)};
        break;
      }
      out.entries.push_back(std::move(*entry));
    }
    return out;
  }

 private:
  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }
  void skip_blanks() {
    while (!at_end() && is_blank(peek())) ++pos_;
  }
  // For characters that may be a line end; plain `++pos_` is used where '\n' is ruled out. Only
  // '\n' counts, so "\r\n" is one line.
  void advance() {
    if (peek() == '\n') ++line_;
    ++pos_;
  }

  // Leaves the cursor at the start of the next entry; false at the end of the text.
  bool skip_blank_lines_and_comments() {
    while (true) {
      skip_blanks();
      if (at_end()) return false;
      if (peek() == '#') {
        while (!at_end() && peek() != '\n') ++pos_;
      }
      if (at_end()) return false;
      if (!is_line_end(peek())) return true;
      advance();
    }
  }

  std::optional<EnvEntry> fail(std::string message) {
    error_ = std::move(message);
    return std::nullopt;
  }

  std::string read_key() {
    std::size_t start = pos_;
    while (!at_end() && is_key_char(peek())) ++pos_;
    return std::string(text_.substr(start, pos_ - start));
  }

  std::optional<EnvEntry> entry_or_error() {
    std::string key = read_key();
    // `export` is a prefix only when a blank follows it, so `export=1` sets a variable named
    // export.
    if (key == "export" && !at_end() && is_blank(peek())) {
      skip_blanks();
      key = read_key();
    }
    if (key.empty()) return fail("expected a variable name");
    skip_blanks();
    if (at_end() || peek() != '=') return fail(fmt::format("expected '=' after {}", key));
    ++pos_;
    skip_blanks();
    std::optional<std::string> value;
    if (!at_end() && peek() == '\'') {
      value = single_quoted();
    } else if (!at_end() && peek() == '"') {
      value = double_quoted();
    } else {
      value = unquoted();
    }
    // The quoted readers have already put their message in `error_`; calling `fail` here would
    // replace it.
    if (!value) return std::nullopt;
    if (!finish_line()) return fail(fmt::format("unexpected text after the value of {}", key));
    return EnvEntry{std::move(key), std::move(*value)};
  }

  std::string unquoted() {
    std::size_t start = pos_;
    // The '=' has been consumed, so there is a character before the cursor. In `KEY=#x` it is not
    // a blank, and the value is `#x`.
    if (!at_end() && peek() == '#' && is_blank(text_[pos_ - 1])) return {};  // "KEY= # note"
    while (!at_end() && !is_blank(peek()) && !is_line_end(peek())) ++pos_;
    return std::string(text_.substr(start, pos_ - start));
  }

  std::optional<std::string> single_quoted() {
    ++pos_;
    std::string value;
    while (!at_end() && peek() != '\'') {
      value.push_back(peek());
      advance();
    }
    if (at_end()) return unterminated();
    ++pos_;
    return value;
  }

  std::optional<std::string> double_quoted() {
    ++pos_;
    std::string value;
    while (!at_end() && peek() != '"') {
      char c = peek();
      advance();
      if (c != '\\') {
        value.push_back(c);
        continue;
      }
      // A backslash at the very end of the text is reported as an unterminated value.
      if (at_end()) break;
      char escaped = peek();
      advance();
      switch (escaped) {
        case 'n':
          value.push_back('\n');
          break;
        case 'r':
          value.push_back('\r');
          break;
        case 't':
          value.push_back('\t');
          break;
        case '\\':
        case '"':
        case '\'':
        case '$':
          value.push_back(escaped);
          break;
        default:
          error_ = fmt::format("unknown escape \\{}", escaped);
          return std::nullopt;
      }
    }
    if (at_end()) return unterminated();
    ++pos_;
    return value;
  }

  std::optional<std::string> unterminated() {
    error_ = "unterminated quoted value";
    return std::nullopt;
  }

  // After a value: blanks, an optional comment, then the line end or the end of the text.
  // A comment must be set off by a blank from an unquoted value ("a#b" is the value a#b).
  bool finish_line() {
    skip_blanks();
    // A closing quote sets off a comment as well as a blank does, so `A='x'#note` is accepted.
    if (!at_end() && peek() == '#' &&
        (is_blank(text_[pos_ - 1]) || text_[pos_ - 1] == '\'' || text_[pos_ - 1] == '"')) {
      while (!at_end() && peek() != '\n') ++pos_;
    }
    // Accepted only before '\n' or the end of the text: in `A=1\rB=2` the cursor then stands on B
    // and the entry is bad.
    if (!at_end() && peek() == '\r') ++pos_;
    if (at_end()) return true;
    if (peek() != '\n') return false;
    advance();
    return true;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
  std::string error_;
};

Result<std::string> read_whole_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return io_error(fmt::format("cannot open {}", path.string()));
  std::stringstream text;
  text << in.rdbuf();
  if (in.bad()) return io_error(fmt::format("cannot read {}", path.string()));
  return std::move(text).str();
}

bool has_utf8_value(const std::string& key) {
  const char* existing = ::getenv(key.c_str());
  return existing != nullptr && is_valid_utf8(existing);
}

}  // namespace

EnvFileContents parse_env_text(std::string_view text) {
  // The mark's bytes are not key characters, so leaving them in would make the first entry fail.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  return Parser(text).run();
}

std::optional<std::filesystem::path> find_env_file(const std::filesystem::path& start) {
  std::error_code ec;
  for (auto dir = start;; dir = dir.parent_path()) {
    auto candidate = dir / ".env";
    // With `ec`, a folder that cannot be examined counts as having no file instead of throwing.
    if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
    // The root is its own parent, which ends the loop. A relative start such as `a/b` goes on to
    // `a` and then to the empty path, whose candidate is `.env` in the working folder.
    if (dir == dir.parent_path() || dir.empty()) return std::nullopt;
  }
}

Result<void> load_env_file(const std::filesystem::path& path) {
  QUARN_ASSIGN_OR_RETURN(std::string text, read_whole_file(path));
  EnvFileContents contents = parse_env_text(text);
  for (const auto& entry : contents.entries) {
    // Looks at the live environment, including what this loop has set: with `A=1` and then `A=2`
    // in the file, the first value stays.
    if (has_utf8_value(entry.key)) continue;
    // Overwriting is on because an existing value that is not UTF-8 has to be replaced.
    if (::setenv(entry.key.c_str(), entry.value.c_str(), 1) != 0) {
      return invalid_input(fmt::format("{}: cannot set {}", path.string(), entry.key));
    }
  }
  if (contents.error) {
    return invalid_input(
        fmt::format("{}:{}: {}", path.string(), contents.error->line, contents.error->message));
  }
  return {};
}

Result<std::filesystem::path> load_dotenv() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) return io_error(fmt::format("cannot read the working folder: {}", ec.message()));
  auto path = find_env_file(cwd);
  if (!path) return not_found("no .env file in the working folder or its parents");
  QUARN_TRY(load_env_file(*path));
  return *path;
}

}  // namespace base
