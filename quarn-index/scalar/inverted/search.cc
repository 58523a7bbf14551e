#include "quarn-index/scalar/inverted/search.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "platform/runtime/buffered.h"
#include "quarn-core/compute_pool.h"
#include "quarn-index/scalar/inverted/wand.h"
#include "quarn-io/io_pool.h"

namespace quarn_index {
namespace {

using columnar::DataType;

QuarnError join_error(runtime::JoinError error) {
  return quarn_core::join_error_to_quarn_error(std::move(error));
}

template <class T>
Result<T> await_part(runtime::Future<Result<T>>& task) {
  auto joined = task.get();
  if (!joined) return std::unexpected(join_error(std::move(joined).error()));
  return std::move(*joined);
}

// One query token as the search needs it: its id and its place in the phrase.
struct QueryToken {
  uint32_t id = 0;
  int32_t query_position = 0;
};

// Several loads run on the storage pool's blocking side, at most the compute thread count at
// once, and come back in query order; the first failure ends the search, and the stream's
// end abandons the loads still running.
Result<std::vector<PostingCursor>> load_cursors(const InvertedIndex& index,
                                                std::vector<QueryToken> tokens, bool phrase,
                                                std::shared_ptr<const quarn_core::RowIdMask> mask) {
  QUARN_ASSIGN_OR_RETURN(const size_t threads, quarn_core::compute_thread_count());
  const uint64_t doc_count = doc_set_len(index.docs);
  auto load = [reader = index.inverted_list, mask, phrase,
               doc_count](QueryToken token) -> Result<PostingCursor> {
    QUARN_ASSIGN_OR_RETURN(PostingList list, reader->load_posting_list(token.id, phrase));
    return new_posting_cursor(std::move(list), mask, token.id, token.query_position, doc_count);
  };
  std::vector<PostingCursor> cursors;
  cursors.reserve(tokens.size());
  // One list gains nothing from another thread but the wake-up of that thread.
  if (tokens.size() == 1) {
    QUARN_ASSIGN_OR_RETURN(PostingCursor cursor, load(tokens.front()));
    cursors.push_back(std::move(cursor));
    return cursors;
  }
  auto loads = runtime::buffered(
      runtime::Stream<QueryToken, QuarnError>::from_values(std::move(tokens)),
      std::max<size_t>(threads, 1), quarn_io::io_pool().blocking(), std::move(load), join_error);
  while (auto cursor = loads.next()) {
    if (!cursor->has_value()) return std::unexpected(std::move(*cursor).error());
    cursors.push_back(std::move(**cursor));
  }
  return cursors;
}

Result<std::vector<std::pair<uint64_t, float>>> search_tokens(const InvertedIndex& index,
                                                              const FullTextSearchQuery& query,
                                                              const Prefilter& prefilter,
                                                              std::vector<QueryToken> tokens) {
  const uint64_t limit =
      query.limit ? static_cast<uint64_t>(*query.limit) : std::numeric_limits<uint64_t>::max();
  const float wand_factor = query.wand_factor.value_or(1.0f);
  std::shared_ptr<const quarn_core::RowIdMask> mask = prefilter.mask();
  const bool phrase = query_is_phrase(query.query);
  QUARN_ASSIGN_OR_RETURN(auto cursors, load_cursors(index, std::move(tokens), phrase, mask));
  WandState state = new_wand_state(doc_set_len(index.docs), std::move(cursors));
  return wand_search(state, phrase, limit, wand_factor, index.docs);
}

}  // namespace

const columnar::SchemaRef& fts_schema() {
  static const columnar::SchemaRef& schema = *new columnar::SchemaRef(columnar::Schema::make({
      columnar::Field::make(std::string(quarn_core::kRowIdColumn), DataType::uint64(), true),
      columnar::Field::make("_score", DataType::float32(), true),
  }));
  return schema;
}

std::string InvertedIndex::debug() const {
  return fmt::format(
      "InvertedIndex {{ tokens: TokenSet {{ tokens: {}, next_id: {}, total_length: {} }}, "
      "inverted_list: InvertedListReader {{ tokens: {}, has_max_scores: {}, has_position: {} "
      "}}, docs: DocSet {{ documents: {}, total_tokens: {} }} }}",
      tokens.size(), tokens.next_id, tokens.total_length,
      inverted_list ? inverted_list->offsets().size() : 0,
      inverted_list && inverted_list->has_max_scores(),
      inverted_list && inverted_list->has_position(), doc_set_len(docs), docs.total_tokens);
}

Result<InvertedIndexPtr> inverted_index_load(std::shared_ptr<const IndexFileStore> store) {
  const runtime::Executor pool = quarn_io::io_pool().blocking();
  auto tokens = pool.spawn([store] { return load_stored_token_set(*store); });
  auto postings = pool.spawn([store] { return load_inverted_postings(*store); });
  auto docs = pool.spawn([store] { return load_stored_doc_set(*store); });
  // Awaited in this order; on a failure the later tasks run on and their results are
  // dropped with their futures.
  QUARN_ASSIGN_OR_RETURN(auto token_part, await_part(tokens));
  QUARN_ASSIGN_OR_RETURN(auto reader, await_part(postings));
  QUARN_ASSIGN_OR_RETURN(StoredDocSet doc_set, await_part(docs));
  auto& [config, token_set] = token_part;
  QUARN_ASSIGN_OR_RETURN(TokenAnalyzer analyzer, build_tokenizer(config));
  auto index = std::make_shared<InvertedIndex>();
  index->with_position = reader->has_position();
  index->tokenizer_config = std::move(config);
  index->tokenizer = std::make_unique<const TokenAnalyzer>(std::move(analyzer));
  index->tokens = std::move(token_set);
  index->inverted_list = std::move(reader);
  index->docs = std::move(doc_set);
  return InvertedIndexPtr(std::move(index));
}

InvertedIndexBuilder builder_from_existing_index(const InvertedIndex& index) {
  InvertedIndexBuilder builder;
  builder.params = InvertedIndexParams{index.tokenizer_config, index.with_position};
  builder.tokens = index.tokens.to_token_set();
  builder.docs = std::make_shared<DocSet>(index.docs.to_doc_set());
  builder.existing_reader = index.inverted_list;
  return builder;
}

bool query_is_phrase(std::string_view text) {
  return text.starts_with('"') && text.ends_with('"');
}

std::vector<uint32_t> query_token_ids(const InvertedIndex& index, std::span<const Token> tokens) {
  std::vector<uint32_t> ids;
  ids.reserve(tokens.size());
  for (const Token& token : tokens) {
    if (auto id = token_set_get(index.tokens, token.text)) ids.push_back(*id);
  }
  return ids;
}

std::vector<uint32_t> sorted_unique_token_ids(std::vector<uint32_t> ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

Result<std::vector<std::pair<uint64_t, float>>> inverted_search(const InvertedIndex& index,
                                                                const FullTextSearchQuery& query,
                                                                const Prefilter& prefilter) {
  QUARN_ASSIGN_OR_RETURN(TokenAnalyzer analyzer, index.tokenizer->clone());
  // The whole text, quotes included: a tokenizer that keeps punctuation in its tokens
  // looks the quoted words up with their quotes, as it stored them.
  const std::vector<Token> tokens = analyzer.tokenize(query.query);
  const std::vector<uint32_t> ids = query_token_ids(index, tokens);
  std::vector<QueryToken> query_tokens;
  if (query_is_phrase(query.query)) {
    if (!index.inverted_list->has_position()) {
      return std::unexpected(QuarnError::index(std::string(kPhraseNeedsPositions)));
    }
    if (ids.size() < tokens.size()) return std::vector<std::pair<uint64_t, float>>();
    // Every token is known, so ids[i] is tokens[i]. Its place in the phrase is the
    // analyzer's position less the first token's: a word the analyzer dropped (a stop
    // word, a token over the length limit) leaves the same gap here as in the stored
    // positions of the row.
    query_tokens.reserve(ids.size());
    for (size_t i = 0; i < ids.size(); ++i) {
      const auto place = static_cast<int64_t>(tokens[i].position) - tokens[0].position;
      query_tokens.push_back(QueryToken{ids[i], static_cast<int32_t>(place)});
    }
  } else {
    const std::vector<uint32_t> unique = sorted_unique_token_ids(ids);
    query_tokens.reserve(unique.size());
    for (size_t i = 0; i < unique.size(); ++i) {
      query_tokens.push_back(QueryToken{unique[i], static_cast<int32_t>(i)});
    }
  }
  return search_tokens(index, query, prefilter, std::move(query_tokens));
}

}  // namespace quarn_index
