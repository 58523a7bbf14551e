// Arbitrary texts as paths: the filter built for each must parse and select exactly the
// path itself and what lies inside it among candidates made to look alike (siblings with
// the same start, wildcard and quote characters, cut and extended forms), and among the
// input's own lines.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/utf8.h"
#include "platform/columnar/array.h"
#include "platform/columnar/record_batch.h"
#include "quarn-sql/planner.h"
#include "src/sql_literal.h"

namespace {

// Has to be the same separator the filter builder uses, or the expected answers below would differ
// from the filter's.
constexpr char kSep = std::filesystem::path::preferred_separator;

// The expected answer, worked out with plain string comparison so that it shares no escaping or
// quoting with the filter. For the path `/a`, `/a/b` is selected and `/ab` is not, because the
// character at index 2 is `b` and not a separator.
bool selected(std::string_view path, std::string_view candidate) {
  if (candidate == path) return true;
  if (path.empty()) return false;
  if (path.back() == kSep) return candidate.starts_with(path);
  // The size test comes first because it makes the index `path.size()` valid.
  return candidate.size() > path.size() && candidate.starts_with(path) &&
         candidate[path.size()] == kSep;
}

[[noreturn]] void fail(std::string_view what, std::string_view path, std::string_view filter) {
  // The views need not end in a null character, so their lengths are passed along.
  std::fprintf(stderr, "%.*s\npath: %.*s\nfilter: %.*s\n", int(what.size()), what.data(),
               int(path.size()), path.data(), int(filter.size()), filter.data());
  // The abort is what makes the fuzzer record the input as a failure.
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // The first line is the path; the other lines are more candidates.
  const size_t cut = input.find('\n');
  // Without a line feed `cut` is `npos`, and the whole input is the path.
  const std::string_view path = input.substr(0, cut);
  const std::string filter = zelvo_client::path_or_below_filter("path", path);

  // Built on the first input and kept for the life of the process, so later inputs reuse it.
  static const auto& schema = *new columnar::SchemaRef(
      columnar::Schema::make({columnar::Field::make("path", columnar::DataType::utf8())}));
  const quarn_sql::Planner planner(schema);
  auto logical = planner.parse_filter(filter);
  // Stands after the parse so that malformed text still runs through the builder and the parser.
  if (!base::is_valid_utf8(path)) return 0;  // refused or not, it must not crash
  if (!logical) fail("does not parse: " + logical.error().to_string(), path, filter);

  const std::string p(path);
  std::vector<std::string> candidates = {
      p,
      p + kSep,
      p + kSep + "x.jpg",
      p + "x",
      p + "-summer",
      p + ".png",
      p + "%",
      p + "_",
      p + "^",
      p + "'",
      p + "%" + kSep + "a",
      p + "_" + kSep + "a",
      "",
      std::string(1, kSep),
      "x" + p + kSep,
  };
  // On an empty path `p.size() - 1` would wrap around.
  if (!p.empty()) {
    candidates.push_back(p.substr(0, p.size() - 1));
    // The last byte replaced by a wildcard: for the path `/a%` this gives `/a_/a`, which an
    // unescaped `%` would wrongly select.
    candidates.push_back(p.substr(0, p.size() - 1) + "_" + kSep + "a");
    candidates.push_back(p.substr(0, p.size() - 1) + "%");
  }
  if (cut != std::string_view::npos) {
    std::string_view rest = input.substr(cut + 1);
    // The list above holds 18 entries for a path that is not empty, which leaves room for 46 lines
    // of the input.
    while (!rest.empty() && candidates.size() < 64) {
      const size_t end = rest.find('\n');
      std::string_view line = rest.substr(0, end);
      if (base::is_valid_utf8(line)) candidates.emplace_back(line);
      // `npos + 1` wraps to 0 and would read the last line again until the list is full.
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
  }

  // The views point into `candidates`, which must not change from here on.
  std::vector<std::string_view> views(candidates.begin(), candidates.end());
  auto column = columnar::StringArray::from(std::span<const std::string_view>(views));
  auto batch = columnar::RecordBatch::make(schema, {column});
  if (!batch) fail("batch: " + batch.error().to_string(), path, filter);
  auto simplified = planner.simplify_expr(*logical);
  if (!simplified) fail("simplify: " + simplified.error().to_string(), path, filter);
  auto physical = planner.create_physical_expr(*simplified);
  if (!physical) fail("plan: " + physical.error().to_string(), path, filter);
  auto out = (*physical)->evaluate(**batch);
  if (!out) fail("evaluate: " + out.error().to_string(), path, filter);
  const auto& flags = static_cast<const columnar::BooleanArray&>(**out);
  for (size_t i = 0; i < candidates.size(); ++i) {
    const std::optional<bool> got = flags.get(static_cast<int64_t>(i));
    // A null flag equals neither true nor false, so it counts as a failure too.
    if (got != selected(path, candidates[i])) fail("wrong for: " + candidates[i], path, filter);
  }
  return 0;
}
