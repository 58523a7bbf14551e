#pragma once

// Training samples of a vector column, for the trainers of vector indices (IVF centroids,
// quantizer codebooks and bounds). A table with no more rows than asked for is read whole;
// a larger column without nulls gives a uniform sample of rows; a larger nullable column is
// read in randomly placed ranges of about one storage block each, until enough non-null
// vectors are in hand, and its nulls are dropped. Samples are not reproducible between runs
// unless tests fix the generator (`set_training_seed_for_testing`).
//
// Stateless apart from the test seed; thread-safe. Only reads.

#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/base/random.h"
#include "platform/columnar/array.h"
#include "quarn/dataset.h"

namespace quarn {

inline constexpr std::string_view kTrainingLogTarget = "quarn::index::vector::utils";
// The width taken for a vector type without a fixed width (a list of vectors).
inline constexpr uint64_t kVariableVectorByteWidth = 4096;

// The vectors of a sample of about `sample_size_hint` rows of `column` (a top-level name or
// a dotted path): a fixed-size-list array, or for a list-of-vectors column the vectors of
// the sampled rows one after the other. `Index` "Sample training data: column <c> does not
// exist in schema", "… does not exist in return", "… is not a FixedSizeListArray"; a
// nullable column whose ranges read hold only nulls is `Index` "Sample training data: …".
Result<columnar::ArrayRef> sample_training_vectors(const DatasetPtr& dataset,
                                                   std::string_view column,
                                                   uint64_t sample_size_hint);

// `n` distinct rows of the dataset chosen uniformly (all rows when it has fewer), in no
// particular order, with the columns of `projection`.
Result<columnar::RecordBatchRef> sample_rows(const Dataset& dataset, uint64_t n,
                                             const quarn_core::Schema& projection);

// The generator of one training or its sample: 32 bytes of operating-system entropy, or after
// `set_training_seed_for_testing(seed)` the stream of that seed, so that a seeded training
// samples the same rows and trains the same model from run to run. `std::nullopt` returns
// to the operating system.
base::Random training_random();
void set_training_seed_for_testing(std::optional<uint64_t> seed);

// The bins of `rows_per_bin` consecutive row offsets ([i × rows_per_bin, …) cut at
// `num_rows`) in a random order, each once; rows_per_bin is block_size / byte_width (at
// least 1). When the sample is at least a fifth of the table every bin is shuffled up
// front; otherwise only hint / rows_per_bin starting bins are, and later ones are drawn as
// asked, so memory follows the sample, not the table.
class RandomRowRanges {
 public:
  RandomRowRanges(uint64_t num_rows, uint64_t sample_size_hint, uint64_t block_size,
                  uint64_t byte_width);

  std::optional<std::pair<uint64_t, uint64_t>> next();
  // The bins known to come (those drawn up front and not yet given).
  uint64_t lower_size_hint() const { return uint64_t(queued_.size() - position_); }
  uint64_t rows_per_bin() const { return rows_per_bin_; }
  uint64_t num_bins() const { return num_bins_; }

 private:
  std::pair<uint64_t, uint64_t> bin_range(uint64_t bin) const;

  base::Random random_;
  uint64_t num_rows_;
  uint64_t rows_per_bin_;
  uint64_t num_bins_;
  std::vector<uint64_t> queued_;  // bins drawn up front, given in order
  size_t position_ = 0;
  bool drawing_ = false;  // after the queued bins, draw unseen ones one at a time
  std::unordered_set<uint64_t> seen_;
};

// The fixed byte width of one value of `type` (a fixed-size list counts its items), or
// `kVariableVectorByteWidth` when it has none.
uint64_t vector_byte_width(const columnar::DataType& type);

}  // namespace quarn
