/*
 * Reads the pages of a leaf column in the structural layout and turns them into arrays with their
 * repetition and definition levels. Each page gets a scheduler for its layout, which must be given
 * its state by `initialize` or from the metadata cache before rows are scheduled. A scheduling job
 * then walks requested rows and pages together and emits one scan line per page, whose wait yields
 * a page decoder. The field decoder queues those decoders, drains rows from the front as page
 * tasks, and a composite task decodes and joins them. Validity and fixed-size lists are rebuilt
 * there from the levels, and the outer layers are left for the caller.
 */
#include "quarn-encoding/encodings/logical/structural_primitive.h"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/log.h"
#include "platform/columnar/array.h"
#include "platform/columnar/compute/selection.h"
#include "quarn-encoding/internal/structural_common.h"
#include "quarn-encoding/primitive_fullzip_decoder.h"
#include "quarn-encoding/primitive_miniblock_decoder.h"

namespace quarn_encoding {
namespace {

using columnar::TypeId;
using internal::damaged;
using quarn_core::QuarnError;

constexpr std::string_view kTarget = "quarn_encoding::encodings::logical::primitive";

// A view without ownership: the `Bytes` must stay alive while the span is in use.
std::span<const uint8_t> byte_span(const objstore::Bytes& bytes) {
  return {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()};
}

// Converts the stored layer numbers in their stored order, which runs from the leaf outwards. One
// number that cannot be converted fails the page.
Result<std::vector<LayerKind>> def_meaning_of(const auto& layers) {
  std::vector<LayerKind> out;
  for (int layer : layers) {
    QUARN_ASSIGN_OR_RETURN(LayerKind kind, layer_kind_from_stored(uint32_t(layer)));
    out.push_back(kind);
  }
  return out;
}

// The number of list layers is also the repetition level that starts a new row, as `load_levels`
// uses it: an item under two nested lists gives 2.
uint16_t list_layers(std::span<const LayerKind> def_meaning) {
  uint16_t out = 0;
  for (LayerKind kind : def_meaning) out += layer_is_list(kind) ? 1 : 0;
  return out;
}

// ---- cached page state ----

class PageCacheState {
 public:
  virtual ~PageCacheState() = default;
  // Bytes the state accounts for; `FieldCacheEntry` adds these up over its pages.
  virtual uint64_t deep_size() const = 0;
};

// Stands in for pages that have nothing to load, so that a cache entry still holds one state per
// page and positions keep matching.
class EmptyPageState final : public PageCacheState {
 public:
  uint64_t deep_size() const override { return 0; }
};

class MiniBlockPageState final : public PageCacheState {
 public:
  explicit MiniBlockPageState(std::shared_ptr<const MiniBlockCacheableState> state)
      : state(std::move(state)) {}
  uint64_t deep_size() const override {
    // Counts the object and the elements of its chunk and repetition index tables; the
    // dictionary's data is added when the page has one.
    uint64_t out = sizeof(*this) + state->chunk_meta.size() * sizeof(ChunkMeta) +
                   state->rep_index.size() * sizeof(RepIndexBlock);
    if (state->dictionary) out += state->dictionary->data_size();
    return out;
  }
  std::shared_ptr<const MiniBlockCacheableState> state;
};

// The levels of an all-null page that needs them. An absent vector means that the page stored no
// bytes for that kind of level.
struct AllNullLevels {
  std::optional<std::vector<uint16_t>> rep;
  std::optional<std::vector<uint16_t>> def;
};

class ComplexAllNullState final : public PageCacheState {
 public:
  explicit ComplexAllNullState(std::shared_ptr<const AllNullLevels> levels)
      : levels(std::move(levels)) {}
  uint64_t deep_size() const override {
    // Each level is a `uint16_t`, hence two bytes per entry; absent levels count as nothing.
    return sizeof(*this) +
           2 * ((levels->rep ? levels->rep->size() : 0) + (levels->def ? levels->def->size() : 0));
  }
  std::shared_ptr<const AllNullLevels> levels;
};

// The column's entry in the file's metadata cache: every page's state, in page order.
struct FieldCacheEntry {
  // Position i belongs to page i of the column; `initialize` checks the length before it relies on
  // this.
  std::vector<std::shared_ptr<const PageCacheState>> pages;
  uint64_t deep_size() const {
    // `sizeof` does not evaluate its operand, so naming `pages[0]` is valid for a column without
    // pages.
    uint64_t out = sizeof(*this) + pages.size() * sizeof(pages[0]);
    for (const auto& page : pages) out += page->deep_size();
    return out;
  }
};

using PageDecoderWait = Deferred<std::unique_ptr<StructuralPageDecoder>>;
using StateWait = Deferred<std::shared_ptr<const PageCacheState>>;

// Plans the reads of one page. Either the wait from `initialize` has run or `load` has been given
// a cached state before `schedule_ranges` is called; which of the two makes no difference
// afterwards. The wait may refer to the scheduler, so the scheduler must outlive it.
class StructuralPageScheduler {
 public:
  virtual ~StructuralPageScheduler() = default;
  virtual std::string debug() const = 0;
  // Submits the page's initialisation reads; the wait parses them.
  virtual StateWait initialize(EncodingsIo& io) = 0;
  // Adopts a state that a scheduler of the same page kind produced earlier, without any reads.
  virtual Result<void> load(const std::shared_ptr<const PageCacheState>& state) = 0;
  // `ranges`: rows of the page, ascending.
  virtual Result<PageDecoderWait> schedule_ranges(const std::vector<U64Range>& ranges,
                                                  EncodingsIo& io) const = 0;
};

// Wraps a state that is known at once as a wait, for pages whose initialisation needs no reads.
StateWait ready_state(std::shared_ptr<const PageCacheState> state) {
  return [state = std::move(state)]() -> Result<std::shared_ptr<const PageCacheState>> {
    return state;
  };
}

// ---- mini-block ----

class MiniBlockScheduler final : public StructuralPageScheduler {
 public:
  MiniBlockScheduler(std::shared_ptr<const MiniBlockPageDecoding> page,
                     MiniBlockPageBuffers buffers, uint64_t priority,
                     std::shared_ptr<const DecompressorStrategy> strategy)
      : page_(std::move(page)),
        buffers_(std::move(buffers)),
        priority_(priority),
        strategy_(std::move(strategy)) {}

