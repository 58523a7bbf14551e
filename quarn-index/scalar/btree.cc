#include "quarn-index/scalar/btree.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "platform/base/log.h"
#include "platform/base/overloaded.h"
#include "platform/columnar/compute/selection.h"
#include "platform/columnar/compute/sort.h"
#include "platform/query/operators.h"
#include "platform/query/physical_expr.h"
#include "platform/runtime/buffered.h"
#include "platform/runtime/future.h"
#include "platform/runtime/once_cell.h"
#include "quarn-core/compute_pool.h"
#include "quarn-sql/chunker.h"
#include "quarn-sql/exec.h"

namespace quarn_index {
namespace {

using columnar::ArrayRef;
using columnar::DataType;
using columnar::RecordBatchRef;
using query::ScalarValue;

constexpr std::string_view kMinColumn = "min";
constexpr std::string_view kMaxColumn = "max";
constexpr std::string_view kNullCountColumn = "null_count";
constexpr std::string_view kPageIdxColumn = "page_idx";
// Added to a page's size for the shared handle the cache keeps of it.
constexpr uint64_t kCacheHandleBytes = 16;
// Rough cost of one node of the lookup's ordered map beyond its key and value.
constexpr uint64_t kMapNodeBytes = 48;

QuarnError arrow(const columnar::Error& error, SourceLocation where = SourceLocation::current()) {
  return quarn_core::arrow_error_to_quarn_error(error, where);
}

QuarnError bad_lookup(std::string_view what, SourceLocation where = SourceLocation::current()) {
  return QuarnError::index(
      fmt::format("{} is not a B-tree lookup file: {}", kBTreePageLookupFile, what), where);
}

Result<ScalarValue> extreme(const columnar::Array& values, bool want_max) {
  auto found = want_max ? columnar::compute::max(values) : columnar::compute::min(values);
  if (!found) return std::unexpected(arrow(found.error()));
  return ScalarValue(std::move(*found));
}

QuarnError damaged(std::string_view file, std::string message,
                   SourceLocation where = SourceLocation::current()) {
  return QuarnError::corrupt_file(
      std::string(file), quarn_core::make_boxed_error(quarn_core::MessageError(std::move(message))),
      where);
}

QuarnError damaged_page(uint32_t page, std::string_view what,
                        SourceLocation where = SourceLocation::current()) {
  return damaged(kBTreePageDataFile,
                 fmt::format("page {} does not match its lookup row: {}", page, what), where);
}

// Whether `claim`, the lookup row `row` numbered `page`, can follow `before` in a lookup
// trained from sorted rows (nulls first, then values in ascending order).
Result<void> check_claim(const std::vector<BTreeLookup::PageClaim>& before,
                         const BTreeLookup::PageClaim& claim, uint32_t page, int64_t row) {
  const auto refuse = [&](std::string what) -> Result<void> {
    return std::unexpected(
        damaged(kBTreePageLookupFile, fmt::format("lookup row {}: {}", row, what)));
  };
  if (page != uint64_t(row)) return refuse(fmt::format("it is numbered page {}", page));
  if (claim.min.is_null() != claim.max.is_null()) {
    return refuse("one of its least and greatest values is null");
  }
  const bool values = !claim.max.is_null();
  if (!values && claim.null_count == 0) return refuse("its page holds neither values nor nulls");
  const auto order = [](const ScalarValue& a, const ScalarValue& b) {
    return compare(OrderableScalarValue(a), OrderableScalarValue(b));
  };
  if (values && order(claim.min, claim.max) == std::weak_ordering::greater) {
    return refuse("its least value is above its greatest");
  }
  if (before.empty()) return {};
  const BTreeLookup::PageClaim& previous = before.back();
  if (previous.max.is_null()) return {};
  if (claim.null_count > 0) return refuse("its page holds nulls after a page of values");
  if (order(previous.max, claim.min) == std::weak_ordering::greater) {
    return refuse("its page starts below the end of the page before it");
  }
  return {};
}

// One column of the lookup: the scalars one after the other as an array of `type`.
Result<ArrayRef> scalars_to_array(std::span<const PageStats> pages, bool max,
                                  const DataType& type) {
  if (pages.empty()) return columnar::new_empty_array(type);
  std::vector<ArrayRef> parts;
  parts.reserve(pages.size());
  for (const auto& page : pages) parts.push_back((max ? page.max : page.min).to_array());
  auto joined = columnar::compute::concat(parts);
  if (!joined) return std::unexpected(arrow(joined.error()));
  if (!((*joined)->type() == type)) {
    return std::unexpected(
        QuarnError::arrow(fmt::format("page statistics of type {} do not fit a lookup of type {}",
                                      (*joined)->type().to_string(), type.to_string())));
  }
  return std::move(*joined);
}

columnar::SchemaRef lookup_schema(const DataType& value_type, uint32_t batch_size) {
  return columnar::Schema::make(
      {
          columnar::Field::make(std::string(kMinColumn), value_type, true),
          columnar::Field::make(std::string(kMaxColumn), value_type, true),
          columnar::Field::make(std::string(kNullCountColumn), DataType::uint32(), false),
          columnar::Field::make(std::string(kPageIdxColumn), DataType::uint32(), false),
      },
      {{std::string(kBTreeBatchSizeKey), std::to_string(batch_size)}});
}

// Sorts the page list and drops repeats.
void sorted_unique(std::vector<uint32_t>& out) {
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
}

Result<std::shared_ptr<const columnar::UInt32Array>> count_column(
    const columnar::RecordBatch& batch, int index, std::string_view name) {
  auto column = columnar::downcast<columnar::UInt32Array>(batch.column(index));
  if (!column) {
    return std::unexpected(
        bad_lookup(fmt::format("column {} (\"{}\") must be UInt32, got {}", index, name,
                               batch.column(index)->type().to_string())));
  }
  if (column->null_count() > 0) {
    return std::unexpected(bad_lookup(fmt::format("column {} (\"{}\") holds nulls", index, name)));
  }
  return column;
}

// The page size recorded in the lookup's metadata.
Result<uint64_t> recorded_batch_size(const quarn_core::Schema& schema) {
  auto found = schema.metadata.find(std::string(kBTreeBatchSizeKey));
  if (found == schema.metadata.end()) return kDefaultBTreeBatchSize;
  auto parsed = quarn_core::parse_unsigned_setting(found->second);
  if (!parsed) return kDefaultBTreeBatchSize;
  // Every page would read as empty and searches would silently miss rows.
  if (*parsed == 0) return std::unexpected(bad_lookup("its batch_size is 0"));
  return uint64_t(*parsed);
}

// Opens `page_data.quarn` once for the page tasks of one search, and only when one of them
// misses the cache. A failed open is returned to that task and leaves the cell empty.
struct LazyPageReader {
  runtime::OnceCell<std::shared_ptr<const IndexFileReader>> reader;

