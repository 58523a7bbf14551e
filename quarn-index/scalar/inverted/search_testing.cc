/*
 * Builds small full-text indices in memory and reads them back as plain values that tests can
 * compare. Documents go through the analyzer into token ids, posting lists and document lengths,
 * then into three files in one store. Reading runs the other way, through the index's own loaders,
 * and replaces token ids by token text. The position of a list in the postings vector is its token
 * id, and both the writer and the reader rely on that.
 */
#include "quarn-index/scalar/inverted/search_testing.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <unordered_map>

#include "platform/objstore/memory_store.h"
#include "quarn-index/scalar/inverted/posting_reader.h"

namespace quarn_index::testing {

using objstore::testing::Operation;

// The stores are nested: a call meets the counter first, then the fault injector, then the memory
// store. `counting` is built from `faults`, so `faults` must stay declared before it in the class.
TestStore::TestStore()
    : faults(
          std::make_shared<objstore::testing::FaultInjectingStore>(objstore::new_memory_store())),
      counting(std::make_shared<objstore::testing::CountingStore>(faults)) {
  auto store = std::make_shared<quarn_io::ObjectStore>();
  store->inner = counting;
  store->scheme = "memory";
  index = QuarnIndexStore::create(std::move(store), objstore::Path::from("idx")).value();
}

size_t TestStore::reads() const {
  return counting->count(Operation::GetRange) + counting->count(Operation::Get);
}

TestIndexParts analyse_documents(const std::vector<std::pair<uint64_t, std::string>>& documents,
                                 const TokenizerConfig& config, bool with_position) {
  TestIndexParts parts;
  parts.config = config;
  parts.with_position = with_position;
  TokenAnalyzer analyzer = build_tokenizer(config).value();
  for (const auto& [row_id, text] : documents) {
    const std::vector<Token> tokens = analyzer.tokenize(text);
    // Positions of each token id in this document, in order of first appearance.
    std::vector<std::pair<uint32_t, std::vector<int32_t>>> held;
    // Maps a token id to its index in `held`, so a repeated token finds its entry without a
    // search.
    std::unordered_map<uint32_t, size_t> slot;
    for (const Token& token : tokens) {
      const uint32_t id = token_set_add(parts.tokens, token.text);
      // `held.size()` is the index a new entry will get. For "a b a" at positions 0, 1, 2 with
      // fresh ids 0 and 1, `held` ends as 0: [0, 2] and 1: [1].
      auto [it, inserted] = slot.try_emplace(id, held.size());
      if (inserted) held.emplace_back(id, std::vector<int32_t>());
      held[it->second].second.push_back(static_cast<int32_t>(token.position));
    }
    for (const auto& [id, positions] : held) {
      // Grows the vector until index `id` exists: with one list held, id 2 adds two builders.
      // Lists already there are kept, since earlier documents filled them.
      while (parts.postings.size() <= id) {
        parts.postings.push_back(posting_list_builder_new(with_position));
      }
      // The frequency comes from the number of positions, so they are collected even when
      // `with_position` is false.
      posting_list_add(parts.postings[id], row_id, static_cast<float>(positions.size()), positions);
    }
    // A document without tokens adds no posting but is still recorded, with length 0.
    doc_set_add(parts.docs, row_id, static_cast<uint32_t>(tokens.size()));
  }
  return parts;
}

// Takes `parts` by value because the token set and each posting list are moved out while writing.
Result<void> write_test_index(const IndexFileStore& store, TestIndexParts parts) {
  std::map<std::string, std::string> token_metadata;
  if (parts.write_config) {
    if (parts.config_json) {
      token_metadata["tokenizer"] = *parts.config_json;
    } else {
      QUARN_ASSIGN_OR_RETURN(token_metadata["tokenizer"], tokenizer_config_to_json(parts.config));
    }
  }
  QUARN_ASSIGN_OR_RETURN(auto tokens_writer, store.create_file(kTokensFile, *token_set_schema()));
  QUARN_ASSIGN_OR_RETURN(auto token_batch, token_set_to_batch(std::move(parts.tokens)));
  QUARN_TRY(tokens_writer->write_batch(*token_batch));
  QUARN_TRY(tokens_writer->finish_with_metadata(token_metadata));

  QUARN_ASSIGN_OR_RETURN(auto docs_writer, store.create_file(kDocsFile, *doc_set_schema()));
  // The documents are passed without a move: the posting lists below still need them for their max
  // scores.
  QUARN_ASSIGN_OR_RETURN(auto doc_batch, doc_set_to_batch(parts.docs));
  QUARN_TRY(docs_writer->write_batch(*doc_batch));
  QUARN_TRY(docs_writer->finish());

  // The schema follows `parts.with_position`, which has to match the flag the builders were made
  // with. `analyse_documents` sets both from one argument.
  QUARN_ASSIGN_OR_RETURN(
      auto invert_writer,
      store.create_file(kInvertFile, *inverted_list_schema(parts.with_position)));
  nlohmann::json offsets = nlohmann::json::array();
  nlohmann::json max_scores = nlohmann::json::array();
  uint64_t rows = 0;
  for (PostingListBuilder& list : parts.postings) {
    // Taken before `rows` grows, so it is the list's first row: lists of 2, 3 and 1 rows give
    // offsets 0, 2, 5. Lists are written in id order, which makes the offset at index i belong to
    // token id i.
    offsets.push_back(rows);
    QUARN_ASSIGN_OR_RETURN(auto written, posting_list_to_batch(std::move(list), &parts.docs));
    auto& [batch, max_score] = written;
    rows += static_cast<uint64_t>(batch->num_rows());
    max_scores.push_back(static_cast<double>(max_score));
    QUARN_TRY(invert_writer->write_batch(*batch));
  }
  std::map<std::string, std::string> metadata{{std::string(kOffsetsKey), offsets.dump()}};
  if (parts.write_max_scores) metadata[std::string(kMaxScoresKey)] = max_scores.dump();
  QUARN_TRY(invert_writer->finish_with_metadata(metadata));
  return {};
}

columnar::RecordBatchRef text_batch(const Texts& texts, const std::vector<uint64_t>& row_ids,
                                    bool large) {
  // The views point into `texts` rather than copying it, and an empty optional stays empty.
  std::vector<std::optional<std::string_view>> views(texts.begin(), texts.end());
  const std::span<const std::optional<std::string_view>> values(views);
  columnar::ArrayRef column = large ? columnar::ArrayRef(columnar::LargeStringArray::from(values))
                                    : columnar::ArrayRef(columnar::StringArray::from(values));
  auto schema =
      columnar::Schema::make({columnar::Field::make("text", column->type()),
                              columnar::Field::make(std::string(quarn_core::kRowIdColumn),
                                                    columnar::DataType::uint64(), false)});
  return columnar::RecordBatch::make(schema, {column, columnar::UInt64Array::from(row_ids)})
      .value();
}

std::vector<Posting> postings_of(const columnar::RecordBatch& batch) {
  auto ids = columnar::downcast<columnar::UInt64Array>(batch.column_by_name("_rowid"));
  auto freqs = columnar::downcast<columnar::Float32Array>(batch.column_by_name("_frequency"));
  auto lists = columnar::downcast<columnar::ListArray>(batch.column_by_name("_position"));
  std::vector<Posting> out;
  for (int64_t i = 0; i < batch.num_rows(); ++i) {
    Posting p{ids->value(i), freqs->value(i), {}};
    // When `lists` is null, the postings keep empty positions.
    if (lists) {
      auto items = columnar::downcast<columnar::Int32Array>(lists->value(i));
      for (int64_t k = 0; k < items->length(); ++k) p.positions.push_back(items->value(k));
    }
    out.push_back(std::move(p));
  }
  return out;
}

IndexContent read_index(const IndexFileStore& store) {
  IndexContent content;
  auto [config, tokens] = load_token_set(store).value();
  content.config = config;
  auto reader = load_inverted_postings(store).value();
  content.with_position = reader->has_position();
  // Together the two checks tie ids to lists: there are as many offsets as tokens, and the next
  // free id equals the token count, so distinct ids below it leave no gap. A failed expectation is
  // recorded and reading goes on.
  EXPECT_EQ(reader->offsets().size(), tokens.tokens.size());
  EXPECT_EQ(tokens.next_id, tokens.tokens.size());
  for (const auto& [token, id] : tokens.tokens) {
    auto batch = reader->posting_batch(id, reader->has_position()).value();
    // Keyed by text, so two indices that numbered the same tokens differently still compare equal.
    content.lists[token] = postings_of(*batch);
    content.max_scores[token] = reader->max_score(id).value();
  }
  const DocSet docs = load_doc_set(store).value();
  for (auto [row, count] : docs.token_count) content.docs[row] = count;
  return content;
}

}  // namespace quarn_index::testing