  std::string debug() const override {
    return fmt::format("MiniBlockScheduler {{ items_in_page: {}, items_per_row: {} }}",
                       page_->num_items, page_->items_per_row);
  }

  StateWait initialize(EncodingsIo& io) override {
    std::vector<U64Range> ranges;
    auto range = [](BufferSpan span) { return U64Range{span.first, span.first + span.second}; };
    // The order of these ranges is the order in which the buffers are taken out of the result
    // below: metadata, then the dictionary, then the repetition index, the last two only when
    // present.
    ranges.push_back(range(buffers_.metadata));
    if (buffers_.dictionary) ranges.push_back(range(*buffers_.dictionary));
    if (buffers_.repetition_index) ranges.push_back(range(*buffers_.repetition_index));
    auto wait = io.request_ranges(std::move(ranges), 0);
    // The wait captures `this` and writes `state_`, so the page counts as loaded only after the
    // wait has run. The scheduler sits behind a `unique_ptr`, which keeps its address when the
    // vector of pages is moved.
    return [this,
            wait = std::move(wait)]() mutable -> Result<std::shared_ptr<const PageCacheState>> {
      QUARN_ASSIGN_OR_RETURN(auto loaded, wait());
      // Slot 0 is the metadata. The repetition index is in slot 2 when there is a dictionary and
      // in slot 1 when there is none.
      size_t next = 1;
      std::optional<objstore::Bytes> dictionary;
      std::optional<std::span<const uint8_t>> index;
      if (buffers_.dictionary) dictionary = loaded.at(next++);
      if (buffers_.repetition_index) index = byte_span(loaded.at(next++));
      QUARN_ASSIGN_OR_RETURN(auto state,
                             parse_mini_block_state(*page_, buffers_, byte_span(loaded[0]), index,
                                                    std::move(dictionary), *strategy_));
      // One parsed state is shared by this scheduler and the cache entry, so neither holds a copy.
      state_ = std::make_shared<const MiniBlockCacheableState>(std::move(state));
      return std::shared_ptr<const PageCacheState>(std::make_shared<MiniBlockPageState>(state_));
    };
  }

  Result<void> load(const std::shared_ptr<const PageCacheState>& state) override {
    // The cache hands back the base type; the cast rejects a state that belongs to another page
    // kind.
    const auto* cached = dynamic_cast<const MiniBlockPageState*>(state.get());
    if (cached == nullptr)
      return std::unexpected(QuarnError::internal("a cached page state of another page kind"));
    state_ = cached->state;
    return {};
  }

  Result<PageDecoderWait> schedule_ranges(const std::vector<U64Range>& ranges,
                                          EncodingsIo& io) const override {
    if (!state_)
      return std::unexpected(
          QuarnError::internal("a mini-block page scheduled before it was loaded"));
    QUARN_ASSIGN_OR_RETURN(auto wait,
                           schedule_mini_block_ranges(page_, state_, ranges, io, priority_));
    // The inner wait gives a mini-block decoder; this wrapper only converts it to the base type
    // that the field decoder queues.
    return PageDecoderWait(
        [wait = std::move(wait)]() mutable -> Result<std::unique_ptr<StructuralPageDecoder>> {
          QUARN_ASSIGN_OR_RETURN(auto decoder, wait());
          return std::unique_ptr<StructuralPageDecoder>(std::move(decoder));
        });
  }

 private:
  std::shared_ptr<const MiniBlockPageDecoding> page_;
  MiniBlockPageBuffers buffers_;
  // Used for the reads of row data; the initialisation reads above are requested with priority 0
  // instead.
  uint64_t priority_;
  std::shared_ptr<const DecompressorStrategy> strategy_;
  std::shared_ptr<const MiniBlockCacheableState> state_;
};

// ---- full-zip ----

class FullZipPageScheduler final : public StructuralPageScheduler {
 public:
  // Adapts a full-zip scheduler to the common page interface. The inner scheduler is complete once
  // created, so `initialize` returns an empty state and `load` has nothing to adopt.
  explicit FullZipPageScheduler(std::shared_ptr<const FullZipScheduler> inner)
      : inner_(std::move(inner)) {}
  std::string debug() const override { return inner_->debug(); }
  StateWait initialize(EncodingsIo&) override {
    return ready_state(std::make_shared<EmptyPageState>());
  }
  Result<void> load(const std::shared_ptr<const PageCacheState>&) override { return {}; }
  Result<PageDecoderWait> schedule_ranges(const std::vector<U64Range>& ranges,
                                          EncodingsIo& io) const override {
    return inner_->schedule_ranges(ranges, io);
  }

