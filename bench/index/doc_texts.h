#pragma once

// Real prose and code for the text benchmarks: the files of the installed package
// documentation under /usr/share/doc, in path order, gzip files decompressed. Files with
// NUL bytes or bytes that are not UTF-8 are left out.

#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "quarn-index/scalar/text_folding.h"

namespace bench {

inline std::string read_doc_file(const std::filesystem::path& path) {
  std::string out;
  if (path.extension() != ".gz") {
    std::ifstream in(path, std::ios::binary);
    out.assign(std::istreambuf_iterator<char>(in), {});
  } else if (gzFile file = gzopen(path.c_str(), "rb"); file != nullptr) {
    char buffer[1 << 16];
    int got;
    while ((got = gzread(file, buffer, sizeof buffer)) > 0) out.append(buffer, size_t(got));
    gzclose(file);
  }
  if (out.find('\0') != std::string::npos || !quarn_index::is_valid_utf8(out)) out.clear();
  return out;
}

// Calls `take(text)` with each usable file's text in path order while it returns true.
template <class F>
void for_each_doc_text(F take) {
  std::vector<std::filesystem::path> paths;
  std::error_code error;
  for (auto it = std::filesystem::recursive_directory_iterator("/usr/share/doc", error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    if (it->is_regular_file(error) && !it->is_symlink(error)) paths.push_back(it->path());
  }
  std::sort(paths.begin(), paths.end());
  for (const auto& path : paths) {
    std::string text = read_doc_file(path);
    if (text.empty()) continue;
    if (!take(std::move(text))) return;
  }
}

// Calls `take(paragraph)` with each paragraph (a run of lines between blank lines that holds
// more than white space) of the texts in order, while it returns true.
template <class F>
void for_each_doc_paragraph(F take) {
  bool more = true;
  for_each_doc_text([&](const std::string& text) {
    size_t at = 0;
    while (more && at < text.size()) {
      size_t end = text.find("\n\n", at);
      if (end == std::string::npos) end = text.size();
      std::string_view paragraph(text.data() + at, end - at);
      if (paragraph.find_first_not_of(" \t\n") != std::string_view::npos) more = take(paragraph);
      at = end + 2;
    }
    return more;
  });
}

}  // namespace bench
