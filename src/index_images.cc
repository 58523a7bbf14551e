#include "src/index_images.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <unordered_map>
#include <unordered_set>

#include "platform/base/log.h"
#include "platform/base/utf8.h"
#include "quarn-sql/exec.h"
#include "quarndb/query_builder.h"
#include "src/image_index_upload.h"
#include "src/index_upkeep.h"
#include "src/path_utils.h"
#include "src/sql_literal.h"
#include "src/table_reads.h"
#include "src/thumbnail.h"

namespace zelvo_client {

namespace fs = std::filesystem;

namespace {

// One file of the batch that was read and has its thumbnail.
struct BatchFile {
  fs::path path;  // as queued
  std::string key;
  std::string sign;
  fs::path thumbnail;
};

// Rows hold display texts; a name that is not valid UTF-8 gets replacement characters.
std::string path_text(const fs::path& path) {
  return base::repair_utf8(path.native());
}

// A plain blocking read of the whole file, on the caller's thread.
Result<std::vector<uint8_t>> read_whole_file(const fs::path& path) {
  constexpr size_t kChunk = 1 << 20;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(app_error_from_filesystem({errno, std::generic_category()}));
  struct stat info {};
  std::vector<uint8_t> bytes;
  if (::fstat(fd, &info) == 0 && info.st_size > 0) bytes.reserve(size_t(info.st_size) + 1);
  size_t size = 0;
  std::error_code failed;
  for (;;) {
    bytes.resize(std::max(bytes.capacity(), size + kChunk));
    const ssize_t got = ::read(fd, bytes.data() + size, bytes.size() - size);
    if (got > 0) {
      size += size_t(got);
    } else if (got == 0) {
      break;
    } else if (errno != EINTR) {
      failed = {errno, std::generic_category()};
      break;
    }
  }
  ::close(fd);
  if (failed) return std::unexpected(app_error_from_filesystem(failed));
  bytes.resize(size);
  return bytes;
}

// Nothing is at the path any more (links followed): the file was removed or moved away.
bool is_gone(const fs::path& path) {
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  return status.type() == fs::file_type::not_found;
}

// Where the file is now: the new path of a rename reported while it was queued, else the
// path it was queued under. The read and every branch start from it, so that no file is
// missed and no row names a file that has gone.
fs::path current_path(const fs::path& queued, PendingPaths& pending) {
  std::optional<PendingEntry> entry = pending.read(queued.native());
  if (entry && entry->new_path) return fs::path(*entry->new_path);
  return queued;
}

// Read, sign and thumbnail of one file. Only the thumbnail's write failing is the batch's
// failure (the data folder is at fault); the file's own faults leave it out.
// A file left out is counted among its folder's skipped files, under its queued path; one
// that is gone is not.
Result<std::optional<BatchFile>> prepare_file(const fs::path& path, const fs::path& source,
                                              std::string_view root, IndexProgress& progress) {
  Result<std::vector<uint8_t>> bytes = read_whole_file(source);
  if (!bytes && is_gone(source)) {
    // Removed since it was reported: nothing to skip, and its removal is the delete's.
    base::log_debug(kImageLogTarget, "index_images: {} is gone", path_text(source));
    progress.unskip(std::string(root), {path_text(path)});
    return std::nullopt;
  }
  Result<Thumbnail> thumbnail = bytes ? make_thumbnail(*bytes) : std::unexpected(bytes.error());
  if (!thumbnail) {
    base::log_warn(kImageLogTarget, "index_images skips {}: {}", path_text(source),
                   app_error_display(thumbnail.error()));
    progress.skip(std::string(root), path_text(path));
    return std::nullopt;
  }
  BatchFile file{path, path.native(), sha256_hex(*bytes), {}};
  bytes->clear();
  bytes->shrink_to_fit();
  QUARN_ASSIGN_OR_RETURN(file.thumbnail,
                         write_thumbnail(root, thumbnail->bytes, thumbnail->format));
  return file;
}

Result<std::vector<BatchFile>> prepare_files(std::span<const fs::path> paths, std::string_view root,
                                             PendingPaths& pending, IndexProgress& progress) {
  std::vector<BatchFile> files;
  std::unordered_set<std::string> seen;
  for (const fs::path& path : paths) {
    // A path handed over twice would give two source rows for one key, which the upsert
    // refuses as a whole.
    if (!seen.insert(path.native()).second) continue;
    QUARN_ASSIGN_OR_RETURN(std::optional<BatchFile> file,
                           prepare_file(path, current_path(path, pending), root, progress));
    if (file) files.push_back(std::move(*file));
  }
  return files;
}

// The positions among `among` whose paths are still pending.
std::vector<size_t> still_pending(const std::vector<BatchFile>& files,
                                  const std::vector<size_t>& among, const PendingPaths& pending) {
  std::vector<size_t> kept;
  for (size_t i : among) {
    if (pending.is_pending(files[i].key)) kept.push_back(i);
  }
  return kept;
}

std::vector<size_t> cached_path_filter(const std::vector<BatchFile>& files,
                                       const PendingPaths& pending) {
  std::vector<size_t> all(files.size());
  for (size_t i = 0; i < all.size(); ++i) all[i] = i;
  return still_pending(files, all, pending);
}

std::vector<size_t> cached_path_recheck(const std::vector<BatchFile>& files,
                                        const std::vector<size_t>& kept,
                                        const PendingPaths& pending) {
  return still_pending(files, kept, pending);
}

ImgIdxRow make_unindexed_row(const BatchFile& file, const fs::path& final_path,
                             std::string_view root) {
  ImgIdxRow row;
  row.id = new_hex_id();
  row.name = path_text(final_path.filename());
  row.path = path_text(final_path);
  row.root = std::string(root);
  row.sign = file.sign;
  row.thumbnail = path_text(file.thumbnail);
  return row;
}

ImgIdxRow make_indexed_row(const BatchFile& file, const fs::path& final_path, std::string_view root,
                           const ImageIndexResp& answer) {
  ImgIdxRow row = make_unindexed_row(file, final_path, root);
  row.desc = answer.desc;
  row.embedding = answer.vec;
  row.idxed = true;
  return row;
}

fs::path renamed_path(const fs::path& path, const ImageIndexResp& answer) {
  if (!answer.name || !is_plain_file_name(*answer.name)) return path;
  Result<fs::path> moved = rename_with_free_name(path, *answer.name);
  if (!moved) {
    base::log_error(kImageLogTarget, "rename error: {}", app_error_display(moved.error()));
    return path;
  }
  return *moved;
}

columnar::ArrayRef text_column(const std::vector<ImgIdxRow>& rows, std::string ImgIdxRow::*field) {
  std::vector<std::string_view> values;
  values.reserve(rows.size());
  for (const ImgIdxRow& row : rows) values.push_back(row.*field);
  return columnar::StringArray::from(std::span<const std::string_view>(values));
}

// `rows` with the invariant of the schema enforced: an embedding of another length than
// the table's would make the whole batch fail, so it becomes a row without a vector.
std::vector<ImgIdxRow> checked_rows(const std::vector<ImgIdxRow>& rows) {
  std::vector<ImgIdxRow> out;
  out.reserve(rows.size());
  std::unordered_map<std::string, size_t> by_path;
  for (const ImgIdxRow& row : rows) {
    ImgIdxRow checked = row;
    if (checked.embedding && checked.embedding->size() != size_t(kEmbeddingDimension)) {
      base::log_warn(kImageLogTarget, "index_images: {} values for {}, {} expected; not indexed",
                     checked.embedding->size(), checked.path, kEmbeddingDimension);
      checked.embedding.reset();
    }
    checked.idxed = checked.embedding.has_value();
    // One source row per key: the later row of a path wins.
    auto [it, inserted] = by_path.try_emplace(checked.path, out.size());
    if (inserted) {
      out.push_back(std::move(checked));
    } else {
      out[it->second] = std::move(checked);
    }
  }
  return out;
}

template <class T>
Result<T> arrow_result(columnar::Result<T> made) {
  if (!made) return std::unexpected(AppError::internal(made.error().to_string()));
  return std::move(made).value();
}

// 768 items per row, valid exactly for the rows with a vector.
Result<columnar::ArrayRef> embedding_column(const std::vector<ImgIdxRow>& rows) {
  const size_t dimension = kEmbeddingDimension;
  std::vector<float> items;
  items.reserve(rows.size() * dimension);
  columnar::BitmapBuilder valid(static_cast<int64_t>(rows.size() * dimension));
  for (const ImgIdxRow& row : rows) {
    if (row.embedding) {
      items.insert(items.end(), row.embedding->begin(), row.embedding->end());
    } else {
      // Never a null list: 768 null items, so every list has the table's length.
      items.insert(items.end(), dimension, 0.0f);
    }
    valid.append_n(static_cast<int64_t>(dimension), row.embedding.has_value());
  }
  QUARN_ASSIGN_OR_RETURN(
      auto values, arrow_result(columnar::Float32Array::make(
                       columnar::DataType::float32(), std::move(items), valid.finish_bitmap())));
  QUARN_ASSIGN_OR_RETURN(
      auto lists, arrow_result(columnar::FixedSizeListArray::make(values, kEmbeddingDimension)));
  return columnar::ArrayRef(std::move(lists));
}

}  // namespace

Result<columnar::RecordBatchRef> img_idx_batch(const std::vector<ImgIdxRow>& rows) {
  for (const ImgIdxRow& row : rows) {
    if (row.embedding && row.embedding->size() != size_t(kEmbeddingDimension)) {
      return std::unexpected(AppError::internal(fmt::format(
          "embedding of {} values, {} expected", row.embedding->size(), kEmbeddingDimension)));
    }
  }
  std::unique_ptr<bool[]> idxed(new bool[rows.size() + 1]);
  std::vector<std::optional<std::string_view>> descs;
  for (size_t i = 0; i < rows.size(); ++i) {
    idxed[i] = rows[i].idxed;
    descs.push_back(rows[i].desc ? std::optional<std::string_view>(*rows[i].desc) : std::nullopt);
  }
  QUARN_ASSIGN_OR_RETURN(columnar::ArrayRef embedding, embedding_column(rows));
  return arrow_result(columnar::RecordBatch::make(
      IMG_IDX_SCHEMA,
      {text_column(rows, &ImgIdxRow::id), text_column(rows, &ImgIdxRow::name),
       text_column(rows, &ImgIdxRow::path), text_column(rows, &ImgIdxRow::root),
       text_column(rows, &ImgIdxRow::sign), text_column(rows, &ImgIdxRow::thumbnail),
       columnar::BooleanArray::from(std::span<const bool>(idxed.get(), rows.size())),
       columnar::StringArray::from(std::span<const std::optional<std::string_view>>(descs)),
       std::move(embedding)},
      static_cast<int64_t>(rows.size())));
}

namespace {

// "path = 'a' OR path = 'b'": the old rows of moved files, matched exactly.
std::string moved_rows_condition(const std::vector<std::string>& moved_from) {
  std::string condition;
  for (const std::string& path : moved_from) {
    if (!condition.empty()) condition += " OR ";
    condition += "path = " + sql_string_literal(path);
  }
  return condition;
}

// The thumbnails of the rows that the upsert replaces or deletes: the rows of the same
// paths, and of the paths moved away. Each row gets a thumbnail of its own, so once the
// upsert has committed nothing names these files any more.
Result<std::vector<std::string>> replaced_thumbnails(const ImageDb& db,
                                                     const std::vector<ImgIdxRow>& rows,
                                                     const std::vector<std::string>& moved_from) {
  std::string filter;
  auto add = [&](const std::string& path) {
    filter += filter.empty() ? "path IN (" : ", ";
    filter += sql_string_literal(path);
  };
  for (const ImgIdxRow& row : rows) add(row.path);
  for (const std::string& path : moved_from) add(path);
  if (filter.empty()) return std::vector<std::string>();
  filter += ")";
  QUARN_ASSIGN_OR_RETURN(auto columns, read_texts(db, std::move(filter), {"thumbnail"}));
  std::unordered_set<std::string_view> kept;
  for (const ImgIdxRow& row : rows) kept.insert(row.thumbnail);
  std::erase_if(columns[0], [&](const std::string& old) { return kept.contains(old); });
  return std::move(columns[0]);
}

}  // namespace

void remove_thumbnails(const std::vector<std::string>& thumbnails) {
  for (const std::string& thumbnail : thumbnails) {
    base::log_debug(kImageLogTarget, "remove thumbnail: {}", thumbnail);
    std::error_code ec;
    fs::remove(fs::path(thumbnail), ec);
    if (ec)
      base::log_warn(kImageLogTarget, "cannot remove thumbnail {}: {}", thumbnail, ec.message());
  }
}

Result<void> upsert_rows(const std::vector<ImgIdxRow>& rows, const std::shared_ptr<ImageDb>& db,
                         const std::vector<std::string>& moved_from) {
  const std::vector<ImgIdxRow> checked = checked_rows(rows);
  QUARN_ASSIGN_OR_RETURN(columnar::RecordBatchRef batch, img_idx_batch(checked));
  // Not knowing the old thumbnails only leaves files behind; the rows are written all the same.
  Result<std::vector<std::string>> replaced = replaced_thumbnails(*db, checked, moved_from);
  if (!replaced) {
    base::log_warn(kImageLogTarget, "upsert_rows: the replaced thumbnails stay: {}",
                   app_error_display(replaced.error()));
    replaced.emplace();
  }
  quarndb::MergeInsertBuilder merge = quarndb::new_merge_insert_builder(db->table, "path");
  merge.update_when_matched().insert_when_not_matched();
  if (!moved_from.empty())
    merge.delete_when_not_matched_by_source(moved_rows_condition(moved_from));
  QUARN_TRY(merge.execute(quarn_sql::one_batch_reader(std::move(batch))));
  remove_thumbnails(*replaced);
  spawn_index_upkeep(db);
  return {};
}

Result<void> index_images(std::span<const fs::path> paths, std::string_view root,
                          const AppState& state, bool rename, PendingPaths& pending) {
  if (!state.server.read().client) return std::unexpected(AppError::auth("server not ready"));
  IndexProgress& progress = *state.progress;
  QUARN_ASSIGN_OR_RETURN(std::vector<BatchFile> files,
                         prepare_files(paths, root, pending, progress));

  // Held to the end, across the upload, so that a key change waits for this batch.
  ServerSlot::Reader server = state.server.read();
  if (!server.client) return std::unexpected(AppError::auth("server not ready"));
  std::vector<size_t> kept = cached_path_filter(files, pending);
  if (kept.empty()) return {};

  std::vector<fs::path> thumbnails;
  thumbnails.reserve(files.size());
  for (const BatchFile& file : files) thumbnails.push_back(file.thumbnail);
  Result<std::vector<ImageIndexResp>> answers =
      index_thumbnails(*server.client, thumbnails, rename);
  kept = cached_path_recheck(files, kept, pending);
  if (kept.empty()) return {};

  std::vector<ImgIdxRow> rows;
  std::vector<std::string> moved_from;
  std::vector<std::string> written;
  const std::string root_text(root);
  if (!answers) {
    base::log_debug(kImageLogTarget, "index_images error: {}", app_error_debug(answers.error()));
    // Unreachable or failing, the service may answer later; a refused key or allowance
    // wants the user.
    const AppErrorKind kind = answers.error().kind();
    progress.service_failed(root_text, app_error_display(answers.error()),
                            kind == AppErrorKind::Network || kind == AppErrorKind::Internal);
  } else {
    progress.service_failed(root_text, std::nullopt);
  }
  for (size_t i : kept) {
    const BatchFile& file = files[i];
    fs::path final_path = current_path(file.path, pending);
    if (!answers) {
      rows.push_back(make_unindexed_row(file, final_path, root));
    } else if (i < answers->size()) {
      const ImageIndexResp& answer = (*answers)[i];
      if (rename) final_path = renamed_path(final_path, answer);
      rows.push_back(make_indexed_row(file, final_path, root, answer));
    } else {
      continue;
    }
    written.push_back(path_text(file.path));
    if (final_path != file.path) moved_from.push_back(path_text(file.path));
  }
  QUARN_TRY(upsert_rows(rows, state.db, moved_from));
  progress.unskip(root_text, written);
  return {};
}

}  // namespace zelvo_client
