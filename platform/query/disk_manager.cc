/*
 * Moves record batches to temporary files and back, and builds the runtime environment that holds
 * the disk manager. A manager hands out a TempFile, write_spill or append_spill adds
 * length-prefixed frames to it, and SpillReader::next takes them off again in the same order.
 * Column types are not stored, so the reader must be given the schema the batches were written
 * with. The put functions and Reader mirror each other field by field, and a change to one needs
 * the same change in the other.
 */
#include "platform/query/disk_manager.h"

#include <fmt/format.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <system_error>

#include "platform/base/result.h"
#include "platform/query/scalar_value.h"
#include "platform/query/task_context.h"

namespace query {
namespace fs = std::filesystem;
using columnar::ArrayData;
using columnar::Buffer;

TempFile::~TempFile() {
  // The error_code overload keeps the destructor from throwing; a file that is already gone is not
  // an error either.
  std::error_code ec;
  fs::remove(path_, ec);
}

Result<std::shared_ptr<DiskManager>> DiskManager::make(std::optional<fs::path> base) {
  std::error_code ec;
  fs::path root = base ? *base : fs::temp_directory_path(ec);
  // Only the temporary-folder lookup can set ec, so a given base never fails here.
  if (ec) return std::unexpected(QueryError::io("no temporary folder: " + ec.message()));
  std::random_device rd;
  // Just the name is chosen now: 64 random bits as 16 hex digits keep managers that share a root
  // apart.
  fs::path dir = root / fmt::format("quarn-spill-{:016x}", (uint64_t(rd()) << 32) | rd());
  return std::shared_ptr<DiskManager>(new DiskManager(dir, true));
}

std::shared_ptr<DiskManager> DiskManager::disabled() {
  return std::shared_ptr<DiskManager>(new DiskManager({}, false));
}

// Removes the folder with whatever is still in it. A TempFile does not keep its manager alive, so
// whoever uses one must hold the manager too.
DiskManager::~DiskManager() {
  if (!enabled_ || !made_) return;
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

Result<std::shared_ptr<TempFile>> DiskManager::create_tmp_file(const std::string& purpose) {
  if (!enabled_)
    return std::unexpected(QueryError::resources_exhausted(
        fmt::format("Memory Exhausted while {} (DiskManager is disabled)", purpose)));
  // Guards made_ and next_, so two threads neither both make the folder nor get the same number.
  std::lock_guard lock(mu_);
  // The folder is made with the first file: most managers never spill, and one that lives
  // to the end of the process (the default runtime's) would otherwise leave an empty
  // folder behind in every process.
  if (!made_) {
    std::error_code ec;
    fs::create_directories(dir_, ec);
    if (ec)
      return std::unexpected(QueryError::io(
          fmt::format("cannot create spill folder {}: {}", dir_.string(), ec.message())));
    // Set only after success, so a failed attempt is tried again on the next call.
    made_ = true;
  }
  // Anything but letters and digits becomes '_', which keeps path separators out of the name. The
  // counter makes names unique: "sort run" gives sort_run-0.spill, then sort_run-1.spill.
  std::string safe;
  for (char c : purpose) safe += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  fs::path path = dir_ / fmt::format("{}-{}.spill", safe, next_++);
  // Opening the stream is what creates the empty file; it closes again on return.
  std::ofstream out(path, std::ios::binary);
  if (!out) return std::unexpected(QueryError::io("cannot create " + path.string()));
  return std::make_shared<TempFile>(path);
}

namespace {

// Shifting gives little-endian bytes on any host: 258 is written as 2, 1 and six zeros.
void put(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

void put_buffer(std::string& out, const Buffer& b) {
  put(out, static_cast<uint64_t>(b.size()));
  out.append(reinterpret_cast<const char*>(b.data()), static_cast<size_t>(b.size()));
}

// Writes one array depth first, in the order Reader::data expects. Buffers go out whole, so the
// offset has to travel with them. Presence flags take a full 8-byte word like every other number.
void put_data(std::string& out, const ArrayData& d) {
  put(out, static_cast<uint64_t>(d.length));
  put(out, static_cast<uint64_t>(d.offset));
  put(out, d.nulls ? 1 : 0);
  if (d.nulls) put_buffer(out, *d.nulls);
  put(out, d.buffers.size());
  for (const Buffer& b : d.buffers) put_buffer(out, b);
  put(out, d.children.size());
  for (const ArrayData& c : d.children) put_data(out, c);
  put(out, d.dictionary ? 1 : 0);
  if (d.dictionary) put_data(out, *d.dictionary);
}

// A cursor over one frame's bytes. It keeps pos <= bytes.size(), so the subtraction in the bounds
// checks cannot wrap.
struct Reader {
  std::string_view bytes;
  size_t pos = 0;

  Result<uint64_t> u64() {
    if (bytes.size() - pos < 8) return std::unexpected(QueryError::io("spill file truncated"));
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= uint64_t(static_cast<uint8_t>(bytes[pos + i])) << (8 * i);
    pos += 8;
    return v;
  }
  Result<Buffer> buffer() {
    QUARN_ASSIGN_OR_RETURN(uint64_t n, u64());
    // Comparing with the bytes left, not pos + n with the size, holds even for an n so large that
    // the sum would overflow.
    if (bytes.size() - pos < n) return std::unexpected(QueryError::io("spill file truncated"));
    // Copied because the frame's string is local to next() and dies before the batch does.
    Buffer b = Buffer::copy_of(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data() + pos), n));
    pos += n;
    return b;
  }
  // Reads a number of entries. Each entry takes at least 8 bytes, so a count above the frame's
  // size cannot be genuine; refusing it bounds the loops that follow.
  Result<size_t> count() {
    QUARN_ASSIGN_OR_RETURN(uint64_t n, u64());
    if (n > bytes.size()) return std::unexpected(QueryError::io("spill file corrupt"));
    return static_cast<size_t>(n);
  }
  Result<ArrayData> data(const columnar::DataType& type, int depth) {
    // Columns start at depth 0 and each child or dictionary adds one, so level 65 is refused and
    // the recursion stays bounded.
    if (depth > 64) return std::unexpected(QueryError::io("spill file corrupt"));
    ArrayData d;
    d.type = type;
    QUARN_ASSIGN_OR_RETURN(uint64_t length, u64());
    QUARN_ASSIGN_OR_RETURN(uint64_t offset, u64());
    d.length = static_cast<int64_t>(length);
    d.offset = static_cast<int64_t>(offset);
    QUARN_ASSIGN_OR_RETURN(uint64_t has_nulls, u64());
    if (has_nulls) {
      QUARN_ASSIGN_OR_RETURN(d.nulls, buffer());
    }
    QUARN_ASSIGN_OR_RETURN(size_t nbuf, count());
    for (size_t i = 0; i < nbuf; ++i) {
      QUARN_ASSIGN_OR_RETURN(Buffer b, buffer());
      d.buffers.push_back(std::move(b));
    }
    QUARN_ASSIGN_OR_RETURN(size_t nchild, count());
    for (size_t i = 0; i < nchild; ++i) {
      // The type comes from the schema and the count from the file, so the count is checked before
      // it is used as a field index.
      if (!type.is_nested() || type.num_fields() <= static_cast<int>(i))
        return std::unexpected(QueryError::io("spill file corrupt"));
      columnar::DataType child_type = type.field(static_cast<int>(i))->type();
      QUARN_ASSIGN_OR_RETURN(ArrayData c, data(child_type, depth + 1));
      d.children.push_back(std::move(c));
    }
    QUARN_ASSIGN_OR_RETURN(uint64_t has_dict, u64());
    if (has_dict) {
      if (type.id() != columnar::TypeId::Dictionary)
        return std::unexpected(QueryError::io("spill file corrupt"));
      QUARN_ASSIGN_OR_RETURN(ArrayData dict, data(type.dictionary_value(), depth + 1));
      d.dictionary = std::make_shared<const ArrayData>(std::move(dict));
    }
    // The pieces have only been read so far; ArrayData::make can still reject them, and its error
    // is passed on as an Arrow error.
    auto made = ArrayData::make(std::move(d));
    if (!made) return std::unexpected(arrow_error(made.error()));
    return std::move(*made);
  }
};

}  // namespace

namespace {

// Writes each batch as an 8-byte body length and then the body, so a 100-byte body adds 108 to the
// result. The mode decides whether old content is replaced (trunc) or kept (app). With trunc, an
// empty list leaves an empty file and returns 0.
Result<int64_t> write_batches(const TempFile& file,
                              const std::vector<columnar::RecordBatchRef>& batches,
                              std::ios::openmode mode) {
  std::ofstream f(file.path(), std::ios::binary | mode);
  int64_t written = 0;
  // One batch encoded at a time, so that writing costs one batch of memory, not a run.
  std::string frame;
  for (const auto& batch : batches) {
    // The body is built first because its length goes in front of it.
    std::string body;
    put(body, static_cast<uint64_t>(batch->num_rows()));
    for (const auto& column : batch->columns()) put_data(body, column->data());
    frame.clear();
    put(frame, static_cast<uint64_t>(body.size()));
    f.write(frame.data(), static_cast<std::streamsize>(frame.size()));
    f.write(body.data(), static_cast<std::streamsize>(body.size()));
    written += static_cast<int64_t>(frame.size() + body.size());
    if (!f) break;
  }
  // Flushing before the check brings out errors of data still in the stream's buffer. A failed
  // open ends up in the same check.
  f.flush();
  if (!f) return std::unexpected(QueryError::io("cannot write spill file " + file.path().string()));
  return written;
}

}  // namespace

Result<int64_t> write_spill(const TempFile& file,
                            const std::vector<columnar::RecordBatchRef>& batches) {
  return write_batches(file, batches, std::ios::trunc);
}

Result<int64_t> append_spill(const TempFile& file, const columnar::RecordBatchRef& batch) {
  return write_batches(file, {batch}, std::ios::app);
}

struct SpillReader::Impl {
  // Held so that the file is not deleted while it is being read.
  std::shared_ptr<const TempFile> file;
  columnar::SchemaRef schema;
  std::ifstream in;
  uint64_t remaining = 0;  // bytes of the file not read yet
};

SpillReader::SpillReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here, where Impl is complete, because unique_ptr needs the full type to destroy it.
SpillReader::SpillReader(SpillReader&&) noexcept = default;
SpillReader& SpillReader::operator=(SpillReader&&) noexcept = default;
SpillReader::~SpillReader() = default;

Result<SpillReader> SpillReader::open(std::shared_ptr<const TempFile> file,
                                      columnar::SchemaRef schema) {
  auto impl = std::make_unique<Impl>();
  std::error_code ec;
  // The size is fixed at opening, so batches appended later are not seen by this reader.
  uint64_t size = fs::file_size(file->path(), ec);
  impl->in.open(file->path(), std::ios::binary);
  if (ec || !impl->in)
    return std::unexpected(QueryError::io("cannot open spill file " + file->path().string()));
  impl->remaining = size;
  impl->file = std::move(file);
  impl->schema = std::move(schema);
  return SpillReader(std::move(impl));
}

// Reads one frame and decodes a column for each schema field. The end is clean only when remaining
// is 0 at a frame boundary; 1 to 7 leftover bytes count as truncation. After an error the stream
// may stand inside a frame, so the reader should be dropped.
Result<std::optional<columnar::RecordBatchRef>> SpillReader::next() {
  Impl& s = *impl_;
  if (s.remaining == 0) return std::optional<columnar::RecordBatchRef>();
  auto truncated = [] { return std::unexpected(QueryError::io("spill file truncated")); };
  if (s.remaining < 8) return truncated();
  char len_bytes[8];
  if (!s.in.read(len_bytes, 8)) return truncated();
  s.remaining -= 8;
  Reader head{std::string_view(len_bytes, 8)};
  QUARN_ASSIGN_OR_RETURN(uint64_t len, head.u64());
  // Checked before allocating, so a damaged length cannot ask for more memory than the file has
  // bytes.
  if (len > s.remaining) return truncated();
  std::string bytes(static_cast<size_t>(len), '\0');
  if (!s.in.read(bytes.data(), static_cast<std::streamsize>(len))) return truncated();
  s.remaining -= len;
  Reader r{bytes};
  // Stored apart from the columns, so a batch without columns keeps its row count.
  QUARN_ASSIGN_OR_RETURN(uint64_t rows, r.u64());
  std::vector<columnar::ArrayRef> columns;
  for (const auto& field : s.schema->fields()) {
    QUARN_ASSIGN_OR_RETURN(ArrayData d, r.data(field->type(), 0));
    columns.push_back(columnar::make_array(std::move(d)));
  }
  // Leftover bytes mean that the frame does not match the schema.
  if (r.pos != bytes.size()) return std::unexpected(QueryError::io("spill file corrupt"));
  auto batch =
      columnar::RecordBatch::make(s.schema, std::move(columns), static_cast<int64_t>(rows));
  if (!batch) return std::unexpected(arrow_error(batch.error()));
  return std::optional<columnar::RecordBatchRef>(std::move(*batch));
}

// Holds all batches in memory at once; use SpillReader to take them one by one. The first failure
// discards those already read.
Result<std::vector<columnar::RecordBatchRef>> read_spill(const TempFile& file,
                                                         const columnar::SchemaRef& schema) {
  // The reader keeps the file alive; here the caller does, so a non-owning handle serves.
  QUARN_ASSIGN_OR_RETURN(
      SpillReader reader,
      SpillReader::open(std::shared_ptr<const TempFile>(&file, [](auto*) {}), schema));
  std::vector<columnar::RecordBatchRef> batches;
  for (;;) {
    QUARN_ASSIGN_OR_RETURN(auto batch, reader.next());
    if (!batch) return batches;
    batches.push_back(std::move(*batch));
  }
}

std::shared_ptr<RuntimeEnv> RuntimeEnv::make_default() {
  auto disk = DiskManager::make();
  // Without a temporary folder the environment still comes up, but any attempt to spill then
  // fails.
  return make(make_unbounded_pool(), disk ? *disk : DiskManager::disabled());
}

std::shared_ptr<RuntimeEnv> RuntimeEnv::make(std::shared_ptr<MemoryPool> pool,
                                             std::shared_ptr<DiskManager> disk) {
  auto env = std::make_shared<RuntimeEnv>();
  env->memory_pool = std::move(pool);
  env->disk_manager = std::move(disk);
  auto pool_or = runtime::ThreadPool::create(
      runtime::PoolOptions{.name = "quarn-cpu", .worker_threads = 1, .max_blocking_threads = 16});
  // If the thread pool cannot be created, env->pool stays unset and the environment is returned
  // all the same, so users of the pool must check it.
  if (pool_or) env->pool = std::make_shared<runtime::ThreadPool>(std::move(*pool_or));
  return env;
}

}  // namespace query
