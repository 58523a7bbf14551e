/*
 * Compares the handler and its embedded table with the web export on disk under ZELVO_WEB_DIST.
 * Expected bodies are read from the export, and expected hashes are computed again from page or
 * file bytes, so an error in the table cannot confirm itself. The fixture's tests serve through
 * the context that build_context() gives, while the plain tests use tiny hand-made tables or call
 * one function directly.
 */
#include "platform/shell/asset_handler.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "platform/shell/context.h"
#include "platform/shell/page_scripts.h"

namespace shell {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps line endings as they are, which the byte comparisons need. A file that cannot
// be opened reads as empty.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return std::move(out).str();
}

std::string header(const AssetResponse& response, std::string_view name) {
  for (const auto& [key, value] : response.headers) {
    if (key == name) return value;
  }
  // A marker instead of an empty string, so that a missing header differs from one with an empty
  // value.
  return "<absent>";
}

class AssetHandlerTest : public ::testing::Test {
 protected:
  AssetResponse serve(std::string_view path) {
    auto response = serve_asset(*context_.assets, context_.security, path);
    // Records the failure without stopping; the caller then compares against an empty response
    // instead of reading a missing value.
    EXPECT_TRUE(response.has_value()) << response.error().to_string();
    return response.value_or(AssetResponse{});
  }

  const Context context_ = build_context();
};

// The first file of the export's static folder whose name ends with one of `tails`; its
// name differs from build to build (content hashes).
std::string static_file(std::initializer_list<std::string_view> tails) {
  std::vector<std::string> keys;
  for (const auto& entry : fs::recursive_directory_iterator(fs::path(ZELVO_WEB_DIST) / "_next")) {
    // Gives the shape of a table key: a leading slash, then the path relative to the export with
    // forward slashes.
    const std::string key = "/" + entry.path().lexically_relative(ZELVO_WEB_DIST).generic_string();
    for (std::string_view tail : tails) {
      if (entry.is_regular_file() && key.ends_with(tail)) keys.push_back(key);
    }
  }
  std::sort(keys.begin(), keys.end());
  return keys.empty() ? "<none>" : keys.front();
}

