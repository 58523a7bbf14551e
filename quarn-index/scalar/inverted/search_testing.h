#pragma once

// Test fixture: small full-text indices written straight through the posting-list and
// token-set writers, in the stored layout of the three index files, into an in-memory
// store whose calls are counted and can be made to fail.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/objstore/store_testing.h"
#include "quarn-index/scalar/index_store.h"
#include "quarn-index/scalar/inverted/posting_list.h"
#include "quarn-index/scalar/inverted/token_set.h"
#include "quarn-index/scalar/inverted/tokenizer.h"

namespace quarn_index::testing {

struct TestStore {
  TestStore();
  // Calls of the object store that read bytes.
  size_t reads() const;

  std::shared_ptr<objstore::testing::FaultInjectingStore> faults;
  std::shared_ptr<objstore::testing::CountingStore> counting;
  std::shared_ptr<const QuarnIndexStore> index;
};

// The parts of an index as a build would leave them: posting lists by token id.
struct TestIndexParts {
  // Written under "tokenizer" unless `write_config` is false; `config_json` replaces the
  // JSON form when set.
  TokenizerConfig config = default_tokenizer_config();
  bool write_config = true;
  std::optional<std::string> config_json;
  TokenSet tokens;
  DocSet docs;
  std::vector<PostingListBuilder> postings;  // index = token id
  bool with_position = true;
  // Written as "max_scores" (the lists' own max scores under `docs`) unless false.
  bool write_max_scores = true;
};

// Analyses every (row id, text) with `config` as a build does: positions from the
// analyzer, the frequency the number of occurrences, the document's length its token
// count; token ids in order of first appearance.
TestIndexParts analyse_documents(const std::vector<std::pair<uint64_t, std::string>>& documents,
                                 const TokenizerConfig& config, bool with_position);

// Writes `tokens.quarn`, `docs.quarn` and `invert.quarn` (offsets and max scores in its
// metadata) into the store.
Result<void> write_test_index(const IndexFileStore& store, TestIndexParts parts);

using Texts = std::vector<std::optional<std::string>>;

// A batch of a text column "text" (Utf8, or LargeUtf8 when `large`) and `_rowid`.
columnar::RecordBatchRef text_batch(const Texts& texts, const std::vector<uint64_t>& row_ids,
                                    bool large = false);

struct Posting {
  uint64_t row_id = 0;
  float frequency = 0;
  std::vector<int32_t> positions;
  friend bool operator==(const Posting&, const Posting&) = default;
  friend void PrintTo(const Posting& p, std::ostream* os) {
    *os << "{" << p.row_id << ", " << p.frequency << ", " << p.positions.size() << " positions}";
  }
};

// An index's content by token text, independent of token ids and file layout.
struct IndexContent {
  std::map<std::string, std::vector<Posting>> lists;
  std::map<std::string, float> max_scores;
  std::map<uint64_t, uint32_t> docs;
  TokenizerConfig config;
  bool with_position = false;
  friend bool operator==(const IndexContent&, const IndexContent&) = default;
};

std::vector<Posting> postings_of(const columnar::RecordBatch& batch);
// The index as a reader sees it; the ids must be dense and follow the file's lists
// (checked with gtest expectations).
IndexContent read_index(const IndexFileStore& store);

}  // namespace quarn_index::testing
