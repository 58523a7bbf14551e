#pragma once

// The environment-file loader. A file holds one entry per line:
//
//   # a comment line; blank lines are skipped
//   KEY=value                 unquoted: ends at the first blank; after it only a comment
//   export KEY = 'literal'    single quotes: taken as written, may span lines
//   KEY="a \"b\"\n"           double quotes: \\ \" \' \$ \n \r \t escapes, may span lines
//
// Keys are ASCII letters, digits, "_" and "."; blanks around "=" are allowed. A UTF-8
// byte-order mark at the start is skipped; "\r\n" line ends are accepted. No variable
// substitution is made: "$" is an ordinary character.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace base {

struct EnvEntry {
  std::string key;
  std::string value;
  bool operator==(const EnvEntry&) const = default;
};

struct EnvParseError {
  std::size_t line = 0;  // 1-based line where the bad entry starts
  std::string message;
};

// The entries before the first bad line, and that line's error if there is one.
struct EnvFileContents {
  std::vector<EnvEntry> entries;
  std::optional<EnvParseError> error;
};

EnvFileContents parse_env_text(std::string_view text);

// The first regular file named ".env" in `start` or one of its parents up to the root.
std::optional<std::filesystem::path> find_env_file(const std::filesystem::path& start);

// Applies the entries of `path` to the process environment in file order. A variable that
// already exists with a valid UTF-8 value is left unchanged. Loading stops at the first
// bad line; what the lines before it set stays set, and the error is returned
// (InvalidInput, naming the line). An unreadable file is Io. Not thread-safe against
// other readers or writers of the environment.
Result<void> load_env_file(const std::filesystem::path& path);

// Finds ".env" from the current working folder upwards and loads it. NotFound when there
// is none; otherwise as `load_env_file`. Returns the file that was loaded.
Result<std::filesystem::path> load_dotenv();

}  // namespace base
