/*
 * Finds the rows a predicate matches, fragment by fragment, and turns the results into a single
 * transaction. `delete_in_fragment` joins the offsets found by a scan to the deletions the
 * fragment already has and stores the sum. Its result has three meanings on which
 * `delete_rows_by_predicate` relies: none means drop the fragment, metadata equal to the old means
 * leave it out, and different metadata means record it as updated.
 */
#include "quarn/dataset/delete.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "quarn-core/compute_pool.h"
#include "quarn-io/encodings/page_util.h"
#include "quarn-table/deletion.h"
#include "quarn-table/fragment_ops.h"
#include "quarn/commit.h"
#include "quarn/dataset/scanner.h"
#include "quarn/transaction.h"

namespace quarn {

using quarn_core::DeletionVector;
using quarn_table::Fragment;

namespace {

constexpr uint32_t kDeleteCommitRetries = 20;

// For comparison with "true" and "false" alone: " TRUE " gives "true" and a blank text gives "".
// The result must not be used as the filter, since lowering the case would turn `b = 'X'` into `b
// = 'x'`. The casts to unsigned char are needed because the character functions are undefined for
// negative values.
std::string normalized(std::string_view predicate) {
  size_t first = 0;
  size_t last = predicate.size();
  while (first < last && std::isspace(static_cast<unsigned char>(predicate[first]))) ++first;
  while (last > first && std::isspace(static_cast<unsigned char>(predicate[last - 1]))) --last;
  std::string text(predicate.substr(first, last - first));
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// The physical offsets of the live rows for which the filter is true, read through a
// scanner restricted to the fragment (only the filter's columns and the row columns are
// read), one batch at a time.
Result<void> add_matching_offsets(const DatasetFragment& fragment, std::string_view predicate,
                                  DeletionVector& vector) {
  QUARN_ASSIGN_OR_RETURN(Scanner scanner, new_dataset_scanner(fragment.dataset));
  // No data column is wanted in the output; the row address requested next is what the loop reads.
  QUARN_TRY(project_by_column_names(scanner, {}));
  scanner.set_with_row_address();
  scanner.set_fragments({fragment.metadata});
  scanner_set_filter_text(scanner, std::string(predicate));
  QUARN_ASSIGN_OR_RETURN(quarn_sql::SqlSchemaStream stream, scanner_stream(scanner));
  while (auto item = stream.batches.next()) {
    // Offsets of earlier batches are then already in `vector`; `delete_in_fragment` returns on the
    // error without storing it.
    if (!item->has_value())
      return std::unexpected(quarn_core::sql_error_to_quarn_error(item->error()));
    auto addrs = columnar::downcast<columnar::UInt64Array>(
        (**item)->column_by_name(quarn_core::kRowAddrColumn));
    if (!addrs)
      return std::unexpected(quarn_core::QuarnError::internal("_rowaddr column not found"));
    std::vector<uint32_t> offsets;
    offsets.reserve(size_t(addrs->length()));
    // The cast keeps the low 32 bits of the address, which are the row's offset in its fragment:
    // 4294967301 (2^32 + 5) becomes 5.
    for (int64_t i = 0; i < addrs->length(); ++i) offsets.push_back(uint32_t(addrs->value(i)));
    // One addition per batch: the growth rule sees the batch's size at once.
    vector.extend(offsets);
  }
  return {};
}

}  // namespace

Result<std::optional<Fragment>> store_deletion_vector(const DatasetFragment& fragment,
                                                      const DeletionVector& vector) {
  return quarn_table::store_deletion_vector(fragment.fragment_dataset(), fragment.metadata, vector);
}

Result<std::optional<Fragment>> delete_in_fragment(const DatasetFragment& fragment,
                                                   std::string_view predicate) {
  const std::string literal = normalized(predicate);
  if (literal == "true") return std::nullopt;
  if (literal == "false") return fragment.metadata;
  // The new file replaces the old one, so it must start from the existing deletions; without them,
  // rows deleted earlier would come back.
  QUARN_ASSIGN_OR_RETURN(std::optional<DeletionVector> current,
                         quarn_table::read_deletion_file(fragment.dataset->base, fragment.metadata,
                                                         *fragment.dataset->object_store));
  DeletionVector vector = current ? std::move(*current) : DeletionVector();
  const uint64_t before = vector.len();
  QUARN_TRY(add_matching_offsets(fragment, predicate, vector));
  // The vector only grows and counts an offset once, so an equal length means nothing new matched.
  if (vector.len() == before) return fragment.metadata;
  return store_deletion_vector(fragment, vector);
}

Result<void> delete_rows_by_predicate(Dataset& dataset, std::string_view predicate,
                                      const IndexFragmentsFn& index_fragments) {
  auto fragments = std::make_shared<const std::vector<DatasetFragment>>(dataset_fragments(dataset));
  QUARN_ASSIGN_OR_RETURN(size_t in_flight, quarn_core::compute_thread_count());
  // A predicate that does not plan fails before any fragment is read.
  const std::string literal = normalized(predicate);
  // Also catches a bad predicate on a table without fragments, where no scan would ever look at
  // it. The two literals are left out because `delete_in_fragment` answers them without planning.
  if (literal != "true" && literal != "false")
    QUARN_TRY(plan_row_filter(dataset.manifest->schema, predicate));
  // Like the fragment list, the text is shared so that the tasks own what they read instead of
  // pointing into the caller's `string_view`.
  auto text = std::make_shared<const std::string>(predicate);
  QUARN_ASSIGN_OR_RETURN(std::vector<std::optional<Fragment>> outcomes,
                         quarn_io::read_in_order<std::optional<Fragment>>(
                             fragments->size(), in_flight, [fragments, text](size_t i) {
                               return delete_in_fragment((*fragments)[i], *text);
                             }));
  Delete op;
  op.predicate = std::string(predicate);
  // Outcome i belongs to fragment i, as the results come back in order. If fragments 0, 1 and 2
  // give none, the same and changed metadata, the transaction deletes 0, updates 2 and does not
  // mention 1.
  for (size_t i = 0; i < outcomes.size(); ++i) {
    const Fragment& old = (*fragments)[i].metadata;
    if (!outcomes[i]) {
      op.deleted_fragment_ids.push_back(old.id);
    } else if (!(*outcomes[i] == old)) {
      op.updated_fragments.push_back(std::move(*outcomes[i]));
    }
  }
  // Commits even when both lists are empty, so a predicate that matches nothing still makes a new
  // version.
  Transaction transaction = new_transaction(dataset.version(), std::move(op));
  return commit_and_checkout(dataset, transaction, kDeleteCommitRetries, index_fragments);
}

}  // namespace quarn
