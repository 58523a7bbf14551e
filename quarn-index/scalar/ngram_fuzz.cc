// Feeds arbitrary bytes to the n-gram index's decoders. The first byte chooses how the rest
// is read:
//   even: one serialised row set;
//   odd:  a postings file whose "tokens" and "posting_list" values are cut from the bytes
//         (each value: a length byte, then that many bytes; a length of 0xff is a null
//         token), or, when the second byte is odd too, the raw bytes as the file itself.
// Loading fails with an error or yields an index, which is then searched, asked for its
// fragments and statistics, and rewritten by update and remap, without a crash.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/columnar/builder.h"
#include "platform/objstore/memory_store.h"
#include "quarn-index/scalar/ngram.h"
#include "quarn-index/scalar/ngram_builder.h"
#include "quarn-index/scalar/text_folding.h"

namespace {

using quarn_index::TextQuery;

struct Store {
  explicit Store(std::string dir) : dir(std::move(dir)) {}
  std::string dir;
  std::shared_ptr<objstore::ObjectStore> inner = objstore::new_memory_store();
  std::shared_ptr<const quarn_index::QuarnIndexStore> index = [this] {
    auto s = std::make_shared<quarn_io::ObjectStore>();
    s->inner = inner;
    s->scheme = "memory";
    return quarn_index::QuarnIndexStore::create(s, objstore::Path::from(dir)).value();
  }();
};

// The next value cut from the bytes: none for a null token.
std::optional<std::string_view> cut(std::span<const uint8_t>& bytes) {
  if (bytes.empty()) return std::string_view();
  const uint8_t length = bytes[0];
  bytes = bytes.subspan(1);
  if (length == 0xff) return std::nullopt;
  const size_t n = std::min<size_t>(length, bytes.size());
  std::string_view value(reinterpret_cast<const char*>(bytes.data()), n);
  bytes = bytes.subspan(n);
  return value;
}

void write_cut_file(const Store& store, std::span<const uint8_t> bytes) {
  columnar::StringBuilder tokens;
  columnar::BinaryBuilder lists;
  while (!bytes.empty()) {
    std::optional<std::string_view> token = cut(bytes);
    // Tokens must be valid UTF-8 to be written at all.
    if (token && !quarn_index::is_valid_utf8(*token)) token = std::nullopt;
    tokens.append_option(token);
    std::optional<std::string_view> list = cut(bytes);
    if (list) {
      lists.append(*list);
    } else {
      lists.append(std::string_view());
    }
  }
  auto batch = columnar::RecordBatch::make(quarn_index::ngram_postings_schema(),
                                           {tokens.finish(), lists.finish()});
  if (!batch) return;
  auto writer = store.index->create_file(quarn_index::kNGramPostingsFile,
                                         *quarn_index::ngram_postings_schema());
  if (!writer) return;
  (void)(*writer)->write_batch(**batch);
  (void)(*writer)->finish();
}

void exercise(const quarn_index::NGramIndex& index) {
  for (const char* text : {"a", "ab", "abc", "Hello", "-", "zz9"}) {
    (void)index.search(TextQuery::string_contains(text));
  }
  (void)index.calculate_included_frags();
  (void)index.statistics();
  (void)index.debug();
  (void)index.deep_size_of();
  Store dest("dest");
  (void)index.remap({{1, std::nullopt}, {2, 3}}, *dest.index);
  Store more("more");
  (void)index.update(quarn_index::BatchStream::from_values({}), *more.index);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::span<const uint8_t> bytes(data + 1, size - 1);
  if ((data[0] & 1) == 0) {
    auto set = quarn_index::NGramRowSet::deserialize(bytes);
    if (set) {
      std::vector<uint8_t> out(set->serialized_size());
      set->serialize_into(out.data());
      (void)set->to_row_id_map();
    }
    return 0;
  }
  Store store("idx");
  if (!bytes.empty() && (bytes[0] & 1) == 1) {
    (void)store.inner->put_opts(
        objstore::Path::from("idx").child(quarn_index::kNGramPostingsFile),
        objstore::Bytes(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size())),
        {});
  } else {
    write_cut_file(store, bytes);
  }
  auto index = quarn_index::ngram_load(store.index);
  if (index) exercise(**index);
  return 0;
}
