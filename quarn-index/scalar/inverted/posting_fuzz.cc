// Feeds arbitrary metadata texts and posting rows to the reader of `invert.quarn`, and
// arbitrary batches to `posting_list_from_batches`. Input: the "offsets" text, a 0xFF byte,
// the "max_scores" text, a 0xFF byte, then a shape byte and the rows' bytes.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "platform/columnar/builder.h"
#include "platform/objstore/memory_store.h"
#include "quarn-index/scalar/inverted/posting_list.h"
#include "quarn-index/scalar/inverted/posting_reader.h"

namespace {

using columnar::DataType;

// Rows of 12 bytes: a row id and a frequency; positions (when kept) are the row id's low
// byte repeated by the frequency's low bits.
columnar::RecordBatchRef rows_from(std::string_view bytes, bool positions, bool signed_ids) {
  std::vector<uint64_t> ids;
  std::vector<float> freqs;
  columnar::ListBuilder lists(std::make_unique<columnar::Int32Builder>());
  // A tail shorter than 12 bytes is dropped: 30 bytes give two rows, and no bytes give a batch
  // without rows.
  for (size_t at = 0; at + 12 <= bytes.size(); at += 12) {
    uint64_t id;
    float freq;
    std::memcpy(&id, bytes.data() + at, 8);
    std::memcpy(&freq, bytes.data() + at + 8, 4);
    ids.push_back(id);
    freqs.push_back(freq);
    // The two low bits of the frequency's first byte choose 0 to 3 positions, all of one value: id
    // 0x105 with byte 0x06 appends 5 twice.
    for (int i = 0; i < (bytes[at + 8] & 3); ++i) {
      lists.values_as<columnar::Int32Builder>().append(static_cast<int32_t>(id & 0xff));
    }
    // Closes the row's list even when it took no position; otherwise the list column would come
    // out shorter than the ids.
    lists.append();
  }
  columnar::Fields fields{
      columnar::Field::make("_rowid", signed_ids ? DataType::int64() : DataType::uint64(), false),
      columnar::Field::make("_frequency", DataType::float32(), false)};
  std::vector<columnar::ArrayRef> columns;
  if (signed_ids) {
    // The same 64 bits under a type other than the UInt64 that the posting code asks for.
    columns.push_back(columnar::Int64Array::from(std::vector<int64_t>(ids.begin(), ids.end())));
  } else {
    columns.push_back(columnar::UInt64Array::from(ids));
  }
  columns.push_back(columnar::Float32Array::from(freqs));
  if (positions) {
    fields.push_back(columnar::Field::make("_position", DataType::list(DataType::int32()), false));
    columns.push_back(lists.finish());
  }
  // `value()` relies on columns of equal length, which holds because each pass of the loop adds
  // one element to each of them.
  return columnar::RecordBatch::make(columnar::Schema::make(std::move(fields)), std::move(columns))
      .value();
}

}  // namespace

// Returns 0 for accepted and refused input alike; a finding is a crash, a hang or a sanitizer
// report.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t first = input.find('\xff');
  if (first == std::string_view::npos) return 0;
  const size_t second = input.find('\xff', first + 1);
  // A shape byte must follow the second separator. The rows after it may be empty, since `substr`
  // accepts a start equal to the size.
  if (second == std::string_view::npos || second + 1 >= input.size()) return 0;
  const std::string offsets(input.substr(0, first));
  const std::string max_scores(input.substr(first + 1, second - first - 1));
  const uint8_t shape = static_cast<uint8_t>(input[second + 1]);
  const std::string_view rows = input.substr(second + 2);

  // Two batches whose shapes may disagree, as a damaged file's could.
  const size_t half = rows.size() / 2;
  // Bits 0 and 1 give the first and the second batch positions, bits 2 and 3 make their ids
  // signed. Shape 0x09 pairs positions and unsigned ids with no positions and signed ids.
  const columnar::RecordBatchRef batches[] = {rows_from(rows.substr(0, half), shape & 1, shape & 4),
                                              rows_from(rows.substr(half), shape & 2, shape & 8)};
  if (auto builder = quarn_index::posting_list_from_batches(batches)) {
    quarn_index::DocSet docs;
    quarn_index::doc_set_add(docs, shape, 3);
    (void)quarn_index::posting_list_to_batch(std::move(*builder), (shape & 16) ? &docs : nullptr);
  }

  auto object_store = std::make_shared<quarn_io::ObjectStore>();
  object_store->inner = objstore::new_memory_store();
  object_store->scheme = "memory";
  auto store = quarn_index::QuarnIndexStore::create(object_store, objstore::Path::from("i"));
  if (!store) return 0;
  auto writer = (*store)->create_file(quarn_index::kInvertFile, *batches[0]->schema());
  if (!writer) return 0;
  if (!(*writer)->write_batch(*batches[0])) return 0;
  std::map<std::string, std::string> metadata{{"offsets", offsets}};
  if (shape & 32) metadata["max_scores"] = max_scores;
  if (!(*writer)->finish_with_metadata(metadata)) return 0;
  // Offsets are judged against the rows just written: over two rows, [0,1] opens two lists of one
  // row each, while [0,5] is refused.
  auto reader = quarn_index::load_inverted_postings(**store);
  if (!reader) return 0;
  const auto tokens = static_cast<uint32_t>((*reader)->offsets().size());
  // Goes one token past the last, so that `rows_of` also meets an id without a list: three offsets
  // give t from 0 to 3. The cap of 64 bounds the reads per input.
  for (uint32_t t = 0; t <= tokens && t < 64; ++t) {
    (void)(*reader)->posting_len(t);
    (void)(*reader)->load_posting_list(t, shape & 64);
  }
  return 0;
}
