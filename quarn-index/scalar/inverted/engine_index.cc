// The inverted index's operations as an engine index: memory accounting, statistics, the
// scalar-index query, update with new rows and remap.

#include <fmt/format.h>

#include "quarn-index/scalar/inverted/fts_remap.h"
#include "quarn-index/scalar/inverted/search.h"

namespace quarn_index {
namespace {

// The charge for one entry of the reader's offsets; the accounting test repeats the figure as a
// literal 8, so the two change together.
constexpr uint64_t kOffsetBytes = 8;

}  // namespace

uint64_t InvertedIndex::deep_size_of_children(DeepSizeContext& context) const {
  uint64_t size = tokens.memory_size();
  // The reader is held by shared pointer, so the context remembers its address and only the first
  // visit of a pass adds its size. An index without a reader adds nothing here.
  if (inverted_list && context.first_visit(inverted_list.get())) {
    size += sizeof(InvertedListReader) + kOffsetBytes * inverted_list->offsets().size();
  }
  size += docs.memory_size();
  return size;
}

Result<std::shared_ptr<const VectorIndexOps>> InvertedIndex::as_vector_index() const {
  return std::unexpected(not_a_vector_index(EngineIndexType::Inverted));
}

Result<nlohmann::json> InvertedIndex::statistics() const {
  return nlohmann::json{{"num_tokens", uint64_t(tokens.size())}, {"num_docs", doc_set_len(docs)}};
}

Result<quarn_core::Bitmap32> InvertedIndex::calculate_included_frags() const {
  quarn_core::Bitmap32 fragments;
  // The upper 32 bits of a row id are the fragment: (3 << 32) | 7 gives 3. Documents of one
  // fragment collapse into one bitmap entry, and an index without documents gives an empty bitmap.
  docs.for_each(
      [&](uint64_t row_id, uint32_t) { fragments.add(static_cast<uint32_t>(row_id >> 32)); });
  return fragments;
}

Result<SearchOutcome> InvertedIndex::search(const IndexQuery& query) const {
  return inverted_index_scalar_search(*this, query);
}

Result<void> InvertedIndex::remap(const RowIdMapping& mapping, const IndexFileStore& dest) const {
  return inverted_index_remap(*this, mapping, dest);
}

Result<void> InvertedIndex::update(BatchStream new_data, const IndexFileStore& dest) const {
  return inverted_index_update(*this, std::move(new_data), dest);
}

Result<SearchOutcome> inverted_index_scalar_search(const InvertedIndex& index,
                                                   const IndexQuery& query) {
  // A query of another type fails this cast, and a sargable query of another kind fails the get_if
  // below. Both leave full_text null and share one refusal, made before the index is searched.
  const auto* sargable = query.as_any().as<SargableQuery>();
  const auto* full_text =
      sargable ? std::get_if<SargableQuery::FullTextSearch>(&sargable->kind()) : nullptr;
  if (!full_text) {
    return std::unexpected(quarn_core::invalid_input_error_owned(
        fmt::format("unsupported query {} for inverted index", query.debug())));
  }
  QUARN_ASSIGN_OR_RETURN(auto hits, inverted_search(index, full_text->query, *no_prefilter()));
  quarn_core::RowIdTreeMap rows;
  // The scores are dropped here: the outcome is a set of row ids and carries no ranking.
  for (const auto& [row_id, score] : hits) rows.insert(row_id);
  return SearchOutcome::exact(std::move(rows));
}

Result<void> inverted_index_update(const InvertedIndex& index, BatchStream new_rows,
                                   const IndexFileStore& dest, const FullTextBuildEnv& env) {
  // The builder starts with what the index holds, so dest receives old and new rows together while
  // the const index stays as it is.
  InvertedIndexBuilder builder = builder_from_existing_index(index);
  return build_inverted_index(builder, std::move(new_rows), dest, env);
}

}  // namespace quarn_index
