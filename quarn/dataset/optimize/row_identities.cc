#include "quarn/dataset/optimize/row_identities.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "quarn-table/deletion.h"
#include "quarn-table/rowids_edit.h"
#include "quarn/dataset/rowids.h"

namespace quarn {

using quarn_core::QuarnError;
using quarn_core::row_address;
using quarn_table::Fragment;
using quarn_table::RowIdSequence;

namespace {

// The addresses of a set of rows in ascending order, pulled one at a time. Refers to the
// set, which must outlive it and stay unchanged.
class AscendingAddresses {
 public:
  explicit AscendingAddresses(const quarn_core::RowIdTreeMap& rows)
      : next_(rows.fragments().begin()), end_(rows.fragments().end()) {
    enter_fragment();
  }
  std::optional<uint64_t> peek() const {
    if (!bits_.has_value) return std::nullopt;
    return row_address(fragment_, bits_.current_value);
  }
  void advance() {
    roaring_advance_uint32_iterator(&bits_);
    if (!bits_.has_value) enter_fragment();
  }

 private:
  // Moves to the first fragment with an offset left; `has_value` is false at the end.
  void enter_fragment() {
    bits_.has_value = false;
    while (!bits_.has_value && next_ != end_) {
      const quarn_core::Bitmap32* offsets = next_->second.offsets();
      if (offsets == nullptr) {
        // Only sets built from scanned rows reach here; none selects a fragment whole.
        std::fprintf(stderr, "row addresses of a compaction task select fragment %u whole\n",
                     next_->first);
        std::abort();
      }
      fragment_ = next_->first;
      roaring_init_iterator(offsets->raw(), &bits_);
      ++next_;
    }
  }

  std::map<uint32_t, quarn_core::RowIdSelection>::const_iterator next_;
  std::map<uint32_t, quarn_core::RowIdSelection>::const_iterator end_;
  uint32_t fragment_ = 0;
  roaring_uint32_iterator_t bits_{};
};

uint64_t recorded_deletions(const Fragment& fragment) {
  if (!fragment.deletion_file) return 0;
  return fragment.deletion_file->num_deleted_rows.value_or(0);
}

}  // namespace

RowAddressMap transpose_row_addresses(const quarn_core::RowIdTreeMap& captured,
                                      std::span<const Fragment> old_fragments,
                                      std::span<const Fragment> new_fragments) {
  uint64_t entries = captured.len().value_or(0);
  for (const Fragment& fragment : old_fragments) entries += recorded_deletions(fragment);
  RowAddressMap map;
  map.reserve(entries);

  // Kept rows: the captured ids in ascending order take the new addresses in write order.
  AscendingAddresses kept(captured);
  for (const Fragment& fragment : new_fragments) {
    const uint64_t rows = fragment.physical_rows.value_or(0);
    for (uint64_t offset = 0; offset < rows; ++offset) {
      const std::optional<uint64_t> old = kept.peek();
      if (!old) break;
      map.emplace(*old, row_address(uint32_t(fragment.id), uint32_t(offset)));
      kept.advance();
    }
  }

  // Deleted rows: every expected address that is not the next captured id. An entry made
  // above is never replaced, so a kept row cannot turn into a deleted one.
  AscendingAddresses next(captured);
  for (const Fragment& fragment : old_fragments) {
    const uint64_t rows = fragment.physical_rows.value_or(0);
    for (uint64_t offset = 0; offset < rows; ++offset) {
      const uint64_t expected = row_address(uint32_t(fragment.id), uint32_t(offset));
      if (next.peek() == expected) {
        next.advance();
      } else {
        map.try_emplace(expected, std::nullopt);
      }
    }
  }
  return map;
}

Result<void> rechunk_stable_row_ids(const Dataset& dataset, std::vector<Fragment>& new_fragments,
                                    std::span<const Fragment> old_fragments) {
  std::vector<uint64_t> lengths;
  lengths.reserve(new_fragments.size());
  for (const Fragment& fragment : new_fragments) {
    if (!fragment.physical_rows) {
      return std::unexpected(QuarnError::internal(
          fmt::format("New fragment {} has no physical row count", fragment.id)));
    }
    lengths.push_back(*fragment.physical_rows);
  }

  QUARN_ASSIGN_OR_RETURN(auto loaded, load_row_id_sequences(dataset, old_fragments));
  std::unordered_map<uint64_t, size_t> position;
  for (size_t i = 0; i < old_fragments.size(); ++i) position.emplace(old_fragments[i].id, i);
  std::vector<std::pair<size_t, RowIdSequencePtr>> ordered;
  ordered.reserve(loaded.size());
  for (auto& [id, sequence] : loaded) {
    auto found = position.find(id);
    if (found == position.end()) return std::unexpected(QuarnError::internal("Fragment not found"));
    ordered.emplace_back(found->second, std::move(sequence));
  }
  std::sort(ordered.begin(), ordered.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });

  std::vector<RowIdSequence> sequences;
  sequences.reserve(ordered.size());
  for (const auto& [index, sequence] : ordered) {
    const Fragment& fragment = old_fragments[index];
    QUARN_ASSIGN_OR_RETURN(
        std::optional<quarn_core::DeletionVector> deleted,
        quarn_table::read_deletion_file(dataset.base, fragment, *dataset.object_store));
    // The loaded sequence may be shared through the session's cache: change a copy.
    RowIdSequence copy = *sequence;
    if (deleted) {
      const std::vector<uint32_t> offsets = deleted->sorted_offsets();
      quarn_table::mask_row_id_sequence(copy, offsets);
    }
    sequences.push_back(std::move(copy));
  }

  QUARN_ASSIGN_OR_RETURN(std::vector<RowIdSequence> pieces,
                         quarn_table::rechunk_row_id_sequences(std::move(sequences), lengths));
  for (size_t i = 0; i < new_fragments.size(); ++i) {
    new_fragments[i].row_id_meta = quarn_table::row_id_sequence_to_pb(pieces[i]);
  }
  return {};
}

}  // namespace quarn