 private:
  std::shared_ptr<const FullZipScheduler> inner_;
};

// ---- all-null ----

class SimpleAllNullTask final : public DecodePageTask {
 public:
  explicit SimpleAllNullTask(uint64_t num_values) : num_values_(num_values) {}
  Result<DecodedPage> decode() && override {
    // The only layer is a nullable item, for which definition level 1 means null. Three values
    // give an all-null block of 3 with levels {1, 1, 1} and no repetition levels.
    return decoded_page(DataBlock(AllNullDataBlock{num_values_}), std::nullopt,
                        std::vector<uint16_t>(num_values_, 1), {LayerKind::NullableItem},
                        num_values_);
  }

 private:
  uint64_t num_values_;
};

// Hands out rows of a page in which each value is null; a count is all it needs, since the rows
// cannot be told apart.
class SimpleAllNullDecoder final : public StructuralPageDecoder {
 public:
  explicit SimpleAllNullDecoder(uint64_t num_rows) : num_rows_(num_rows) {}
  std::string debug() const override {
    return fmt::format("SimpleAllNullPageDecoder {{ num_rows: {} }}", num_rows_);
  }
  Result<std::unique_ptr<DecodePageTask>> drain(uint64_t num_rows) override {
    // `drained_` never exceeds `num_rows_`, so the subtraction cannot wrap, whereas adding
    // `num_rows` to `drained_` first could.
    if (num_rows > num_rows_ - drained_)
      return std::unexpected(QuarnError::internal("drained past the scheduled rows of a page"));
    drained_ += num_rows;
    return std::make_unique<SimpleAllNullTask>(num_rows);
  }
  uint64_t num_rows() const override { return num_rows_; }

 private:
  uint64_t num_rows_;
  uint64_t drained_ = 0;
};

class SimpleAllNullScheduler final : public StructuralPageScheduler {
 public:
  std::string debug() const override { return "SimpleAllNullScheduler"; }
  StateWait initialize(EncodingsIo&) override {
    return ready_state(std::make_shared<EmptyPageState>());
  }
  Result<void> load(const std::shared_ptr<const PageCacheState>&) override { return {}; }
  Result<PageDecoderWait> schedule_ranges(const std::vector<U64Range>& ranges,
                                          EncodingsIo&) const override {
    // Which rows were asked for does not matter here, only how many, so no position reaches the
    // decoder.
    uint64_t rows = 0;
    for (const auto& r : ranges) rows += r.size();
    return PageDecoderWait([rows]() -> Result<std::unique_ptr<StructuralPageDecoder>> {
      return std::make_unique<SimpleAllNullDecoder>(rows);
    });
  }
};

class ComplexAllNullTask final : public DecodePageTask {
 public:
  // The ranges are positions in the level vectors, already mapped from rows by the decoder.
  ComplexAllNullTask(std::vector<U64Range> ranges, std::shared_ptr<const AllNullLevels> levels,
                     std::shared_ptr<const std::vector<LayerKind>> def_meaning)
      : ranges_(std::move(ranges)),
        levels_(std::move(levels)),
        def_meaning_(std::move(def_meaning)) {}
  Result<DecodedPage> decode() && override {
    uint64_t n = 0;
    for (const auto& r : ranges_) n += r.size();
    // Copies the levels at the wanted positions, range after range. Absent levels stay absent, and
    // a range that ends past the stored levels is reported as damage before anything is read from
    // it.
    auto gather = [&](const std::optional<std::vector<uint16_t>>& stored)
        -> Result<std::optional<std::vector<uint16_t>>> {
      if (!stored) return std::optional<std::vector<uint16_t>>();
      std::vector<uint16_t> out;
      out.reserve(n);
      for (const auto& r : ranges_) {
        if (r.end > stored->size())
          return std::unexpected(damaged("an all-null page has fewer levels than its rows"));
        out.insert(out.end(), stored->begin() + r.start, stored->begin() + r.end);
      }
      return std::optional<std::vector<uint16_t>>(std::move(out));
    };
    QUARN_ASSIGN_OR_RETURN(auto rep, gather(levels_->rep));
    QUARN_ASSIGN_OR_RETURN(auto def, gather(levels_->def));
    // The block counts leaf items while `n` counts level slots. They differ when lists are empty
    // or null, because such a list takes a slot without having an item.
    const uint64_t items = def ? visible_items(*def) : n;
    return decoded_page(DataBlock(AllNullDataBlock{items}), std::move(rep), std::move(def),
                        *def_meaning_, n);
  }

 private:
  // The slots that hold an item of the leaf: the special slots of empty and null lists
  // (levels above those of the layers below the innermost list) hold none.
  uint64_t visible_items(const std::vector<uint16_t>& def) const {
    // Adds up the levels owned by the layers inside the innermost list. If the item layer owns one
    // level and a list comes next, the limit is 1, and levels {0, 1, 2, 3} contain two visible
    // items.
    uint32_t max_visible = 0;
    for (LayerKind kind : *def_meaning_) {
      if (layer_is_list(kind)) {
        return uint64_t(
            std::count_if(def.begin(), def.end(), [&](uint16_t d) { return d <= max_visible; }));
      }
      max_visible += layer_owned_levels(kind);
    }
    // Without a list layer each slot belongs to an item.
    return def.size();
  }

