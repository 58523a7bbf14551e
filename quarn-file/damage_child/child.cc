// The child process of the damaged-read loop: reads damaged copies of a template data file,
// one per seed, in every read form, and exits 0 when each read ended in batches or an
// error. A signal, an abort, an escaping exception or an allocation past the address-space
// limit its parent sets ends it otherwise, which is what the parent looks for.
//   quarn_file_damage_child <2.0|2.1|legacy> <template file> <first seed> <count>
// A template file that does not exist is written first.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <string_view>

#include "quarn-file/damaged_files.h"

int main(int argc, char** argv) {
  using namespace quarn_file::damaged;
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s <2.0|2.1|legacy> <template> <first seed> <count>\n", argv[0]);
    return 2;
  }
  const std::string_view name = argv[1];
  Layout layout = Layout::V2_0;
  if (name == "2.1")
    layout = Layout::V2_1;
  else if (name == "legacy")
    layout = Layout::Legacy;
  else if (name != "2.0")
    return 2;
  Store store;
  // A template that is not there yet is written first, for a run by hand.
  if (!std::ifstream(argv[2]).good()) {
    auto written = write_template(store, layout);
    if (!written) {
      std::fprintf(stderr, "%s\n", written.error().c_str());
      return 2;
    }
    std::ofstream(argv[2], std::ios::binary) << *written;
  }
  std::ifstream in(argv[2], std::ios::binary);
  const std::string original((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
  if (original.empty()) return 2;
  const uint64_t first = std::strtoull(argv[3], nullptr, 10);
  const uint64_t count = std::strtoull(argv[4], nullptr, 10);
  // A tally on standard output, for a person running the loop by hand.
  uint64_t opened = 0, reads = 0;
  std::map<std::string_view, uint64_t> kinds;
  std::map<std::string_view, std::string> example;  // the first text of each kind
  for (uint64_t seed = first; seed < first + count; ++seed) {
    std::string bytes = original;
    damage(bytes, seed);
    const Outcome outcome = read_every_form(store, layout, std::move(bytes));
    opened += outcome.opened ? 1 : 0;
    reads += uint64_t(outcome.reads);
    for (size_t i = 0; i < outcome.errors.size(); ++i) {
      const auto name = quarn_core::quarn_error_kind_name(outcome.errors[i]);
      ++kinds[name];
      example.try_emplace(name, outcome.texts[i]);
    }
  }
  std::printf("%llu cases, %llu opened, %llu reads", static_cast<unsigned long long>(count),
              static_cast<unsigned long long>(opened), static_cast<unsigned long long>(reads));
  for (const auto& [kind, n] : kinds)
    std::printf(", %llu %.*s", static_cast<unsigned long long>(n), int(kind.size()), kind.data());
  std::printf("\n");
  for (const auto& [kind, text] : example)
    std::printf("  %.*s: %s\n", int(kind.size()), kind.data(), text.c_str());
  return 0;
}