// Every character but letters, digits and "/" percent-encoded, as a browser may send it.
std::string percent_encoded(std::string_view key) {
  std::string out;
  // unsigned char matters twice: isalnum is undefined for negative values, and a byte of 0x80 or
  // more has to print as two hex digits. "_" becomes "%5F".
  for (unsigned char c : key) {
    if (std::isalnum(c) || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

TEST_F(AssetHandlerTest, RequestPathsFindTheirFiles) {
  struct Case {
    std::string path;
    std::string key;
    std::string_view content_type;
  };
  const std::string font = static_file({".ttf", ".woff2"});
  const std::string picture = static_file({".png"});
  const std::string script = static_file({".js"});
  const std::string sheet = static_file({".css"});
  // The rows cover the main page, the added ".html", the removed trailing slash, the cut query and
  // fragment, an exact name, the fallback for unknown paths, and percent-decoding.
  // "/../../etc/passwd" is just another key that is not in the table.
  const Case cases[] = {
      {"/", "/index.html", "text/html"},
      {"", "/index.html", "text/html"},
      {"/library", "/library.html", "text/html"},
      {"/library/", "/library.html", "text/html"},
      {"/library?x=1#top", "/library.html", "text/html"},
      {"/library.txt", "/library.txt", "text/plain"},
      {"/404", "/404.html", "text/html"},
      {"/no/such/page", "/index.html", "text/html"},
      {"/../../etc/passwd", "/index.html", "text/html"},
      {percent_encoded(font), font, font.ends_with(".ttf") ? "font/ttf" : "font/woff2"},
      {picture, picture, "image/png"},
      {script, script, "text/javascript"},
      {percent_encoded(sheet), sheet, "text/css"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const AssetResponse response = serve(c.path);
    EXPECT_EQ(response.key, c.key);
    EXPECT_EQ(response.content_type, c.content_type);
    // relative_path() drops the leading slash; joining with an absolute path would discard the
    // export folder.
    EXPECT_EQ(response.body, read_file(fs::path(ZELVO_WEB_DIST) / fs::path(c.key).relative_path()));
    EXPECT_EQ(header(response, "Cross-Origin-Opener-Policy"), "same-origin-allow-popups");
  }
}

TEST_F(AssetHandlerTest, OnlyPagesCarryThePolicy) {
  EXPECT_EQ(header(serve("/library.txt"), "Content-Security-Policy"), "<absent>");
  const AssetResponse page = serve("/library");
  // The whole header is compared, so the order counts: the configured directives, then 'self', the
  // script file hashes in table order and last the page's own hashes in document order.
  std::string expected =
      "default-src 'self' zelvo: asset:; img-src 'self' asset: blob: data: file:; "
      "connect-src 'self' ipc:; font-src 'self' https://fonts.zelvo.app; "
      "style-src 'unsafe-inline' 'self' https://fonts.zelvo.app; script-src 'self'";
  for (std::string_view hash : context_.assets->scripts) (expected += ' ') += hash;
  for (const std::string& text : page_script_texts(page.body)) {
    (expected += ' ') += sha256_source(text);
  }
  EXPECT_EQ(header(page, "Content-Security-Policy"), expected);
}

// The table the build wrote must agree with the export it was written from: every file's
// bytes, every script file's hash, and every page's element hashes in document order.
TEST_F(AssetHandlerTest, TableMatchesTheExport) {
  const AssetTable& table = *context_.assets;
  // A set, because the table lists one hash per script file and equal files repeat it. Two
  // identical files give one element here but still two in script_files, which is why contents and
  // count are checked separately at the end.
  std::set<std::string> script_hashes;
  size_t files = 0, pages = 0, script_files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(ZELVO_WEB_DIST)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    const std::string key = "/" + entry.path().lexically_relative(ZELVO_WEB_DIST).generic_string();
    SCOPED_TRACE(key);
    const AssetEntry* found = table.find(key);
    // Has to stop the test, since found is dereferenced below.
    ASSERT_NE(found, nullptr);
    const std::string bytes = read_file(entry.path());
    EXPECT_EQ(brotli_decompress(found->brotli, found->size).value_or("<bad>"), bytes);
    if (key.ends_with(".js")) {
      ++script_files;  // files of equal bytes (empty pages' chunks) share their hash
      script_hashes.insert(sha256_source(bytes));
    }
    if (key.ends_with(".html")) {
      ++pages;
      std::vector<std::string> expected;
      for (const std::string& text : page_script_texts(bytes))
        expected.push_back(sha256_source(text));
      const auto hashes = table.page_hashes(key);
      EXPECT_EQ(std::vector<std::string>(hashes.begin(), hashes.end()), expected);
      // Without this, a script search that found nothing on either side would pass as agreement.
      EXPECT_FALSE(expected.empty());
    }
  }
  // Each file was found by its key above, so with unique keys an equal count means that the table
  // has no entry beyond the export.
  EXPECT_EQ(table.entries.size(), files);
  EXPECT_EQ(table.pages.size(), pages);
  EXPECT_EQ(std::set<std::string>(table.scripts.begin(), table.scripts.end()), script_hashes);
  EXPECT_EQ(table.scripts.size(), script_files);
}

TEST(AssetHandler, BrokenEntryIsAnErrorNotAGuess) {
  // Bytes that the decoder must refuse. The arrays are static because the entry and the table only
  // hold spans into them.
  static constexpr std::uint8_t kNotBrotli[] = {0xff, 0xff, 0xff, 0xff};
  static constexpr AssetEntry kEntries[] = {{"/index.html", kNotBrotli, 10}};
  const AssetTable table{kEntries, {}, {}};
  auto response = serve_asset(table, SecurityPolicy{}, "/");
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().kind(), base::ErrorKind::Internal);

  // With no entries even the last candidate, the main page, is missing, so resolve_asset gives
  // null and serve_asset an error.
  const AssetTable empty{{}, {}, {}};
  EXPECT_FALSE(serve_asset(empty, SecurityPolicy{}, "/").has_value());
}

TEST(AssetHandler, DecompressionChecksTheRecordedSize) {
  // A recorded size one byte off either way is refused.
  const AssetTable& table = embedded_assets();
  const AssetEntry* entry = table.find("/index.txt");
  ASSERT_NE(entry, nullptr);
  EXPECT_TRUE(brotli_decompress(entry->brotli, entry->size).has_value());
  // For a file of n bytes the buffer is n here, so the stream decodes completely and only the
  // comparison of n with n - 1 refuses it. One line below, the buffer has n + 2 bytes and n
  // differs from n + 1.
  EXPECT_FALSE(brotli_decompress(entry->brotli, entry->size - 1).has_value());
  EXPECT_FALSE(brotli_decompress(entry->brotli, entry->size + 1).has_value());
}

TEST(AssetHandler, ContentTypes) {
  struct Case {
    std::string_view key;
    std::string_view bytes;
    std::string_view type;
  };
  // The first two rows show the name deciding, whatever the bytes are; the middle ones fall
  // through to the leading bytes where the suffix is unknown. The last has neither a known suffix
  // nor bytes, and must reach the default without reading past the end.
  const Case cases[] = {
      {"/a.html", "", "text/html"},
      {"/a.txt", "\x89PNG\r\n\x1a\n", "text/plain"},
      {"/logo", std::string_view("\x89PNG\r\n\x1a\n....", 12), "image/png"},
      {"/f,x.ttf", std::string_view("\x00\x01\x00\x00\x00\x00", 6), "font/ttf"},
      {"/f.woff2", "wOF2....", "font/woff2"},
      {"/blob.bin", "plain bytes", "application/octet-stream"},
      {"/short", "", "application/octet-stream"},
  };
  for (const Case& c : cases) EXPECT_EQ(asset_content_type(c.key, c.bytes), c.type) << c.key;
}

}  // namespace
}  // namespace shell