  std::vector<U64Range> ranges_;
  std::shared_ptr<const AllNullLevels> levels_;
  std::shared_ptr<const std::vector<LayerKind>> def_meaning_;
};

// Ranges here are of level positions: rows of the page mapped through the repetition levels.
class ComplexAllNullDecoder final : public StructuralPageDecoder {
 public:
  ComplexAllNullDecoder(std::deque<U64Range> positions, std::vector<uint64_t> row_starts,
                        std::shared_ptr<const AllNullLevels> levels,
                        std::shared_ptr<const std::vector<LayerKind>> def_meaning,
                        uint64_t num_rows, uint64_t items_per_row)
      : positions_(std::move(positions)),
        row_starts_(std::move(row_starts)),
        levels_(std::move(levels)),
        def_meaning_(std::move(def_meaning)),
        num_rows_(num_rows),
        items_per_row_(items_per_row) {}
  std::string debug() const override {
    return fmt::format("ComplexAllNullPageDecoder {{ num_rows: {}, items_per_row: {} }}", num_rows_,
                       items_per_row_);
  }
  Result<std::unique_ptr<DecodePageTask>> drain(uint64_t num_rows) override {
    // Rows are taken from the front of the row ranges, then mapped to level positions.
    uint64_t wanted = num_rows * items_per_row_;
    // With one position per row and scheduled ranges 2..5 and 8..10, draining 4 rows takes 2..5
    // and 8..9, and 9..10 stays at the front for the next call.
    std::vector<U64Range> taken;
    while (wanted > 0) {
      if (positions_.empty())
        return std::unexpected(QuarnError::internal("drained past the scheduled rows of a page"));
      U64Range& front = positions_.front();
      const uint64_t take = std::min(wanted, front.size());
      // Mapped piece by piece, because neighbouring ranges of rows need not be neighbours in the
      // levels.
      taken.push_back(to_levels({front.start, front.start + take}));
      front.start += take;
      wanted -= take;
      if (front.size() == 0) positions_.pop_front();
    }
    return std::make_unique<ComplexAllNullTask>(std::move(taken), levels_, def_meaning_);
  }
  uint64_t num_rows() const override { return num_rows_; }

 private:
  U64Range to_levels(U64Range rows) const {
    // Without lists `schedule_ranges` has already turned rows into level positions.
    if (row_starts_.empty()) return rows;
    auto at = [&](uint64_t row) {
      return row < row_starts_.size() ? row_starts_[row] : row_starts_.back();
    };
    // With row starts {0, 3, 4, 6}, rows 1..3 become levels 3..6. The closing entry lets the end
    // of the last row be looked up like any other.
    return {at(rows.start), at(rows.end)};
  }

  std::deque<U64Range> positions_;
  std::vector<uint64_t> row_starts_;  // with the level count at the end; empty without lists
  std::shared_ptr<const AllNullLevels> levels_;
  std::shared_ptr<const std::vector<LayerKind>> def_meaning_;
  uint64_t num_rows_;
  // Positions per row in `positions_`: 1 with lists, where positions are rows until they are
  // mapped, otherwise the items of a row.
  uint64_t items_per_row_;
};

class ComplexAllNullScheduler final : public StructuralPageScheduler {
 public:
  // `def_meaning` becomes a shared constant so that decoders and tasks can keep it without holding
  // on to the scheduler.
  ComplexAllNullScheduler(std::vector<BufferSpan> buffers, std::vector<LayerKind> def_meaning,
                          uint64_t items_per_row)
      : buffers_(std::move(buffers)),
        def_meaning_(std::make_shared<const std::vector<LayerKind>>(std::move(def_meaning))),
        items_per_row_(items_per_row) {}

  std::string debug() const override {
    return fmt::format("ComplexAllNullScheduler {{ items_per_row: {} }}", items_per_row_);
  }

  StateWait initialize(EncodingsIo& io) override {
    // Both buffers must be listed even if one is empty: the first holds the repetition levels and
    // the second the definition levels.
    if (buffers_.size() < 2)
      return deferred_error<std::shared_ptr<const PageCacheState>>(
          damaged("an all-null page with levels needs two buffers"));
    std::vector<U64Range> ranges;
    // An empty buffer is not requested, so the loaded results can be fewer than two.
    for (int i = 0; i < 2; ++i)
      if (buffers_[i].second > 0)
        ranges.push_back({buffers_[i].first, buffers_[i].first + buffers_[i].second});
    auto wait = io.request_ranges(ranges, 0);
    return [this,
            wait = std::move(wait)]() mutable -> Result<std::shared_ptr<const PageCacheState>> {
      QUARN_ASSIGN_OR_RETURN(auto loaded, wait());
      auto levels = std::make_shared<AllNullLevels>();
      size_t next = 0;
      for (int i = 0; i < 2; ++i) {
        // Must skip the same buffers as the request loop; `next` advances only for requested ones.
        // With an empty first buffer, loaded slot 0 holds the definition levels.
        if (buffers_[i].second == 0) continue;
        QUARN_ASSIGN_OR_RETURN(auto parsed, read_levels(byte_span(loaded.at(next++))));
        (i == 0 ? levels->rep : levels->def) = std::move(parsed);
      }
      // Checks the levels and sets `levels_`, so the state returned next is made only from levels
      // that passed.
      QUARN_TRY(load_levels(levels));
      return std::shared_ptr<const PageCacheState>(std::make_shared<ComplexAllNullState>(levels_));
    };
  }

  Result<void> load(const std::shared_ptr<const PageCacheState>& state) override {
    const auto* cached = dynamic_cast<const ComplexAllNullState*>(state.get());
    if (cached == nullptr)
      return std::unexpected(QuarnError::internal("a cached page state of another page kind"));
    // The cache keeps the levels alone, so the row starts are worked out again from them.
    return load_levels(cached->levels);
  }