  Result<std::shared_ptr<const IndexFileReader>> get(const IndexFileStore& store) {
    auto opened = reader.get_or_try_init([&] { return store.open_file(kBTreePageDataFile); });
    if (!opened) return std::unexpected(std::move(opened).error());
    return **opened;
  }
};

// Page `page` of the page file, refused before anything answers from it when it does not
// hold what the lookup claims.
Result<RecordBatchRef> read_page(const IndexFileReader& reader, const BTreeLookup& lookup,
                                 uint32_t page, uint64_t batch_size) {
  QUARN_ASSIGN_OR_RETURN(RecordBatchRef batch, reader.read_batch_at(page, batch_size));
  QUARN_TRY(lookup.check_page(page, *batch, batch_size));
  return batch;
}

// What the page tasks of one search share; owned by them, so that tasks still running
// after the search returned early keep it alive.
struct PageSearch {
  PageSearch(std::shared_ptr<const BTreeLookup> lookup, std::shared_ptr<BTreeCache> cache,
             std::shared_ptr<const IndexFileStore> store,
             std::shared_ptr<const PageSubIndex> sub_index, uint64_t batch_size,
             SargableQuery query)
      : lookup(std::move(lookup)),
        cache(std::move(cache)),
        store(std::move(store)),
        sub_index(std::move(sub_index)),
        batch_size(batch_size),
        query(std::move(query)) {}

  std::shared_ptr<const BTreeLookup> lookup;
  std::shared_ptr<BTreeCache> cache;
  std::shared_ptr<const IndexFileStore> store;
  std::shared_ptr<const PageSubIndex> sub_index;
  uint64_t batch_size;
  SargableQuery query;
  // A list of values asks each page only for the values its key range can hold: a merge's
  // thousand keys would otherwise be tested against every row of every page they touch.
  std::map<uint32_t, SargableQuery> page_queries;
  LazyPageReader reader;

  const SargableQuery& query_of(uint32_t page) const {
    auto found = page_queries.find(page);
    return found == page_queries.end() ? query : found->second;
  }
};

Result<std::shared_ptr<const ScalarIndexOps>> fetch_page(PageSearch& search, uint32_t page) {
  if (auto cached = search.cache->get(page)) return std::move(*cached);
  QUARN_ASSIGN_OR_RETURN(auto reader, search.reader.get(*search.store));
  QUARN_ASSIGN_OR_RETURN(auto batch, read_page(*reader, *search.lookup, page, search.batch_size));
  QUARN_ASSIGN_OR_RETURN(auto loaded, search.sub_index->load_page(batch));
  search.cache->insert(page, loaded);
  return loaded;
}

Result<quarn_core::RowIdTreeMap> search_one_page(PageSearch& search, uint32_t page) {
  QUARN_ASSIGN_OR_RETURN(auto loaded, fetch_page(search, page));
  QUARN_ASSIGN_OR_RETURN(auto outcome, loaded->search(search.query_of(page)));
  if (outcome.kind != SearchOutcomeKind::Exact) {
    return std::unexpected(QuarnError::internal("BTree sub-indices need to return exact results"));
  }
  return std::move(outcome.row_ids);
}

// The pages one after the other, their answers united; the first failing page ends the run.
Result<quarn_core::RowIdTreeMap> search_pages(PageSearch& search, std::span<const uint32_t> pages) {
  quarn_core::RowIdTreeMap rows;
  for (uint32_t page : pages) {
    QUARN_ASSIGN_OR_RETURN(auto found, search_one_page(search, page));
    rows.union_in_place(std::move(found));
  }
  return rows;
}

// How many runs of neighbouring pages a search of `pages` pages on `threads` threads is cut
// into: a few per thread, so that the runs stay balanced while a search over hundreds of
// pages (a merge's keys spread over the whole index) hands out a few dozen tasks, not one
// per page.
size_t page_run_count(size_t pages, size_t threads) {
  return std::min(pages, 2 * std::max<size_t>(threads, 1));
}

// The runs [first, end) of neighbouring positions among `pages` that the pool's tasks take,
// in order.
std::vector<std::pair<size_t, size_t>> page_runs(size_t pages, size_t threads) {
  const size_t run_count = page_run_count(pages, threads);
  std::vector<std::pair<size_t, size_t>> runs;
  runs.reserve(run_count);
  for (size_t run = 0; run < run_count; ++run)
    runs.emplace_back(pages * run / run_count, pages * (run + 1) / run_count);
  return runs;
}

QuarnError join_error(runtime::JoinError error) {
  return quarn_core::join_error_to_quarn_error(std::move(error));
}

// The one page write (or the finish of the page file) in flight during training. Waited for
// before the next one starts and before the writer goes, on every way out of training, so
// no write outlives its writer.
class PendingPageWrite {
 public:
  PendingPageWrite() = default;
  PendingPageWrite(const PendingPageWrite&) = delete;
  PendingPageWrite& operator=(const PendingPageWrite&) = delete;
  ~PendingPageWrite() { (void)wait(); }

