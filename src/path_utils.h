#pragma once

// The data folder and the program's identifiers. Everything the program keeps lives in
// `$HOME/.zelvo`: `db` (the image table), `logs` and `thumbnails/<F>/<I>.<E>`, where F is
// the SHA-256 text of the image folder's path text, I a fresh row identifier and E the
// extension of the thumbnail's format.
//
// The routines block for their file-system work and take no lock: two callers may ensure
// one folder at once and both succeed. A missing `HOME` is an `Internal` error.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "src/error.h"

namespace zelvo_client {

inline constexpr std::string_view kPathUtilsLogTarget = "zelvo_client::path_utils";

// The picture formats a thumbnail can be written in.
enum class ImageFormat : uint8_t {
  Png,
  Jpeg,
  Gif,
  WebP,
  Pnm,
  Tiff,
  Tga,
  Dds,
  Bmp,
  Ico,
  Hdr,
  OpenExr,
  Farbfeld,
  Avif,
  Qoi,
  Pcx,
};

// The thumbnail file extension of a format, without the full stop ("jpg" for JPEG).
std::string_view thumbnail_extension(ImageFormat format);

// `$HOME/.zelvo`, created when nothing exists there.
Result<std::filesystem::path> data_dir();
// The data folder joined with `name` (one or more components). A missing folder is
// announced on standard output as "create dir: <path>" and made with its parents.
Result<std::filesystem::path> sub_dir(const std::filesystem::path& name);
// `sub_dir("thumbnails/<hash>")`.
Result<std::filesystem::path> thumbnails_dir(std::string_view hash);
// Writes `bytes` as a new thumbnail of the image folder `root` (its text used exactly as
// given) under a fresh name, and yields the file's full path.
Result<std::filesystem::path> write_thumbnail(std::string_view root, std::span<const uint8_t> bytes,
                                              ImageFormat format);
// Removes the thumbnail folder of the image folder `root` (its text used exactly as given)
// with everything in it; nothing when it does not exist. Creates only the data folder, as
// `data_dir` does, never `thumbnails` or the folder itself. Debug
// "remove_thumbnail_dir: <folder>" before the removal.
Result<void> remove_thumbnail_dir(std::string_view root);

// SHA-256 of `bytes` as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::span<const uint8_t> bytes);
std::string sha256_hex(std::string_view text);
// A random version-4 UUID as 32 lower-case hexadecimal digits, without hyphens.
std::string new_hex_id();

// Whether `name` is one plain file-name component: not empty, no "/" or "\", no drive
// prefix ("D:"), neither "." nor "..".
bool is_plain_file_name(std::string_view name);

// Moves the file at `path` to `name` plus the path's extension in the same folder, or to
// the first of name_1, name_2, … that is free; a candidate equal to `path` itself keeps the
// file where it is. The move never replaces a file, also one that appears after the free
// name was found (the next name is tried). Yields the new path; `Internal` with the
// file-system error text when the move fails. `name` must be plain (is_plain_file_name).
Result<std::filesystem::path> rename_with_free_name(const std::filesystem::path& path,
                                                    std::string_view name);

}  // namespace zelvo_client
