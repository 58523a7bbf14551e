// The long differential run of the engine against SQLite: `bench_sqlite_diff [seeds]
// [first seed] [--negation-and-widening]` runs that many seeds (default 200, from 1000) in
// each of the 0.1, 2.0 and 2.1 layouts, prints every difference with its seed, table and
// query, and ends with the counts of cases run and differing. The exit status is 1 when
// any case differs.

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/base/uuid.h"
#include "tests/sqlite_diff/sqlite_diff.h"

int main(int argc, char** argv) {
  using quarn_encoding::QuarnFileVersion;
  uint64_t seeds = 200, first = 1000;
  bool guarded = false;
  int positional = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--negation-and-widening") {
      guarded = true;
    } else if (positional++ == 0) {
      seeds = std::strtoull(argv[i], nullptr, 10);
    } else {
      first = std::strtoull(argv[i], nullptr, 10);
    }
  }
  const std::filesystem::path root = std::filesystem::temp_directory_path() /
                                     ("quarn-sqlite-diff-" + base::Uuid::new_v4().to_string());
  const auto start = std::chrono::steady_clock::now();
  uint64_t cases = 0, differing = 0;
  for (QuarnFileVersion version :
       {QuarnFileVersion::Legacy, QuarnFileVersion::V2_0, QuarnFileVersion::V2_1}) {
    for (uint64_t seed = first; seed < first + seeds; ++seed) {
      const quarn::sqlite_diff::Settings settings =
          quarn::sqlite_diff::long_run_settings(seed, version, guarded);
      const std::filesystem::path dir = root / fmt::format("{}-{}", version.display(), seed);
      ++cases;
      if (auto difference = quarn::sqlite_diff::run_case(settings, dir)) {
        ++differing;
        fmt::print("---- difference\n{}\n", *difference);
      }
      std::filesystem::remove_all(dir);
    }
  }
  std::filesystem::remove_all(root);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  fmt::print("{} cases, {} differing, {:.1f} s\n", cases, differing, seconds);
  return differing == 0 ? 0 : 1;
}