  void start(const runtime::PoolHandle& pool, IndexFileWriter& writer, RecordBatchRef page) {
    write_.emplace(pool.spawn_blocking([&writer, page = std::move(page)]() -> Result<void> {
      QUARN_TRY(writer.write_batch(*page));
      return {};
    }));
  }
  void start_finish(const runtime::PoolHandle& pool, IndexFileWriter& writer) {
    write_.emplace(pool.spawn_blocking([&writer]() -> Result<void> { return writer.finish(); }));
  }
  // The outcome of the write in flight (none: success).
  Result<void> wait() {
    if (!write_) return {};
    auto done = write_->get();
    write_.reset();
    if (!done) return std::unexpected(join_error(std::move(done).error()));
    return std::move(*done);
  }

 private:
  std::optional<runtime::Future<Result<void>>> write_;
};

}  // namespace

// ---- training ----

Result<PageStats> analyze_page(const columnar::RecordBatch& batch, uint32_t page_number) {
  if (batch.num_columns() < 1) {
    return std::unexpected(QuarnError::arrow("a training batch needs a value column"));
  }
  const columnar::Array& values = *batch.column(0);
  QUARN_ASSIGN_OR_RETURN(auto min, extreme(values, false));
  // NaN is the greatest value, as the sort and the comparisons order it, so a page of NaNs
  // is bounded like any other and a range above every number reaches it.
  QUARN_ASSIGN_OR_RETURN(auto max, extreme(values, true));
  return PageStats{std::move(min), std::move(max), uint32_t(values.null_count()), page_number};
}

Result<RecordBatchRef> page_stats_batch(std::span<const PageStats> pages,
                                        const DataType& value_type) {
  QUARN_ASSIGN_OR_RETURN(auto mins, scalars_to_array(pages, false, value_type));
  QUARN_ASSIGN_OR_RETURN(auto maxes, scalars_to_array(pages, true, value_type));
  std::vector<uint32_t> null_counts, numbers;
  null_counts.reserve(pages.size());
  numbers.reserve(pages.size());
  for (const auto& page : pages) {
    null_counts.push_back(page.null_count);
    numbers.push_back(page.page_number);
  }
  auto schema = lookup_schema(value_type, kDefaultBTreeBatchSize)->with_metadata({});
  auto batch =
      columnar::RecordBatch::make(schema, {std::move(mins), std::move(maxes),
                                           columnar::UInt32Array::from(std::move(null_counts)),
                                           columnar::UInt32Array::from(std::move(numbers))});
  if (!batch) return std::unexpected(arrow(batch.error()));
  return std::move(*batch);
}

namespace {

Result<void> write_lookup(std::span<const PageStats> pages, const DataType& value_type,
                          uint32_t batch_size, const IndexFileStore& dest) {
  QUARN_ASSIGN_OR_RETURN(auto lookup, page_stats_batch(pages, value_type));
  auto with_size = lookup->with_metadata(lookup_schema(value_type, batch_size)->metadata());
  QUARN_ASSIGN_OR_RETURN(auto lookup_writer,
                         dest.create_file(kBTreePageLookupFile, *with_size->schema()));
  QUARN_TRY(lookup_writer->write_batch(*with_size));
  return lookup_writer->finish();
}

}  // namespace

Result<void> btree_train(TrainingData& source, const PageSubIndex& sub_index,
                         const IndexFileStore& dest, uint32_t batch_size) {
  const auto& page_schema = sub_index.page_schema();
  // The pages are batches of the sorted rows made for this file: the writer keeps them
  // until it encodes them instead of copying each one it collects.
  QUARN_ASSIGN_OR_RETURN(auto page_writer,
                         dest.create_file_of_own_batches(kBTreePageDataFile, *page_schema));
  QUARN_ASSIGN_OR_RETURN(auto chunks, source.ordered_chunks(batch_size));
  // The page schema's value column is the column's type, also when there are no rows.
  const DataType value_type = page_schema->field(0)->type();
  QUARN_ASSIGN_OR_RETURN(runtime::PoolHandle pool, quarn_core::compute_runtime());
  // Each page is written on the pool while the next one is taken from the sorted rows; the
  // writes stay one at a time and in page order, so the file is the same.
  PendingPageWrite writing;
  std::vector<PageStats> pages;
  while (auto chunk = chunks.next()) {
    if (!chunk->has_value()) return std::unexpected(std::move(*chunk).error());
    if (pages.size() > std::numeric_limits<uint32_t>::max()) {
      return std::unexpected(QuarnError::index("a B-tree holds at most 2^32 pages"));
    }
    QUARN_ASSIGN_OR_RETURN(auto stats, analyze_page(***chunk, uint32_t(pages.size())));
    QUARN_ASSIGN_OR_RETURN(auto page, sub_index.train_page(**chunk));
    QUARN_TRY(writing.wait());
    writing.start(pool, *page_writer, std::move(page));
    pages.push_back(std::move(stats));
  }
  QUARN_TRY(writing.wait());
  // The page file is finished (its bytes made durable) while the lookup file is written
  // beside it; an error of the page file is the one returned.
  writing.start_finish(pool, *page_writer);
  Result<void> lookup_written = write_lookup(pages, value_type, batch_size, dest);
  QUARN_TRY(writing.wait());
  return lookup_written;
}

// ---- the lookup ----

Result<BTreeLookup> BTreeLookup::from_batch(const columnar::RecordBatch& lookup) {
  if (lookup.num_columns() < 4) {
    return std::unexpected(
        bad_lookup(fmt::format("it has {} columns, 4 are needed", lookup.num_columns())));
  }
  const ArrayRef& mins = lookup.column(0);
  const ArrayRef& maxes = lookup.column(1);
  if (!(mins->type() == maxes->type())) {
    return std::unexpected(bad_lookup(fmt::format(
        "\"min\" is {} but \"max\" is {}", mins->type().to_string(), maxes->type().to_string())));
  }
  QUARN_ASSIGN_OR_RETURN(auto null_counts, count_column(lookup, 2, kNullCountColumn));
  QUARN_ASSIGN_OR_RETURN(auto numbers, count_column(lookup, 3, kPageIdxColumn));
  Tree tree;
  std::vector<uint32_t> null_pages;
  std::vector<PageClaim> claims;
  claims.reserve(size_t(lookup.num_rows()));
  for (int64_t row = 0; row < lookup.num_rows(); ++row) {
    auto min = ScalarValue::from_array(mins, row);
    auto max = ScalarValue::from_array(maxes, row);
    if (!min || !max) {
      const auto& error = !min ? min.error() : max.error();
      return std::unexpected(bad_lookup(fmt::format("row {}: {}", row, error.to_string())));
    }
    const uint32_t page = numbers->value(row);
    PageClaim claim{std::move(*min), std::move(*max), null_counts->value(row)};
    QUARN_TRY(check_claim(claims, claim, page, row));
    if (!claim.max.is_null()) {
      tree[OrderableScalarValue(claim.min)].push_back(
          PageRecord{OrderableScalarValue(claim.max), page});
    }
    if (claim.null_count > 0) null_pages.push_back(page);
    claims.push_back(std::move(claim));
  }
  if (!claims.empty()) tree.try_emplace(OrderableScalarValue(claims.back().max));
  return BTreeLookup(std::move(tree), std::move(null_pages), std::move(claims));
}

Result<void> BTreeLookup::check_page(uint32_t page, const columnar::RecordBatch& batch,
                                     uint64_t batch_size) const {
  if (page >= claims_.size()) return {};
  const PageClaim& claim = claims_[page];
  const bool last = page + 1 == claims_.size();
  const uint64_t rows = uint64_t(batch.num_rows());
  if (last ? (rows == 0 || rows > batch_size) : rows != batch_size) {
    return std::unexpected(
        damaged_page(page, fmt::format("it holds {} rows, the lookup gives it {}{}", rows,
                                       last ? "1 to " : "", batch_size)));
  }
  if (batch.num_columns() < 1) return std::unexpected(damaged_page(page, "it has no values"));
  const columnar::Array& values = *batch.column(0);
  if (uint64_t(values.null_count()) != claim.null_count) {
    return std::unexpected(damaged_page(page, fmt::format("it holds {} nulls, the lookup says {}",
                                                          values.null_count(), claim.null_count)));
  }
  QUARN_ASSIGN_OR_RETURN(ScalarValue min, extreme(values, false));
  QUARN_ASSIGN_OR_RETURN(ScalarValue max, extreme(values, true));
  const auto same = [](const ScalarValue& a, const ScalarValue& b) {
    return compare(OrderableScalarValue(a), OrderableScalarValue(b)) ==
           std::weak_ordering::equivalent;
  };
  if (!same(min, claim.min) || !same(max, claim.max)) {
    return std::unexpected(damaged_page(
        page, fmt::format("it holds {} to {}, the lookup says {} to {}", min.to_string(),
                          max.to_string(), claim.min.to_string(), claim.max.to_string())));
  }
  return {};
}

namespace {

// The bytes of a non-null Utf8 or LargeUtf8 value.
std::optional<std::string_view> text_of(const ScalarValue& value) {
  const auto id = value.data_type().id();
  if (value.is_null() || (id != columnar::TypeId::Utf8 && id != columnar::TypeId::LargeUtf8)) {
    return std::nullopt;
  }
  return value.scalar().bytes_value();
}

}  // namespace

BTreeLookup::BTreeLookup(Tree tree, std::vector<uint32_t> null_pages, std::vector<PageClaim> claims)
    : tree_(std::move(tree)), null_pages_(std::move(null_pages)), claims_(std::move(claims)) {
  std::vector<TextEntry> texts;
  texts.reserve(tree_.size());
  for (const auto& [key, records] : tree_) {
    auto key_text = text_of(key.value());
    if (!key_text) return;
    TextEntry entry{std::string(*key_text), {}};
    for (const auto& record : records) {
      auto max_text = text_of(record.max.value());
      if (!max_text) return;
      entry.pages.emplace_back(std::string(*max_text), record.page_number);
    }
    texts.push_back(std::move(entry));
  }
  text_tree_ = std::move(texts);
}

// `lookup_range` of [value, value] over the texts: the same walk with the bytes compared
// directly. None when the value or the tree is not of texts.
std::optional<std::vector<uint32_t>> BTreeLookup::lookup_text(const ScalarValue& value) const {
  if (text_tree_.empty()) return std::nullopt;
  const auto text = text_of(value);
  if (!text) return std::nullopt;
  const auto below = [](const TextEntry& entry, std::string_view v) { return entry.key < v; };
  const auto above = [](std::string_view v, const TextEntry& entry) { return v < entry.key; };
  auto at_or_above = std::lower_bound(text_tree_.begin(), text_tree_.end(), *text, below);
  auto first = at_or_above == text_tree_.begin() ? at_or_above : std::prev(at_or_above);
  auto last = std::upper_bound(at_or_above, text_tree_.end(), *text, above);
  std::vector<uint32_t> pages;
  for (auto entry = first; entry != last; ++entry) {
    for (const auto& [max, page] : entry->pages) {
      if (!(std::string_view(max) < *text)) pages.push_back(page);
    }
  }
  sorted_unique(pages);
  return pages;
}

std::vector<uint32_t> BTreeLookup::lookup_equal(const ScalarValue& value) const {
  if (value.is_null()) return lookup_nulls();
  if (auto pages = lookup_text(value)) return std::move(*pages);
  return lookup_range(Bound::included(value), Bound::excluded(value));
}

std::vector<uint32_t> BTreeLookup::lookup_range(const Bound& lower, const Bound& upper) const {
  if (!lower.is_unbounded() && !upper.is_unbounded()) {
    // Checked before walking: the walk would otherwise run from a key above its end.
    if (OrderableScalarValue(lower.value) > OrderableScalarValue(upper.value)) return {};
  }
  // From the greatest key below the lower value, so that a page starting below it but
  // reaching over it is found; of the pages starting there, only those reaching the lower
  // value can hold a match.
  auto first = tree_.begin();
  std::optional<OrderableScalarValue> floor;
  if (!lower.is_unbounded()) {
    floor.emplace(lower.value);
    auto at_or_above = tree_.lower_bound(*floor);
    if (at_or_above != tree_.begin()) first = std::prev(at_or_above);
  }
  // Pages starting at the upper value itself are walked too.
  auto last =
      upper.is_unbounded() ? tree_.end() : tree_.upper_bound(OrderableScalarValue(upper.value));
  std::vector<uint32_t> pages;
  for (auto entry = first; entry != last; ++entry) {
    for (const auto& record : entry->second) {
      if (!floor || !(record.max < *floor)) pages.push_back(record.page_number);
    }
  }
  // Pages trained from sorted data are met in page order already; sorting keeps the
  // promise for any lookup file.
  sorted_unique(pages);
  return pages;
}

std::vector<uint32_t> BTreeLookup::lookup_any_of(std::span<const ScalarValue> values) const {
  std::vector<uint32_t> pages;
  for (const auto& value : values) {
    auto found = lookup_equal(value);
    pages.insert(pages.end(), found.begin(), found.end());
  }
  sorted_unique(pages);
  return pages;
}

std::vector<uint32_t> BTreeLookup::every_page() const {
  std::vector<uint32_t> pages(null_pages_);
  for (const auto& [key, records] : tree_) {
    for (const auto& record : records) pages.push_back(record.page_number);
  }
  sorted_unique(pages);
  return pages;
}

uint64_t BTreeLookup::deep_size() const {
  auto scalar_size = [](const OrderableScalarValue& v) {
    return uint64_t(sizeof(OrderableScalarValue)) +
           uint64_t(v.value().to_array()->array_memory_size());
  };
  uint64_t size = sizeof(BTreeLookup) + null_pages_.capacity() * sizeof(uint32_t);
  for (const auto& [key, records] : tree_) {
    size += kMapNodeBytes + scalar_size(key) + records.capacity() * sizeof(PageRecord);
    for (const auto& record : records) {
      size += scalar_size(record.max) - sizeof(OrderableScalarValue);
    }
  }
  return size;
}

// ---- the page cache's setting ----

uint64_t btree_cache_capacity_from(std::optional<std::string_view> setting) {
  if (!setting) return kDefaultBTreeCacheBytes;
  auto parsed = quarn_core::parse_unsigned_setting(*setting);
  return parsed ? uint64_t(*parsed) : kDefaultBTreeCacheBytes;
}

uint64_t btree_cache_capacity() {
  static const uint64_t capacity = [] {
    const char* set = std::getenv("QUARN_BTREE_CACHE_SIZE");
    return btree_cache_capacity_from(set ? std::optional<std::string_view>(set) : std::nullopt);
  }();
  return capacity;
}

// ---- the loaded index ----

namespace {

std::shared_ptr<BTreeCache> new_page_cache() {
  BTreeCache::Options options;
  options.max_capacity = btree_cache_capacity();
  options.weigher = [](const uint32_t&, const std::shared_ptr<const ScalarIndexOps>& page) {
    const uint64_t weight = page->deep_size_of() + kCacheHandleBytes;
    return std::min<uint64_t>(weight, std::numeric_limits<uint32_t>::max());
  };
  return std::make_shared<BTreeCache>(std::move(options));
}

}  // namespace

Result<std::shared_ptr<const BTreeIndex>> btree_load(std::shared_ptr<const IndexFileStore> store) {
  QUARN_ASSIGN_OR_RETURN(auto reader, store->open_file(kBTreePageLookupFile));
  QUARN_ASSIGN_OR_RETURN(auto batch, reader->read_rows(0, reader->row_count()));
  QUARN_ASSIGN_OR_RETURN(uint64_t batch_size, recorded_batch_size(reader->schema()));
  if (batch->num_columns() < 1) return std::unexpected(bad_lookup("it has no columns"));
  QUARN_ASSIGN_OR_RETURN(auto lookup, BTreeLookup::from_batch(*batch));
  auto sub_index = std::make_shared<const FlatIndexMetadata>(batch->column(0)->type());
  return std::make_shared<const BTreeIndex>(std::make_shared<const BTreeLookup>(std::move(lookup)),
                                            new_page_cache(), std::move(store),
                                            std::move(sub_index), batch_size);
}

uint64_t BTreeIndex::deep_size_of_children(DeepSizeContext& context) const {
  uint64_t size = 0;
  if (context.first_visit(page_lookup_.get())) size += page_lookup_->deep_size();
  if (context.first_visit(page_cache_.get())) size += page_cache_->weighted_size();
  if (context.first_visit(store_.get())) size += store_->deep_size_of_children(context);
  if (context.first_visit(sub_index_.get())) size += sizeof(FlatIndexMetadata);
  return size;
}

Result<std::shared_ptr<const VectorIndexOps>> BTreeIndex::as_vector_index() const {
  return std::unexpected(not_a_vector_index(EngineIndexType::BTree));
}

Result<nlohmann::json> BTreeIndex::statistics() const {
  const auto& tree = page_lookup_->tree();
  auto text = [&](bool last) -> std::string {
    if (tree.empty()) return "N/A";
    return (last ? tree.rbegin()->first : tree.begin()->first).value().to_string();
  };
  return nlohmann::json{
      {"min", text(false)}, {"max", text(true)}, {"num_pages", uint32_t(tree.size())}};
}

Result<quarn_core::Bitmap32> BTreeIndex::calculate_included_frags() const {
  quarn_core::Bitmap32 fragments;
  const auto pages = page_lookup_->every_page();
  if (pages.empty()) return fragments;
  QUARN_ASSIGN_OR_RETURN(auto reader, store_->open_file(kBTreePageDataFile));
  for (uint32_t page : pages) {
    QUARN_ASSIGN_OR_RETURN(auto batch, read_page(*reader, *page_lookup_, page, batch_size_));
    QUARN_ASSIGN_OR_RETURN(auto loaded, sub_index_->load_page(batch));
    QUARN_ASSIGN_OR_RETURN(auto page_fragments, loaded->calculate_included_frags());
    fragments |= page_fragments;
  }
  return fragments;
}

std::string BTreeIndex::debug() const {
  return fmt::format("BTreeIndex {{ pages: {}, batch_size: {}, store: {} }}",
                     page_lookup_->every_page().size(), batch_size_, store_->debug());
}

Result<SearchOutcome> BTreeIndex::search(const IndexQuery& query) const {
  const auto* sargable = query.as_any().as<SargableQuery>();
  if (sargable == nullptr) {
    return std::unexpected(QuarnError::internal(
        fmt::format("BTree index was given a query it does not answer: {}", query.debug())));
  }
  using Q = SargableQuery;
  const BTreeLookup& lookup = *page_lookup_;
  // A list of values is looked up once, value by value: the pages it selects are those some
  // value selects, and each page is asked only for those values.
  std::map<uint32_t, std::vector<ScalarValue>> values_of_page;
  if (const auto* in = std::get_if<Q::IsIn>(&sargable->kind())) {
    for (const ScalarValue& value : in->values) {
      for (uint32_t page : lookup.lookup_equal(value)) values_of_page[page].push_back(value);
    }
  }
  auto selected = std::visit(
      base::Overloaded{
          [&](const Q::Equals& q) -> Result<std::vector<uint32_t>> {
            return lookup.lookup_equal(q.value);
          },
          [&](const Q::Range& q) -> Result<std::vector<uint32_t>> {
            return lookup.lookup_range(q.lower, q.upper);
          },
          [&](const Q::IsIn&) -> Result<std::vector<uint32_t>> {
            std::vector<uint32_t> pages;
            pages.reserve(values_of_page.size());
            for (const auto& entry : values_of_page) pages.push_back(entry.first);
            return pages;
          },
          [&](const Q::IsNull&) -> Result<std::vector<uint32_t>> { return lookup.lookup_nulls(); },
          [&](const Q::FullTextSearch&) -> Result<std::vector<uint32_t>> {
            return std::unexpected(
                quarn_core::invalid_input_error("full text search is not supported for BTree "
                                                "index, build a inverted index for it"));
          },
      },
      sargable->kind());
  if (!selected) return std::unexpected(std::move(selected).error());
  std::vector<uint32_t> pages = std::move(*selected);
  base::log_debug(kBTreeLogTarget, "Searching {} btree pages", pages.size());
  if (pages.empty()) return SearchOutcome::exact({});

  auto shared = std::make_shared<PageSearch>(page_lookup_, page_cache_, store_, sub_index_,
                                             batch_size_, *sargable);
  for (auto& [page, values] : values_of_page)
    shared->page_queries.emplace(page, Q::is_in(std::move(values)));
  // A point lookup mostly meets one page: handing it to another thread would only add the
  // wake-up of that thread to the search.
  if (pages.size() == 1) {
    QUARN_ASSIGN_OR_RETURN(auto rows, search_one_page(*shared, pages.front()));
    return SearchOutcome::exact(std::move(rows));
  }
  QUARN_ASSIGN_OR_RETURN(runtime::PoolHandle pool, quarn_core::compute_runtime());
  QUARN_ASSIGN_OR_RETURN(std::size_t threads, quarn_core::compute_thread_count());
  // Runs of neighbouring pages in page order, so the first failing run holds the first
  // failing page.
  std::vector<std::pair<size_t, size_t>> runs = page_runs(pages.size(), threads);
  auto selected_pages = std::make_shared<const std::vector<uint32_t>>(std::move(pages));
  auto results = runtime::buffered(
      runtime::Stream<std::pair<size_t, size_t>, QuarnError>::from_values(std::move(runs)),
      std::max<std::size_t>(threads, 1), pool.blocking(),
      [shared, selected_pages](std::pair<size_t, size_t> run) {
        return search_pages(
            *shared,
            std::span<const uint32_t>(*selected_pages).subspan(run.first, run.second - run.first));
      },
      join_error);
  quarn_core::RowIdTreeMap rows;
  while (auto item = results.next()) {
    if (!item->has_value()) return std::unexpected(std::move(*item).error());
    rows.union_in_place(std::move(**item));
  }
  return SearchOutcome::exact(std::move(rows));
}

namespace {

using RowPairs = std::vector<std::pair<uint32_t, uint64_t>>;

// What the page tasks of one `find_each` share, owned by them as `PageSearch` is.
struct PairLookup {
  std::shared_ptr<PageSearch> search;
  std::vector<ScalarValue> values;
  std::vector<std::pair<uint32_t, std::vector<uint32_t>>> pages;  // page, positions asked
};

// The pairs of the pages [from, to) of the lookup, one page after the other.
Result<RowPairs> find_in_pages(PairLookup& lookup, size_t from, size_t to) {
  RowPairs found;
  for (size_t i = from; i < to; ++i) {
    const auto& [page, positions] = lookup.pages[i];
    QUARN_ASSIGN_OR_RETURN(auto loaded, fetch_page(*lookup.search, page));
    const auto* flat = loaded->as_any().as<FlatIndex>();
    if (flat == nullptr) {
      return std::unexpected(QuarnError::internal("BTree sub-indices need to be flat pages"));
    }
    QUARN_TRY(flat->find_each(lookup.values, positions, found));
  }
  return found;
}

}  // namespace

Result<std::vector<std::pair<uint32_t, uint64_t>>> BTreeIndex::find_each(
    std::span<const ScalarValue> values) const {
  const BTreeLookup& page_lookup = *page_lookup_;
  std::map<uint32_t, std::vector<uint32_t>> positions_of_page;
  for (size_t i = 0; i < values.size(); ++i) {
    for (uint32_t page : page_lookup.lookup_equal(values[i]))
      positions_of_page[page].push_back(uint32_t(i));
  }
  if (positions_of_page.empty()) return RowPairs{};
  auto lookup = std::make_shared<PairLookup>();
  lookup->search =
      std::make_shared<PageSearch>(page_lookup_, page_cache_, store_, sub_index_, batch_size_,
                                   SargableQuery::is_in(std::vector<ScalarValue>{}));
  lookup->values.assign(values.begin(), values.end());
  for (auto& [page, positions] : positions_of_page)
    lookup->pages.emplace_back(page, std::move(positions));
  QUARN_ASSIGN_OR_RETURN(std::size_t threads, quarn_core::compute_thread_count());
  RowPairs found;
  const size_t pages = lookup->pages.size();
  if (pages == 1 || threads <= 1) {
    // Handing the pages to the one compute thread would only add its wake-up.
    QUARN_ASSIGN_OR_RETURN(found, find_in_pages(*lookup, 0, pages));
  } else {
    QUARN_ASSIGN_OR_RETURN(runtime::PoolHandle pool, quarn_core::compute_runtime());
    std::vector<std::pair<size_t, size_t>> runs = page_runs(pages, threads);
    auto results = runtime::buffered(
        runtime::Stream<std::pair<size_t, size_t>, QuarnError>::from_values(std::move(runs)),
        threads, pool.blocking(),
        [lookup](std::pair<size_t, size_t> run) {
          return find_in_pages(*lookup, run.first, run.second);
        },
        join_error);
    while (auto item = results.next()) {
      if (!item->has_value()) return std::unexpected(std::move(*item).error());
      found.insert(found.end(), (**item).begin(), (**item).end());
    }
  }
  // A row holds one value, so a row met twice was met through two equal values.
  std::stable_sort(found.begin(), found.end(),
                   [](const auto& a, const auto& b) { return a.second < b.second; });
  found.erase(std::unique(found.begin(), found.end(),
                          [](const auto& a, const auto& b) { return a.second == b.second; }),
              found.end());
  return found;
}

Result<void> BTreeIndex::remap(const RowIdMapping& mapping, const IndexFileStore& dest) const {
  return btree_remap(*this, mapping, dest);
}

Result<void> BTreeIndex::update(BatchStream new_data, const IndexFileStore& dest) const {
  return btree_update(*this, std::move(new_data), dest);
}

// ---- update and remap ----

namespace {

using runtime::StreamItem;

template <class T>
Result<T> from_sql(query::Result<T> result) {
  if (!result)
    return std::unexpected(quarn_core::sql_error_to_quarn_error(std::move(result.error())));
  return std::move(*result);
}

// Stops a stream at its first error, so that nothing is pulled past it.
BatchStream until_first_error(BatchStream input) {
  return BatchStream::from_fn(
      [input = std::move(input), done = false]() mutable -> StreamItem<RecordBatchRef, QuarnError> {
        if (done) return std::nullopt;
        auto item = input.next();
        if (!item || !item->has_value()) done = true;
        return item;
      });
}

// The first engine error that entered the query plan. The plan carries errors as its own
// text-only errors; the one that comes out at the end is given back as it went in, kind
// and all.
struct FirstError {
  std::mutex mu;
  std::optional<QuarnError> error;

