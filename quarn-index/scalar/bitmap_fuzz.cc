// Opens arbitrary bitmap index files and searches them. The first byte chooses how the rest
// is read:
//   even: raw bytes as the file;
//   odd:  a well-formed file of up to 16 rows: per row one key byte (0x80 a null key), one
//         length byte, then that many bytes of the set (valid sets of the next bytes' ids
//         when the length byte is 0xff).
// Loading fails with an error or yields an index; every query kind is then run on it, its
// statistics are taken, and it is remapped and updated into a scratch store, without a
// crash.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/objstore/memory_store.h"
#include "quarn-index/scalar/bitmap.h"

namespace {

using columnar::DataType;
using quarn_index::Bound;
using quarn_index::SargableQuery;
using query::ScalarValue;

std::shared_ptr<const quarn_index::QuarnIndexStore> new_store(
    const std::shared_ptr<objstore::ObjectStore>& inner, std::string_view dir) {
  auto s = std::make_shared<quarn_io::ObjectStore>();
  s->inner = inner;
  s->scheme = "memory";
  return quarn_index::QuarnIndexStore::create(s, objstore::Path::from(dir)).value();
}

struct Store {
  std::shared_ptr<objstore::ObjectStore> inner = objstore::new_memory_store();
  std::shared_ptr<const quarn_index::QuarnIndexStore> index = new_store(inner, "idx");
  std::shared_ptr<const quarn_index::QuarnIndexStore> scratch = new_store(inner, "out");

  void put(std::span<const uint8_t> bytes) const {
    (void)inner->put_opts(
        objstore::Path::from("idx").child(quarn_index::kBitmapLookupFile),
        objstore::Bytes(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size())),
        {});
  }
};

void structured(const Store& store, std::span<const uint8_t> bytes) {
  std::vector<std::optional<int8_t>> keys;
  std::vector<std::string> sets;
  size_t at = 0;
  while (keys.size() < 16 && at + 2 <= bytes.size()) {
    const uint8_t key = bytes[at], length = bytes[at + 1];
    at += 2;
    keys.push_back(key == 0x80 ? std::nullopt : std::optional<int8_t>(int8_t(key)));
    if (length == 0xff) {
      std::vector<uint64_t> ids;
      for (int i = 0; i < 4 && at < bytes.size(); ++i, ++at) {
        ids.push_back(uint64_t(bytes[at] % 3) << 32 | bytes[at]);
      }
      auto encoded = quarn_core::RowIdTreeMap::from_ids(ids).to_bytes();
      sets.emplace_back(encoded.begin(), encoded.end());
    } else {
      const size_t n = std::min<size_t>(length, bytes.size() - at);
      sets.emplace_back(reinterpret_cast<const char*>(bytes.data() + at), n);
      at += n;
    }
  }
  std::vector<std::string_view> views(sets.begin(), sets.end());
  auto schema = columnar::Schema::make({columnar::Field::make("keys", DataType::int8()),
                                        columnar::Field::make("bitmaps", DataType::binary())});
  auto batch = columnar::RecordBatch::make(
      schema, {columnar::Int8Array::from(std::span<const std::optional<int8_t>>(keys)),
               columnar::BinaryArray::from(std::span<const std::string_view>(views))});
  if (!batch) return;
  auto writer = store.index->create_file(quarn_index::kBitmapLookupFile, *schema);
  if (!writer) return;
  (void)(*writer)->write_batch(**batch);
  (void)(*writer)->finish();
}

void exercise(const Store& store, const quarn_index::BitmapIndex& index) {
  const auto i8 = [](int v) {
    return ScalarValue(columnar::Scalar::primitive<columnar::Int8Type>(int8_t(v)));
  };
  const SargableQuery queries[] = {
      SargableQuery::equals(i8(0)),
      SargableQuery::equals(ScalarValue::null(DataType::int8())),
      SargableQuery::is_null(),
      SargableQuery::is_in({i8(1), i8(100), ScalarValue::null(DataType::int8())}),
      SargableQuery::range(Bound::included(i8(-10)), Bound::excluded(i8(10))),
      SargableQuery::range(Bound::excluded(i8(5)), Bound::excluded(i8(5))),
      SargableQuery::range(Bound::included(i8(9)), Bound::included(i8(-9))),
      SargableQuery::range(Bound::unbounded(), Bound::unbounded()),
      SargableQuery::equals(ScalarValue::utf8("text")),
  };
  for (const auto& query : queries) (void)index.search(query);
  (void)index.statistics();
  (void)index.calculate_included_frags();
  (void)index.deep_size_of();
  (void)index.debug();
  (void)index.remap({{1, std::nullopt}, {2, 7}}, *store.scratch);
  (void)index.update(quarn_index::BatchStream::from_values({}), *store.scratch);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Store& store = *new Store();
  if (size < 1) return 0;
  const std::span<const uint8_t> bytes(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    store.put(bytes);
  } else {
    structured(store, bytes);
  }
  auto index = quarn_index::bitmap_load(store.index);
  if (index) exercise(store, **index);
  return 0;
}
