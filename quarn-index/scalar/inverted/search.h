#pragma once

// The loaded full-text index of one text column and its search. `inverted_index_load`
// reads the three index files (the token set with the analyzer's configuration, the
// posting-list reader of `invert.quarn`, the document set) and builds the analyzer;
// `inverted_search` tokenises a query with that analyzer, loads the posting list of every
// query token through the reader's caches and ranks rows by BM25 with WAND (wand.h).
//
// An `InvertedIndex` never changes once loaded and is shared read-only by any number of
// concurrent searches: each search clones the analyzer, and the reader's caches carry their
// own locking.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/columnar/record_batch.h"
#include "quarn-core/error.h"
#include "quarn-index/prefilter.h"
#include "quarn-index/scalar/index_store.h"
#include "quarn-index/scalar/inverted/builder.h"
#include "quarn-index/scalar/inverted/posting_reader.h"
#include "quarn-index/scalar/inverted/token_set.h"
#include "quarn-index/scalar/inverted/tokenizer.h"
#include "quarn-index/scalar/scalar_index.h"

namespace quarn_index {

// The schema of full-text search results: `_rowid` (UInt64) and `_score` (Float32), both
// nullable. Built once and shared.
const columnar::SchemaRef& fts_schema();

inline constexpr std::string_view kPhraseNeedsPositions =
    "position is not found but required for phrase queries, try recreating the index with "
    "position";

// The loaded index, an engine index like every other: the session's index cache holds it,
// statistics report it, and index maintenance asks it for updated or remapped copies
// (engine_index.cc, fts_remap.h). Its fields are set once by the loader and never change.
class InvertedIndex final : public ScalarIndexOps {
 public:
  // The index's parameters: the stored analyzer configuration, and whether `invert.quarn`
  // keeps positions (whatever the index was created with).
  TokenizerConfig tokenizer_config;
  bool with_position = false;
  // Built from `tokenizer_config`; searches clone it and never use it themselves.
  std::unique_ptr<const TokenAnalyzer> tokenizer;
  StoredTokenSet tokens;
  std::shared_ptr<const InvertedListReader> inverted_list;
  StoredDocSet docs;

  // IndexCore.
  uint64_t deep_size_of() const override { return deep_size_with_record(*this); }
  // The token set's memory (its stored columns, or 32 bytes per entry of its table plus each
  // token text's capacity); the posting-list reader once per pass (its record and 8 bytes
  // per offset); the doc set's table.
  uint64_t deep_size_of_children(DeepSizeContext& context) const override;
  AnyRef as_any() const override { return AnyRef::of(*this); }
  // InvalidInput "inverted index cannot be cast to vector index".
  Result<std::shared_ptr<const VectorIndexOps>> as_vector_index() const override;
  // {"num_tokens": tokens held, "num_docs": documents held}
  Result<nlohmann::json> statistics() const override;
  EngineIndexType index_type() const override { return EngineIndexType::Inverted; }
  // The fragments of the documents the index holds.
  Result<quarn_core::Bitmap32> calculate_included_frags() const override;

  // ScalarIndexOps.
  // "InvertedIndex { tokens: ..., inverted_list: ..., docs: ... }" with the sizes of the
  // three parts, not their contents.
  std::string debug() const override;
  // `inverted_index_scalar_search`.
  Result<SearchOutcome> search(const IndexQuery& query) const override;
  bool answers_exactly() const override { return true; }
  // `inverted_index_remap` (fts_remap.h) and `inverted_index_update` into `dest`.
  Result<void> remap(const RowIdMapping& mapping, const IndexFileStore& dest) const override;
  Result<void> update(BatchStream new_data, const IndexFileStore& dest) const override;
};

using InvertedIndexPtr = std::shared_ptr<const InvertedIndex>;

// Loads the three parts concurrently on the storage pool and awaits them in the order
// tokens, postings, docs; the first failure is returned (a task that did not finish is
// `IO`). A stored configuration that builds no analyzer fails the load with the
// analyzer's `InvalidInput` error.
Result<InvertedIndexPtr> inverted_index_load(std::shared_ptr<const IndexFileStore> store);

// A builder that starts from `index`, for an update or a remap: the index's parameters,
// copies of its token and doc sets (the builder changes them, the index never changes), its
// posting-list reader shared, and no partitions.
InvertedIndexBuilder builder_from_existing_index(const InvertedIndex& index);

// The rows a `SargableQuery::FullTextSearch` matches among all rows, as an exact set
// (scores dropped). Any other query is InvalidInput "unsupported query <debug text> for
// inverted index", before anything is read; errors of the search pass unchanged.
Result<SearchOutcome> inverted_index_scalar_search(const InvertedIndex& index,
                                                   const IndexQuery& query);

// A complete new index of `index`'s documents and `new_rows` (a text column first and a
// UInt64 `_rowid`) written into `dest`: the indexing phase of the build from a builder over
// the index, then its write step. `index` is unchanged; on failure `dest` may hold partial
// files.
Result<void> inverted_index_update(const InvertedIndex& index, BatchStream new_rows,
                                   const IndexFileStore& dest, const FullTextBuildEnv& env = {});

// True when the text begins and ends with '"' (a text of one '"' counts).
bool query_is_phrase(std::string_view text);
// The ids of the tokens the set holds, in token order; the others are left out.
std::vector<uint32_t> query_token_ids(const InvertedIndex& index, std::span<const Token> tokens);
std::vector<uint32_t> sorted_unique_token_ids(std::vector<uint32_t> ids);

// The best rows for `query` among those the prefilter's mask selects, as (row id, score)
// ascending by row id, at most `limit` of them (all when absent). The prefilter must be
// ready. A phrase query on an index without positions is the `Index` error
// `kPhraseNeedsPositions` before anything is read; a phrase with a token the index does not
// hold, and a query without known tokens, give an empty list. A posting list that cannot
// be read is an `IO` error with its cause's text.
Result<std::vector<std::pair<uint64_t, float>>> inverted_search(const InvertedIndex& index,
                                                                const FullTextSearchQuery& query,
                                                                const Prefilter& prefilter);

}  // namespace quarn_index