  Result<PageDecoderWait> schedule_ranges(const std::vector<U64Range>& ranges,
                                          EncodingsIo&) const override {
    if (!levels_)
      return std::unexpected(
          QuarnError::internal("an all-null page scheduled before it was loaded"));
    uint64_t rows = 0;
    std::deque<U64Range> positions;
    for (const auto& r : ranges) {
      rows += r.size();
      // Without lists a row has a fixed number of items: rows 2..4 with 3 items each are positions
      // 6..12. With lists the ranges stay in rows and the decoder maps them.
      if (row_starts_.empty()) {
        positions.push_back({r.start * items_per_row_, r.end * items_per_row_});
      } else {
        positions.push_back(r);
      }
    }
    // `row_starts_` has one entry more than the page has rows, so an end equal to its size is
    // already too far. The ranges ascend, which makes the last end the largest. Without lists the
    // task's own check against the level count applies.
    if (!row_starts_.empty() && !ranges.empty() && ranges.back().end >= row_starts_.size())
      return std::unexpected(damaged("rows past the end of an all-null page"));
    // The wait owns copies or shared handles of what the decoder needs, so it does not refer back
    // to this scheduler.
    return PageDecoderWait([positions = std::move(positions), row_starts = row_starts_,
                            levels = levels_, def_meaning = def_meaning_, rows,
                            per_row = row_starts_.empty() ? items_per_row_ : 1]() mutable
                           -> Result<std::unique_ptr<StructuralPageDecoder>> {
      return std::make_unique<ComplexAllNullDecoder>(std::move(positions), std::move(row_starts),
                                                     std::move(levels), std::move(def_meaning),
                                                     rows, per_row);
    });
  }

 private:
  // With lists, a row starts at every level whose repetition is the outermost list's.
  Result<void> load_levels(std::shared_ptr<const AllNullLevels> levels) {
    // For one list layer, repetition levels {1, 0, 0, 1, 1, 0} give the starts 0, 3 and 4, and the
    // closing entry makes {0, 3, 4, 6}. Cleared first because loading again would otherwise append
    // to the old starts.
    row_starts_.clear();
    if (levels->rep) {
      const uint16_t max_rep = list_layers(*def_meaning_);
      for (size_t i = 0; i < levels->rep->size(); ++i)
        if ((*levels->rep)[i] == max_rep) row_starts_.push_back(i);
      // Levels ahead of the first row start would belong to no row.
      if (!levels->rep->empty() && (row_starts_.empty() || row_starts_.front() != 0))
        return std::unexpected(damaged("an all-null page's levels do not start a row"));
      row_starts_.push_back(levels->rep->size());
    }
    // Set last: when a first load fails, `levels_` stays null and `schedule_ranges` refuses the
    // page.
    levels_ = std::move(levels);
    return {};
  }

  std::vector<BufferSpan> buffers_;
  std::shared_ptr<const std::vector<LayerKind>> def_meaning_;
  uint64_t items_per_row_;
  std::shared_ptr<const AllNullLevels> levels_;
  std::vector<uint64_t> row_starts_;
};

// ---- scheduler creation ----

Result<std::unique_ptr<StructuralPageScheduler>> page_scheduler(
    const PageInfo& page, uint64_t items_per_row,
    const std::shared_ptr<const DecompressorStrategy>& strategy) {
  // Picks the scheduler that matches the page's layout. A page whose encoding is not structural
  // fails here, before its buffers are looked at.
  QUARN_ASSIGN_OR_RETURN(const pb::PageLayout* layout, page.encoding.as_structural());
  const auto& buffers = *page.buffer_offsets_and_sizes;
  switch (layout->layout_case()) {
    case pb::PageLayout::kMiniBlockLayout: {
      QUARN_ASSIGN_OR_RETURN(auto decoding, mini_block_page_decoding(layout->mini_block_layout(),
                                                                     *strategy, items_per_row));
      // Locating the buffers needs the decoding, so this comes before the decoding is moved into
      // the scheduler.
      QUARN_ASSIGN_OR_RETURN(auto located, mini_block_page_buffers(*decoding, buffers));
      return std::make_unique<MiniBlockScheduler>(std::move(decoding), std::move(located),
                                                  page.priority, strategy);
    }
    case pb::PageLayout::kFullZipLayout: {
      QUARN_ASSIGN_OR_RETURN(
          auto inner, FullZipScheduler::create(layout->full_zip_layout(), buffers, page.num_rows,
                                               page.priority, items_per_row, *strategy));
      return std::make_unique<FullZipPageScheduler>(std::move(inner));
    }
    case pb::PageLayout::kAllNullLayout: {
      QUARN_ASSIGN_OR_RETURN(auto def_meaning, def_meaning_of(layout->all_null_layout().layers()));
      // A single nullable-item layer says everything about such a page, so it needs no buffers.
      // Any other combination of layers needs stored levels to tell what is null and where.
      if (def_meaning.size() == 1 && def_meaning[0] == LayerKind::NullableItem)
        return std::make_unique<SimpleAllNullScheduler>();
      return std::make_unique<ComplexAllNullScheduler>(buffers, std::move(def_meaning),
                                                       items_per_row);
    }
    case pb::PageLayout::LAYOUT_NOT_SET:
      break;
  }
  // Reached when the layout was never set or is a case the switch does not list.
  return std::unexpected(internal::not_supported("not yet implemented"));
}

struct PageInfoAndScheduler {
  // Position of the page within its column, passed along with the loaded page.
  uint64_t page_index = 0;
  uint64_t num_rows = 0;
  std::unique_ptr<StructuralPageScheduler> scheduler;
};

class StructuralPrimitiveFieldScheduler;

class StructuralPrimitiveFieldSchedulingJob final : public StructuralSchedulingJob {
 public:
  // Walks ascending row ranges and the column's pages side by side, moving forward only. The pages
  // are held by reference, so the field scheduler must outlive the job.
  StructuralPrimitiveFieldSchedulingJob(const std::vector<PageInfoAndScheduler>& pages,
                                        uint32_t column_index, std::vector<U64Range> ranges)
      : pages_(pages), column_index_(column_index), ranges_(std::move(ranges)) {}