  void keep(QuarnError e) {
    std::lock_guard lock(mu);
    if (!error) error.emplace(std::move(e));
  }
  // Taken once, by the output's end.
  std::optional<QuarnError> take() {
    std::lock_guard lock(mu);
    std::optional<QuarnError> taken;
    if (error) taken.emplace(std::move(*error));
    error.reset();
    return taken;
  }
};

// `input`'s batches under `schema` (columns 0 and 1, by position), as a plan input.
quarn_sql::SqlSchemaStream as_plan_input(BatchStream input, columnar::SchemaRef schema,
                                         std::shared_ptr<FirstError> first_error) {
  auto batches = quarn_sql::SqlBatchStream::from_fn(
      [input = std::move(input), schema, first_error,
       done = false]() mutable -> StreamItem<RecordBatchRef, query::QueryError> {
        if (done) return std::nullopt;
        auto fail = [&](QuarnError error) -> StreamItem<RecordBatchRef, query::QueryError> {
          done = true;
          query::QueryError carried = quarn_core::quarn_error_to_sql_error(error);
          first_error->keep(std::move(error));
          return std::unexpected(std::move(carried));
        };
        auto item = input.next();
        if (!item) return std::nullopt;
        if (!item->has_value()) return fail(std::move(*item).error());
        const RecordBatchRef& batch = **item;
        const bool fits = batch->num_columns() >= 2 &&
                          batch->column(0)->type() == schema->field(0)->type() &&
                          batch->column(1)->type() == schema->field(1)->type();
        if (!fits) {
          return fail(quarn_core::invalid_input_error_owned(fmt::format(
              "rows for a B-tree of {} values must be (values: {}, row ids: {}), got {}",
              schema->field(0)->type().to_string(), schema->field(0)->type().to_string(),
              schema->field(1)->type().to_string(), batch->schema()->to_string())));
        }
        auto shaped = columnar::RecordBatch::make(schema, {batch->column(0), batch->column(1)});
        if (!shaped) return fail(arrow(shaped.error()));
        return std::move(*shaped);
      });
  return {std::move(schema), std::move(batches)};
}

// The plan's output as engine errors, the first error that entered the plan as itself.
BatchStream from_plan_output(quarn_sql::SqlBatchStream output,
                             std::shared_ptr<FirstError> first_error) {
  return BatchStream::from_fn([output = std::move(output),
                               first_error]() mutable -> StreamItem<RecordBatchRef, QuarnError> {
    auto item = output.next();
    if (!item) return std::nullopt;
    if (!item->has_value()) {
      if (auto original = first_error->take()) return std::unexpected(std::move(*original));
      return std::unexpected(quarn_core::sql_error_to_quarn_error(std::move(*item).error()));
    }
    return std::move(**item);
  });
}

// Batches of exactly `chunk_size` rows (the last fewer) out of `input`, under `schema`.
BatchStream exact_chunks(BatchStream input, uint32_t chunk_size, columnar::SchemaRef schema) {
  auto lists = quarn_sql::chunk_stream(std::move(input), chunk_size);
  return BatchStream::from_fn(
      [lists = std::move(lists),
       schema = std::move(schema)]() mutable -> StreamItem<RecordBatchRef, QuarnError> {
        auto item = lists.next();
        if (!item) return std::nullopt;
        if (!item->has_value()) return std::unexpected(std::move(*item).error());
        if ((*item)->size() == 1) return (**item).front();
        auto joined = columnar::compute::concat_batches(schema, **item);
        if (!joined) return std::unexpected(arrow(joined.error()));
        return std::move(*joined);
      });
}

// The pages of a loaded index with their row ids remapped, one page read at a time.
class RemappedRows final : public TrainingData {
 public:
  RemappedRows(const BTreeIndex& index, const RowIdMapping& mapping)
      : index_(index), mapping_(mapping) {}

