// Writes the C++ source of the embedded asset table from a web export folder:
//
//   asset_table_gen <export folder> <output .cc>
//
// Every regular file becomes one entry keyed by its URL path, its bytes Brotli-compressed
// at the highest quality; every script file contributes its hash source, and every page
// the hash sources of its script elements in document order. The output is written to a
// temporary file and renamed, so a failed run leaves no half-written source behind.

#include <brotli/encode.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/shell/page_scripts.h"

namespace fs = std::filesystem;

namespace {

struct File {
  std::string key;
  std::string bytes;
};

bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

bool is_script(std::string_view key) {
  return ends_with(key, ".js") || ends_with(key, ".mjs");
}
bool is_page(std::string_view key) {
  return ends_with(key, ".html");
}

bool read_file(const fs::path& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  out = std::move(buffer).str();
  return !in.bad();
}

bool collect(const fs::path& root, std::vector<File>& files, std::string& error) {
  std::error_code ec;
  fs::recursive_directory_iterator it(root, ec), end;
  if (ec) {
    error = "cannot list " + root.string() + ": " + ec.message();
    return false;
  }
  for (; it != end; it.increment(ec)) {
    if (ec) {
      error = "cannot list " + root.string() + ": " + ec.message();
      return false;
    }
    if (!it->is_regular_file(ec)) continue;
    File file;
    file.key = "/" + it->path().lexically_relative(root).generic_string();
    if (!read_file(it->path(), file.bytes)) {
      error = "cannot read " + it->path().string();
      return false;
    }
    files.push_back(std::move(file));
  }
  std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.key < b.key; });
  return true;
}

bool compress(std::string_view bytes, std::string& out) {
  size_t size = BrotliEncoderMaxCompressedSize(bytes.size());
  if (size == 0) size = bytes.size() + 1024;
  out.resize(size);
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                             bytes.size(), reinterpret_cast<const uint8_t*>(bytes.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    return false;
  }
  out.resize(size);
  return true;
}

// A C++ string literal of arbitrary bytes; octal escapes never swallow a following digit.
std::string literal(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c >= 0x20 && c < 0x7f && c != '?') {
      out += char(c);
    } else {
      char escape[5];
      std::snprintf(escape, sizeof escape, "\\%03o", c);
      out += escape;
    }
  }
  return out + "\"";
}

void write_bytes(std::ostream& out, std::string_view bytes) {
  for (size_t i = 0; i < bytes.size(); ++i) {
    out << unsigned(static_cast<unsigned char>(bytes[i])) << ',';
    if (i % 24 == 23) out << '\n';
  }
}

bool write_source(const std::vector<File>& files, std::ostream& out, std::string& error) {
  out << "// Generated from the web export by asset_table_gen; do not edit.\n"
         "#include \"platform/shell/assets.h\"\n\n"
         "namespace shell {\nnamespace {\n\n";
  std::vector<std::string> script_hashes;
  std::vector<std::pair<std::string, std::vector<std::string>>> pages;
  for (size_t i = 0; i < files.size(); ++i) {
    std::string packed;
    if (!compress(files[i].bytes, packed)) {
      error = "cannot compress " + files[i].key;
      return false;
    }
    out << "constexpr std::uint8_t kFile" << i << "[] = {\n";
    write_bytes(out, packed);
    out << "};\n";
    if (is_script(files[i].key)) script_hashes.push_back(shell::sha256_source(files[i].bytes));
    if (is_page(files[i].key)) {
      std::vector<std::string> hashes;
      for (const std::string& text : shell::page_script_texts(files[i].bytes)) {
        hashes.push_back(shell::sha256_source(text));
      }
      pages.emplace_back(files[i].key, std::move(hashes));
    }
  }
  out << "\nconstexpr AssetEntry kEntries[] = {\n";
  for (size_t i = 0; i < files.size(); ++i) {
    out << "    {" << literal(files[i].key) << ", kFile" << i << ", " << files[i].bytes.size()
        << "},\n";
  }
  out << "};\n\nconstexpr std::string_view kScripts[] = {\n";
  for (const std::string& hash : script_hashes) out << "    " << literal(hash) << ",\n";
  if (script_hashes.empty()) out << "    \"\",\n";  // no empty arrays in C++
  out << "};\n\n";
  for (size_t p = 0; p < pages.size(); ++p) {
    out << "constexpr std::string_view kPage" << p << "[] = {\n";
    for (const std::string& hash : pages[p].second) out << "    " << literal(hash) << ",\n";
    if (pages[p].second.empty()) out << "    \"\",\n";
    out << "};\n";
  }
  out << "\nconstexpr PageScripts kPages[] = {\n";
  for (size_t p = 0; p < pages.size(); ++p) {
    out << "    {" << literal(pages[p].first) << ", std::span(kPage" << p << ")"
        << (pages[p].second.empty() ? ".first(0)" : "") << "},\n";
  }
  out << "};\n\nconstexpr AssetTable kTable{kEntries, std::span(kScripts)"
      << (script_hashes.empty() ? ".first(0)" : "") << ", kPages};\n\n"
      << "}  // namespace\n\nconst AssetTable& embedded_assets() { return kTable; }\n\n"
      << "}  // namespace shell\n";
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: asset_table_gen <export folder> <output .cc>\n");
    return 2;
  }
  const fs::path root = argv[1];
  const fs::path output = argv[2];
  std::vector<File> files;
  std::string error;
  if (!collect(root, files, error)) {
    std::fprintf(stderr, "asset_table_gen: %s\n", error.c_str());
    return 1;
  }
  const bool has_main =
      std::any_of(files.begin(), files.end(), [](const File& f) { return f.key == "/index.html"; });
  const bool has_page =
      std::any_of(files.begin(), files.end(), [](const File& f) { return is_page(f.key); });
  if (!has_main || !has_page) {
    // Every unknown path is answered with the main page, so the table cannot be without it.
    std::fprintf(stderr, "asset_table_gen: %s has no index.html\n", root.string().c_str());
    return 1;
  }
  const fs::path temporary = output.string() + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out || !write_source(files, out, error) || !out.flush()) {
      std::fprintf(stderr, "asset_table_gen: %s\n",
                   error.empty() ? ("cannot write " + temporary.string()).c_str() : error.c_str());
      return 1;
    }
  }
  std::error_code ec;
  fs::rename(temporary, output, ec);
  if (ec) {
    std::fprintf(stderr, "asset_table_gen: cannot rename to %s: %s\n", output.string().c_str(),
                 ec.message().c_str());
    return 1;
  }
  return 0;
}