  std::string debug() const override {
    return fmt::format(
        "StructuralPrimitiveFieldSchedulingJob {{ column_index: {}, page_idx: {}, range_idx: {} }}",
        column_index_, page_idx_, range_idx_);
  }

  Result<std::optional<StructuralScanLine>> next_scan_line(SchedulingContext& context) override {
    while (range_idx_ < ranges_.size() && ranges_[range_idx_].size() == 0) ++range_idx_;
    // An empty optional tells the caller that the requested rows are exhausted.
    if (range_idx_ >= ranges_.size()) return std::optional<StructuralScanLine>();
    const U64Range range = ranges_[range_idx_];
    const uint64_t priority = range.start;
    if (page_idx_ < pages_.size())
      base::log_trace(kTarget, "Current range is {}..{} and current page has {} rows", range.start,
                      range.end, pages_[page_idx_].num_rows);
    // Passes over pages that end at or before the first wanted row. With pages of 100, 100 and 50
    // rows and the range 150..220, page 0 is skipped and the offset becomes 100.
    while (page_idx_ < pages_.size() &&
           pages_[page_idx_].num_rows + global_row_offset_ <= range.start) {
      base::log_trace(kTarget, "Skipping entire page of {} rows", pages_[page_idx_].num_rows);
      global_row_offset_ += pages_[page_idx_].num_rows;
      ++page_idx_;
    }
    // The offset has been raised by each page passed, so here it equals the column's row count and
    // can go into the message.
    if (page_idx_ >= pages_.size())
      return std::unexpected(quarn_core::invalid_input_error_owned(
          fmt::format("rows {}..{} lie past the {} rows of column {}", range.start, range.end,
                      global_row_offset_, column_index_)));
    const PageInfoAndScheduler& page = pages_[page_idx_];
    std::vector<U64Range> page_ranges;
    // Gathers the parts of the ranges that fall in this page, in page-relative rows. For 150..220
    // above, page 1 gives 50..100 and the range stays current; the next call takes 0..20 from page
    // 2 and finishes it.
    while (range_idx_ < ranges_.size()) {
      const U64Range r = ranges_[range_idx_];
      if (r.size() == 0) {
        ++range_idx_;
        continue;
      }
      if (r.start >= global_row_offset_ + page.num_rows) break;
      const uint64_t start = std::max(r.start, global_row_offset_) - global_row_offset_;
      // The subtraction relies on a range being left as soon as its end is reached, so a current
      // range ends after the start of this page.
      const uint64_t end = std::min(r.end - global_row_offset_, page.num_rows);
      page_ranges.push_back({start, end});
      // A range that ends within this page is done and the next may share the page. One that runs
      // on ends the loop and is continued with the next page.
      if (global_row_offset_ + end >= r.end) {
        ++range_idx_;
      } else {
        break;
      }
    }
    uint64_t rows = 0;
    for (const auto& r : page_ranges) rows += r.size();
    base::log_trace(kTarget,
                    "Scheduling {} rows across {} ranges from page with {} rows (priority={}, "
                    "column_index={}, page_index={})",
                    rows, page_ranges.size(), page.num_rows, priority, column_index_,
                    page.page_index);
    // The page is left for good, since the loop above took the part of each range that touches it.
    global_row_offset_ += page.num_rows;
    ++page_idx_;
    QUARN_ASSIGN_OR_RETURN(auto wait, page.scheduler->schedule_ranges(page_ranges, context.io()));
    // Copied because the context's path may change before the wait runs.
    std::deque<uint32_t> path(context.path().begin(), context.path().end());
    StructuralScanLine line;
    line.rows_scheduled = rows;
    line.items.push_back([wait = std::move(wait), path = std::move(path),
                          index = page.page_index]() mutable -> Result<LoadedPage> {
      QUARN_ASSIGN_OR_RETURN(auto decoder, wait());
      return LoadedPage{std::move(decoder), std::move(path), index};
    });
    return std::optional<StructuralScanLine>(std::move(line));
  }

 private:
  const std::vector<PageInfoAndScheduler>& pages_;
  uint32_t column_index_;
  std::vector<U64Range> ranges_;
  size_t page_idx_ = 0;
  size_t range_idx_ = 0;
  uint64_t global_row_offset_ = 0;
};

class StructuralPrimitiveFieldScheduler final : public StructuralFieldScheduler {
 public:
  // The pages are stored here for good; jobs refer to them, and their count decides whether a
  // cached entry fits.
  StructuralPrimitiveFieldScheduler(std::vector<PageInfoAndScheduler> pages, uint32_t column_index)
      : pages_(std::move(pages)), column_index_(column_index) {}

  std::string debug() const override {
    return fmt::format("StructuralPrimitiveFieldScheduler {{ column_index: {}, pages: {} }}",
                       column_index_, pages_.size());
  }