  Result<BatchStream> ordered_chunks(uint32_t chunk_size) override {
    if (consumed_) return std::unexpected(QuarnError::internal("remapped rows are read once"));
    consumed_ = true;
    QUARN_ASSIGN_OR_RETURN(std::shared_ptr<const IndexFileReader> reader,
                           index_.store()->open_file(kBTreePageDataFile));
    auto pages = index_.page_lookup().every_page();
    auto remapped = BatchStream::from_fn(
        [this, reader = std::move(reader), pages = std::move(pages),
         next = size_t(0)]() mutable -> StreamItem<RecordBatchRef, QuarnError> {
          if (next == pages.size()) return std::nullopt;
          auto page = read_page(*reader, index_.page_lookup(), pages[next++], index_.batch_size());
          if (!page) return std::unexpected(std::move(page).error());
          return index_.sub_index().remap_page(*page, mapping_);
        });
    return exact_chunks(until_first_error(std::move(remapped)), chunk_size,
                        index_.sub_index().page_schema());
  }
  Result<BatchStream> unordered_chunks(uint32_t chunk_size) override {
    return ordered_chunks(chunk_size);
  }

 private:
  const BTreeIndex& index_;
  const RowIdMapping& mapping_;
  bool consumed_ = false;
};

}  // namespace

Result<BatchStream> btree_page_stream(const BTreeIndex& index) {
  QUARN_ASSIGN_OR_RETURN(std::shared_ptr<const IndexFileReader> reader,
                         index.store()->open_file(kBTreePageDataFile));
  QUARN_ASSIGN_OR_RETURN(runtime::PoolHandle pool, quarn_core::compute_runtime());
  const uint64_t batch_size = index.batch_size();
  auto pages = runtime::buffered(
      runtime::Stream<uint32_t, QuarnError>::from_values(index.page_lookup().every_page()),
      std::max<uint64_t>(index.store()->io_parallelism(), 1), pool.blocking(),
      [reader = std::move(reader), lookup = index.shared_page_lookup(), batch_size](uint32_t page) {
        return read_page(*reader, *lookup, page, batch_size);
      },
      join_error);
  return until_first_error(std::move(pages));
}

Result<BatchStream> MergedTrainingData::ordered_chunks(uint32_t chunk_size) {
  if (!new_rows_) {
    return std::unexpected(QuarnError::internal("merged training data gives one stream only"));
  }
  BatchStream new_rows = std::move(*new_rows_);
  new_rows_.reset();
  const columnar::SchemaRef& schema = index_.sub_index().page_schema();
  QUARN_ASSIGN_OR_RETURN(BatchStream old_rows, btree_page_stream(index_));
  auto first_error = std::make_shared<FirstError>();
  std::vector<query::PlanRef> inputs{
      quarn_sql::one_shot_exec_new(as_plan_input(std::move(old_rows), schema, first_error)),
      quarn_sql::one_shot_exec_new(as_plan_input(std::move(new_rows), schema, first_error))};
  QUARN_ASSIGN_OR_RETURN(query::PlanRef both, from_sql(query::union_exec(std::move(inputs))));
  QUARN_ASSIGN_OR_RETURN(query::PhysicalExprRef key,
                         from_sql(query::column(schema->field(0)->name(), *schema)));
  std::vector<query::PhysicalSortExpr> keys{
      query::PhysicalSortExpr{std::move(key), /*descending=*/false, /*nulls_first=*/true}};
  QUARN_ASSIGN_OR_RETURN(query::PlanRef merged,
                         from_sql(query::sort_preserving_merge_exec(std::move(keys), both)));
  const columnar::TypeId value_type = schema->field(0)->type().id();
  quarn_sql::ExecutionOptions options;
  options.use_spilling =
      value_type != columnar::TypeId::Utf8 && value_type != columnar::TypeId::LargeUtf8;
  QUARN_ASSIGN_OR_RETURN(quarn_sql::SqlBatchStream output,
                         quarn_sql::execute_plan(merged, options));
  auto chunked =
      quarn_sql::rechunk_stream(quarn_sql::SqlSchemaStream{schema, std::move(output)}, chunk_size);
  return from_plan_output(std::move(chunked.batches), std::move(first_error));
}

Result<BatchStream> MergedTrainingData::unordered_chunks(uint32_t) {
  return std::unexpected(
      QuarnError::internal("merged training data of a B-tree update is only read in order"));
}

Result<void> btree_update(const BTreeIndex& index, BatchStream new_rows,
                          const IndexFileStore& dest) {
  MergedTrainingData source(index, std::move(new_rows));
  return btree_train(source, index.sub_index(), dest, kDefaultBTreeBatchSize);
}

Result<void> btree_remap(const BTreeIndex& index, const RowIdMapping& mapping,
                         const IndexFileStore& dest) {
  RemappedRows source(index, mapping);
  const auto page_size =
      uint32_t(std::min<uint64_t>(index.batch_size(), std::numeric_limits<uint32_t>::max()));
  return btree_train(source, index.sub_index(), dest, page_size);
}

}  // namespace quarn_index
