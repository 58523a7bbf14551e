#pragma once

// The web pages compiled into the program: a constant table from URL path ("/index.html")
// to the file's Brotli-compressed bytes, with the script hash sources that the pages'
// security policy needs. The build step writes the table from the web export; it is
// immutable and lives in static storage, so views into it stay valid for the process.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace shell {

struct AssetEntry {
  std::string_view key;  // URL path beginning with "/"
  std::span<const std::uint8_t> brotli;
  std::size_t size;  // of the file before compression
};

// The hash source of every script element of one page, in document order.
struct PageScripts {
  std::string_view key;
  std::span<const std::string_view> hashes;
};

struct AssetTable {
  std::span<const AssetEntry> entries;        // sorted by key, keys unique
  std::span<const std::string_view> scripts;  // one hash source per script file
  std::span<const PageScripts> pages;         // sorted by key

  // Null when absent.
  const AssetEntry* find(std::string_view key) const;
  // The page's hash sources; empty for a key that is no page.
  std::span<const std::string_view> page_hashes(std::string_view key) const;
};

// The table the build step generated from the web export.
const AssetTable& embedded_assets();

}  // namespace shell