  Deferred<void> initialize(const std::string&, SchedulingContext& context) override {
    const quarn_core::FileMetadataCache& cache = context.cache();
    // The key joins the cache's base path, when there is one, with the column index, and the
    // record type is part of it. Column 4 under base path `a` is looked up as `a/4`.
    std::string path = std::to_string(column_index_);
    if (cache.base_path) path = *cache.base_path + "/" + path;
    quarn_core::MetadataCacheKey key{path, typeid(FieldCacheEntry)};
    if (cache.cache) {
      if (auto record = cache.cache->get(key)) {
        if (auto entry = record->get<FieldCacheEntry>();
            entry && entry->pages.size() == pages_.size()) {
          for (size_t i = 0; i < pages_.size(); ++i) {
            // A cached state of the wrong kind is returned as an error and does not fall back to
            // reading.
            if (auto loaded = pages_[i].scheduler->load(entry->pages[i]); !loaded)
              return deferred_error<void>(std::move(loaded.error()));
          }
          return []() -> Result<void> { return {}; };
        }
      }
    }
    // Every page's reads go out before any is waited for.
    std::vector<StateWait> waits;
    waits.reserve(pages_.size());
    for (auto& page : pages_) waits.push_back(page.scheduler->initialize(context.io()));
    // Running this wait is what gives each page its state, so rows must not be scheduled before it
    // has finished. The pages are collected in order, matching the positions in the entry.
    return [waits = std::move(waits), cache = cache.cache,
            key = std::move(key)]() mutable -> Result<void> {
      auto entry = std::make_shared<FieldCacheEntry>();
      for (auto& wait : waits) {
        QUARN_ASSIGN_OR_RETURN(auto state, wait());
        entry->pages.push_back(std::move(state));
      }
      // Inserted after the last page has been parsed, so a failed page leaves no partial entry
      // behind.
      if (cache)
        cache->insert(key, quarn_core::SizedRecord::make(
                               std::shared_ptr<const FieldCacheEntry>(std::move(entry))));
      return {};
    };
  }

  Result<std::unique_ptr<StructuralSchedulingJob>> schedule_ranges(
      const std::vector<U64Range>& ranges, const std::string&) const override {
    return std::make_unique<StructuralPrimitiveFieldSchedulingJob>(pages_, column_index_, ranges);
  }

 private:
  std::vector<PageInfoAndScheduler> pages_;
  uint32_t column_index_;
};

// ---- decoding ----

Result<void> apply_validity(columnar::ArrayData& array, CompositeLevelUnraveler& repdef) {
  // Popped before the type is looked at: each layer must be consumed in turn, or the next pop
  // would return the validity of the wrong layer.
  QUARN_ASSIGN_OR_RETURN(auto validity, repdef.pop_validity(uint64_t(array.length)));
  // A null-typed array carries no bitmap, since its type already says that the values are null.
  if (array.type.id() == TypeId::Null) return {};
  if (!validity) return {};
  if (validity->size() != uint64_t(array.length))
    return std::unexpected(
        damaged(fmt::format("{} validity entries for {} values", validity->size(), array.length)));
  // Built with the array's offset, so that the bits line up with values that do not start at the
  // beginning of their buffer. The old null count does not describe the new bitmap and is reset.
  array.nulls = validity_buffer(*validity, array.offset);
  array.null_count = columnar::kUnknownNullCount;
  array = columnar::ArrayData::make_unchecked(std::move(array));
  return {};
}

class StructuralCompositeDecodeArrayTask final : public StructuralDecodeTask {
 public:
  // Holds the page tasks of one drained batch in row order; the field decoder may take on more
  // pages or go away before it runs.
  StructuralCompositeDecodeArrayTask(
      std::vector<std::unique_ptr<DecodePageTask>> tasks, columnar::DataType items_type,
      std::shared_ptr<const std::vector<columnar::FieldRef>> fsl_fields, bool should_validate)
      : tasks_(std::move(tasks)),
        items_type_(std::move(items_type)),
        fsl_fields_(std::move(fsl_fields)),
        should_validate_(should_validate) {}

  uint64_t input_bytes() const override {
    uint64_t out = 0;
    for (const auto& task : tasks_) out += task->input_bytes();
    return out;
  }
  bool copies_only() const override {
    // True as well when there are no tasks, as for a batch of zero rows.
    return std::all_of(tasks_.begin(), tasks_.end(),
                       [](const auto& task) { return task->copies_only(); });
  }

  Result<StructuralDecodedArray> decode() && override {
    std::vector<columnar::ArrayData> parts;
    std::vector<LevelUnraveler> unravelers;
    for (auto& task : tasks_) {
      // `decode` consumes its task, so each page task can run once.
      QUARN_ASSIGN_OR_RETURN(DecodedPage page, std::move(*task).decode());
      QUARN_ASSIGN_OR_RETURN(
          auto data, data_block_into_arrow(std::move(page.data), items_type_, should_validate_));
      parts.push_back(std::move(data));
      // Kept in the same order as the parts, so levels and values still match after the join.
      unravelers.push_back(std::move(page.repdef));
    }
    columnar::ArrayData array;
    if (parts.empty()) {
      array = columnar::new_empty_array(items_type_)->data();
    } else if (parts.size() == 1) {
      // One page's array as it came: no array object is needed to join it to others.
      array = std::move(parts[0]);
    } else {
      std::vector<columnar::ArrayRef> arrays;
      arrays.reserve(parts.size());
      for (auto& part : parts) arrays.push_back(columnar::make_array(std::move(part)));
      auto joined = columnar::compute::concat(arrays);
      if (!joined) return std::unexpected(quarn_core::arrow_error_to_quarn_error(joined.error()));
      array = (*joined)->data();
    }
    CompositeLevelUnraveler repdef(std::move(unravelers));
    // Validity is taken from the inside out: the items first, then each fixed-size list around
    // them.
    QUARN_TRY(apply_validity(array, repdef));
    // The fields are stored from the outermost in, so the walk runs backwards; testing `k` before
    // decrementing it lets the unsigned index stop at zero.
    for (size_t k = fsl_fields_->size(); k-- > 0;) {
      const columnar::DataType& type = (*fsl_fields_)[k]->type();
      const auto dimension = uint64_t(type.list_size());
      if (type.id() != TypeId::FixedSizeList || dimension == 0)
        return std::unexpected(QuarnError::internal("a fixed-size list field without items"));
      // Turns per-item levels into per-list levels, and so has to come before the validity of the
      // lists is popped.
      QUARN_TRY(repdef.collapse_fixed_list(dimension));
      if (uint64_t(array.length) % dimension != 0)
        return std::unexpected(damaged("items that do not fill their fixed-size lists"));
      columnar::ArrayData lists;
      lists.type = type;
      // For lists of 2 lists of 3, 12 items first become 4 inner lists and in the next round 2
      // outer lists.
      lists.length = int64_t(uint64_t(array.length) / dimension);
      lists.children.push_back(std::move(array));
      array = columnar::ArrayData::make_unchecked(std::move(lists));
      QUARN_TRY(apply_validity(array, repdef));
    }
    // The levels go back with the array because layers outside this field have not been unravelled
    // yet.
    return StructuralDecodedArray{std::move(array), std::move(repdef)};
  }

