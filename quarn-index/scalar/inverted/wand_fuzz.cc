// Runs WAND and the phrase check over arbitrary posting lists, as a damaged `invert.quarn`
// could hand them over: row ids out of order or repeated, any frequencies, positions
// missing, out of order or extreme. Input: a control byte, then per list a length byte and
// that many entries of 4 bytes (row id, frequency, position count, first position).

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "platform/columnar/builder.h"
#include "quarn-index/scalar/inverted/wand.h"

namespace {

using quarn_index::PostingList;

struct Reader {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
  bool more() const { return at < size; }
  uint8_t next() { return at < size ? data[at++] : 0; }
};

PostingList list_from(Reader& in, bool with_positions) {
  const uint8_t count = in.next() % 16;
  std::vector<uint64_t> rows;
  std::vector<float> frequencies;
  columnar::ListBuilder lists(std::make_unique<columnar::Int32Builder>());
  for (uint8_t i = 0; i < count && in.more(); ++i) {
    const uint8_t row = in.next();
    // The largest row id is reachable too.
    rows.push_back(row == 0xff ? std::numeric_limits<uint64_t>::max() : row % 24);
    frequencies.push_back(static_cast<float>(static_cast<int8_t>(in.next())) / 4.0f);
    const uint8_t held = in.next() % 5;
    const uint8_t first = in.next();
    for (uint8_t p = 0; p < held; ++p) {
      const int32_t position = first == 0xff   ? std::numeric_limits<int32_t>::max() - p
                               : first == 0xfe ? std::numeric_limits<int32_t>::min() + p
                                               : (first + p * (first % 3)) % 40;
      lists.values_as<columnar::Int32Builder>().append(position);
    }
    lists.append();
  }
  PostingList list = quarn_index::posting_list_new(
      columnar::UInt64Array::from(rows), columnar::Float32Array::from(frequencies), std::nullopt);
  if (with_positions) list.positions = lists.finish();
  return list;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader in{data, size};
  const uint8_t control = in.next();
  const size_t token_count = 1 + control % 4;
  const auto mask = std::make_shared<const quarn_core::RowIdMask>(
      control & 0x40 ? quarn_core::RowIdMask::block(
                           quarn_core::RowIdTreeMap::from_ids(std::vector<uint64_t>{control % 24u}))
                     : quarn_core::RowIdMask::all_rows());
  quarn_index::DocSet docs;
  for (uint64_t row = 0; row < 24; row += 1 + control % 3) quarn_index::doc_set_add(docs, row, 3);

  std::vector<quarn_index::PostingCursor> cursors;
  for (size_t t = 0; t < token_count; ++t) {
    PostingList list = list_from(in, (control & 0x20) == 0 || t != 0);
    if (control & 0x10) list.max_score = static_cast<float>(in.next()) / 8.0f;
    cursors.push_back(quarn_index::new_posting_cursor(std::move(list), mask, uint32_t(t),
                                                      int32_t(t), quarn_index::doc_set_len(docs)));
  }
  for (const bool phrase : {false, true}) {
    for (const float factor : {1.0f, 2.0f}) {
      quarn_index::WandState state =
          quarn_index::new_wand_state(quarn_index::doc_set_len(docs), cursors);
      (void)quarn_index::wand_search(state, phrase, 1 + control % 5, factor, docs);
    }
  }
  (void)quarn_index::phrase_positions_match(cursors);
  return 0;
}
