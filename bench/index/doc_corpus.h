#pragma once

// Real text for the text benchmarks: the installed package documentation under
// /usr/share/doc, its files in path order, gzip files decompressed.

#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

namespace bench {

// Every regular file (symbolic links left out) below /usr/share/doc, sorted by path.
inline std::vector<std::filesystem::path> doc_file_paths() {
  std::vector<std::filesystem::path> paths;
  std::error_code error;
  for (auto it = std::filesystem::recursive_directory_iterator("/usr/share/doc", error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    if (it->is_regular_file(error) && !it->is_symlink(error)) paths.push_back(it->path());
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

// The file's bytes, decompressed when its name ends in ".gz"; empty when unreadable.
inline std::string read_doc_file(const std::filesystem::path& path) {
  std::string out;
  if (path.extension() == ".gz") {
    gzFile file = gzopen(path.c_str(), "rb");
    if (file == nullptr) return out;
    char buffer[1 << 16];
    int got;
    while ((got = gzread(file, buffer, sizeof buffer)) > 0) out.append(buffer, size_t(got));
    gzclose(file);
    return out;
  }
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace bench