 private:
  std::vector<std::unique_ptr<DecodePageTask>> tasks_;
  columnar::DataType items_type_;
  std::shared_ptr<const std::vector<columnar::FieldRef>> fsl_fields_;
  bool should_validate_;
};

class StructuralPrimitiveFieldDecoder final : public StructuralFieldDecoder {
 public:
  // Splits the type into its fixed-size list layers and the item type below them. A list of 2
  // lists of 3 int32 gives two fields, the outer one first, and int32 as the items type. Another
  // type gives no fields and is its own items type.
  StructuralPrimitiveFieldDecoder(const columnar::Field& field, bool should_validate)
      : type_(field.type()), should_validate_(should_validate) {
    auto fsl = std::make_shared<std::vector<columnar::FieldRef>>();
    const columnar::DataType* t = &field.type();
    if (t->id() == TypeId::FixedSizeList) fsl->push_back(std::make_shared<columnar::Field>(field));
    while (t->id() == TypeId::FixedSizeList) {
      const auto& child = t->value_field();
      if (child->type().id() == TypeId::FixedSizeList) fsl->push_back(child);
      t = &child->type();
    }
    items_type_ = *t;
    fsl_fields_ = std::move(fsl);
  }

  std::string debug() const override {
    return fmt::format("StructuralPrimitiveFieldDecoder {{ data_type: {}, page_decoders: {} }}",
                       type_.to_string(), page_decoders_.size());
  }

  Result<void> add_loaded_page(LoadedPage page) override {
    // A leaf has no children to route a page to, so no steps of the path may be left.
    if (!page.path.empty())
      return std::unexpected(QuarnError::internal("assertion failed: child.path.is_empty()"));
    page_decoders_.push_back(std::move(page.decoder));
    return {};
  }

  // Takes rows from the queued pages in order, splitting the last one if needed. With pages of 3
  // and 5 rows, draining 4 gives a task of 3 rows and one of 1 row, and the second page stays
  // queued with 1 row drained. Only tasks are made here; decoding happens when the composite task
  // runs.
  Result<std::unique_ptr<StructuralDecodeTask>> drain(uint64_t num_rows) override {
    std::vector<std::unique_ptr<DecodePageTask>> tasks;
    uint64_t remaining = num_rows;
    while (remaining > 0) {
      if (page_decoders_.empty())
        return std::unexpected(QuarnError::internal("drained more rows than were scheduled"));
      StructuralPageDecoder& front = *page_decoders_.front();
      const uint64_t available = front.num_rows() - rows_drained_in_current_;
      const uint64_t take = std::min(remaining, available);
      QUARN_ASSIGN_OR_RETURN(auto task, front.drain(take));
      tasks.push_back(std::move(task));
      // A page taken exactly to its end is removed too, so the next drain starts on a fresh page
      // with the counter at zero.
      if (remaining < available) {
        rows_drained_in_current_ += take;
      } else {
        page_decoders_.pop_front();
        rows_drained_in_current_ = 0;
      }
      remaining -= take;
    }
    return std::make_unique<StructuralCompositeDecodeArrayTask>(std::move(tasks), items_type_,
                                                                fsl_fields_, should_validate_);
  }

  columnar::DataType data_type() const override { return type_; }

 private:
  columnar::DataType type_;
  columnar::DataType items_type_;
  std::shared_ptr<const std::vector<columnar::FieldRef>> fsl_fields_;
  bool should_validate_;
  std::deque<std::unique_ptr<StructuralPageDecoder>> page_decoders_;
  // Refers to the front page only, which is why it is reset whenever that page is popped.
  uint64_t rows_drained_in_current_ = 0;
};

}  // namespace

// Creates a scheduler for each page up front, so a page with an unusable layout fails the whole
// column before any read is submitted.
Result<std::unique_ptr<StructuralFieldScheduler>> make_structural_primitive_scheduler(
    const ColumnInfo& column, uint64_t items_per_row,
    const std::shared_ptr<const DecompressorStrategy>& strategy) {
  std::vector<PageInfoAndScheduler> pages;
  const auto& infos = *column.page_infos;
  for (size_t i = 0; i < infos.size(); ++i) {
    QUARN_ASSIGN_OR_RETURN(auto scheduler, page_scheduler(infos[i], items_per_row, strategy));
    pages.push_back({i, infos[i].num_rows, std::move(scheduler)});
  }
  return std::make_unique<StructuralPrimitiveFieldScheduler>(std::move(pages), column.index);
}

std::unique_ptr<StructuralFieldDecoder> make_structural_primitive_decoder(
    const columnar::Field& field, bool should_validate) {
  return std::make_unique<StructuralPrimitiveFieldDecoder>(field, should_validate);
}

}  // namespace quarn_encoding
