// Opens arbitrary B-tree files and searches them. The first byte chooses how the rest is
// read:
//   even: raw bytes, split at a length given by the next two bytes, as the lookup file and
//         the page data file;
//   odd:  a well-formed lookup file whose rows come from the bytes (any minimums, maximums,
//         null counts, page numbers and "batch_size" text), over a page data file of valid
//         pages made from the remaining bytes.
// Loading fails with an error or yields an index; every query kind is then run on it, and
// its statistics and fragments are taken, without a crash.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/objstore/memory_store.h"
#include "quarn-index/scalar/btree.h"

namespace {

using columnar::DataType;
using quarn_index::Bound;
using quarn_index::SargableQuery;
using query::ScalarValue;

struct Store {
  std::shared_ptr<objstore::ObjectStore> inner = objstore::new_memory_store();
  std::shared_ptr<const quarn_index::QuarnIndexStore> index = [this] {
    auto s = std::make_shared<quarn_io::ObjectStore>();
    s->inner = inner;
    s->scheme = "memory";
    return quarn_index::QuarnIndexStore::create(s, objstore::Path::from("idx")).value();
  }();

  void put(std::string_view name, std::span<const uint8_t> bytes) const {
    (void)inner->put_opts(
        objstore::Path::from("idx").child(name),
        objstore::Bytes(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size())),
        {});
  }
};

std::optional<int8_t> nullable(uint8_t byte) {
  if (byte == 0x80) return std::nullopt;
  return int8_t(byte);
}

columnar::ArrayRef int8s(const std::vector<std::optional<int8_t>>& values) {
  return columnar::Int8Array::from(std::span<const std::optional<int8_t>>(values));
}

void write(const quarn_index::IndexFileStore& store, std::string_view name,
           const columnar::RecordBatchRef& batch) {
  auto writer = store.create_file(name, *batch->schema());
  if (!writer) return;
  (void)(*writer)->write_batch(*batch);
  (void)(*writer)->finish();
}

// Rows of four bytes: min, max, null count, page number; then the "batch_size" text of one
// byte; the rest are page values, written as pages of up to eight rows.
void structured(const Store& store, std::span<const uint8_t> bytes) {
  const size_t rows = std::min<size_t>(bytes.size() / 5, 16);
  std::vector<std::optional<int8_t>> mins, maxes;
  std::vector<uint32_t> nulls, numbers;
  for (size_t r = 0; r < rows; ++r) {
    mins.push_back(nullable(bytes[r * 4]));
    maxes.push_back(nullable(bytes[r * 4 + 1]));
    nulls.push_back(bytes[r * 4 + 2] % 9);
    numbers.push_back(bytes[r * 4 + 3] % 20);
  }
  auto rest = bytes.subspan(rows * 4);
  columnar::Metadata metadata;
  if (!rest.empty()) {
    metadata["batch_size"] = rest[0] == 0xff ? std::string("x") : std::to_string(rest[0] % 12);
    rest = rest.subspan(1);
  }
  auto schema =
      columnar::Schema::make({columnar::Field::make("min", DataType::int8()),
                              columnar::Field::make("max", DataType::int8()),
                              columnar::Field::make("null_count", DataType::uint32(), false),
                              columnar::Field::make("page_idx", DataType::uint32(), false)},
                             metadata);
  auto lookup = columnar::RecordBatch::make(
      schema, {int8s(mins), int8s(maxes), columnar::UInt32Array::from(std::move(nulls)),
               columnar::UInt32Array::from(std::move(numbers))});
  if (!lookup) return;
  write(*store.index, quarn_index::kBTreePageLookupFile, *lookup);

  std::vector<std::optional<int8_t>> values;
  std::vector<uint64_t> ids;
  for (size_t i = 0; i < rest.size(); ++i) {
    values.push_back(nullable(rest[i]));
    ids.push_back(i);
  }
  auto page = columnar::RecordBatch::make(quarn_index::flat_page_schema(DataType::int8()),
                                          {int8s(values), columnar::UInt64Array::from(ids)});
  if (page) write(*store.index, quarn_index::kBTreePageDataFile, *page);
}

void raw(const Store& store, std::span<const uint8_t> bytes) {
  if (bytes.size() < 2) return;
  const size_t split = std::min<size_t>(size_t(bytes[0]) | size_t(bytes[1]) << 8, bytes.size() - 2);
  store.put(quarn_index::kBTreePageLookupFile, bytes.subspan(2, split));
  store.put(quarn_index::kBTreePageDataFile, bytes.subspan(2 + split));
}

void exercise(const quarn_index::BTreeIndex& index) {
  const auto i8 = [](int v) {
    return ScalarValue(columnar::Scalar::primitive<columnar::Int8Type>(int8_t(v)));
  };
  const SargableQuery queries[] = {
      SargableQuery::equals(i8(0)),
      SargableQuery::equals(i8(-3)),
      SargableQuery::equals(ScalarValue::null(DataType::int8())),
      SargableQuery::is_null(),
      SargableQuery::is_in({i8(1), i8(100), ScalarValue::null(DataType::int8())}),
      SargableQuery::range(Bound::included(i8(-10)), Bound::excluded(i8(10))),
      SargableQuery::range(Bound::excluded(i8(5)), Bound::unbounded()),
      SargableQuery::range(Bound::included(i8(9)), Bound::included(i8(-9))),
      SargableQuery::range(Bound::unbounded(), Bound::unbounded()),
      SargableQuery::equals(ScalarValue::utf8("text")),
  };
  for (const auto& query : queries) (void)index.search(query);
  (void)index.statistics();
  (void)index.calculate_included_frags();
  (void)index.deep_size_of();
  (void)index.page_lookup().every_page();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Store store;
  if (size < 1) return 0;
  const std::span<const uint8_t> bytes(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    raw(store, bytes);
  } else {
    structured(store, bytes);
  }
  auto index = quarn_index::btree_load(store.index);
  if (index) exercise(**index);
  return 0;
}
