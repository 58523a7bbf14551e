#pragma once

// Test fixture: small full-text indices written straight through the posting-list and
// token-set writers, in the stored layout of the three index files, into an in-memory
// store whose calls are counted and can be made to fail.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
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

}  // namespace quarn_index::testing
