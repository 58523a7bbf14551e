/*
 * Computes distances from one query to many adjacent vectors, scores multivector documents and
 * normalises vectors. For the distances, a per-metric template supplies kernels, kernel_stream
 * picks the run or pairwise form by element type, and make_stream checks the shape before building
 * a KernelStream. The batch functions build the same streams and drain them into a vector.
 * Document scoring and normalisation use no stream: they check their shape, then walk the chunks
 * directly. The public overloads fix the element type and forward to the shared templates.
 */
#include "quarn-linalg/distance_batch.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <type_traits>

#include "quarn-linalg/distance.h"

namespace quarn_linalg {
namespace {

// A vector of `dimension` values; 0 cannot chunk a batch.
Result<void> check_dimension(std::size_t dimension) {
  // Later code divides by the dimension, takes remainders by it and steps loops by it, so zero has
  // to be refused before any of that runs.
  if (dimension == 0) {
    return make_error(ErrorKind::InvalidInput, "vector dimension must be greater than 0");
  }
  return {};
}

// The kernels read `dimension` values of the query; a shorter one would be read past its end
// and a longer one silently cut, so both are refused.
Result<void> check_query(std::size_t query_length, std::size_t dimension) {
  // The dimension goes first because an empty query with dimension 0 would pass the equality test
  // below.
  QUARN_TRY(check_dimension(dimension));
  if (query_length != dimension) {
    return make_error(ErrorKind::InvalidInput,
                      fmt::format("query has {} values but the vectors have dimension {}",
                                  query_length, dimension));
  }
  return {};
}

// Computes the distances of a run of vectors at once: `fill(query, vectors, out)` writes the
// distances of the first out.size() vectors of `vectors`. The kernel is fixed when the stream
// is built, so the per-vector work is one kernel step, without a virtual call where the
// distances are taken in runs.
template <class T, class Fill>
class KernelStream final : public DistanceStream {
 public:
  // Integer division drops a trailing partial vector: 10 values at dimension 4 give a count of 2,
  // and the last 2 values are never read. The dimension must not be zero here; make_stream checks
  // that before constructing.
  KernelStream(std::span<const T> query, std::span<const T> batch, std::size_t dimension, Fill fill)
      : query_(query),
        batch_(batch),
        dimension_(dimension),
        count_(batch.size() / dimension),
        fill_(fill) {}

  // Runs the same path as a run of length one, so single steps and runs can be mixed freely on one
  // position. The local is left unset until the fill writes it, and is read only when a distance
  // was produced.
  std::optional<float> next() override {
    float distance;
    if (next_many(std::span<float>(&distance, 1)) == 0) return std::nullopt;
    return distance;
  }

  std::size_t next_many(std::span<float> out) override {
    // Capping at what is left keeps position_ at or below count_, so the unsigned subtraction
    // cannot wrap. At the end n is 0 and the fill receives empty spans.
    const std::size_t n = std::min(out.size(), count_ - position_);
    // Positions count vectors, so they are scaled to elements here. With dimension 4, count 3,
    // position 1 and room for 5, n is 2: the fill gets elements 4 to 11 and the first 2 output
    // slots, leaving the other 3 untouched.
    fill_(query_, batch_.subspan(position_ * dimension_, n * dimension_), out.first(n));
    position_ += n;
    return n;
  }

  std::size_t remaining() const override { return count_ - position_; }

 private:
  std::span<const T> query_;
  std::span<const T> batch_;
  std::size_t dimension_;
  std::size_t count_;
  // Index of the next vector to score, in vectors and not in elements; it only moves forward.
  std::size_t position_ = 0;
  Fill fill_;
};

template <class T, class Fill>
Result<DistanceStreamPtr> make_stream(std::span<const T> query, std::span<const T> batch,
                                      std::size_t dimension, Fill fill) {
  // Must come before construction, since the KernelStream constructor divides by the dimension and
  // the fills take the query length as the vector length.
  QUARN_TRY(check_query(query.size(), dimension));
  return std::make_unique<KernelStream<T, Fill>>(query, batch, dimension, fill);
}

// A fill that calls a pairwise kernel once per vector.
template <class T, class Kernel>
auto each_vector(Kernel kernel) {
  // The query length serves as the stride, which is right only because check_query has made it
  // equal to the dimension. The kernel is captured by value because the returned fill lives on
  // inside the stream.
  return [kernel](std::span<const T> query, std::span<const T> vectors, std::span<float> out) {
    for (std::size_t i = 0; i < out.size(); ++i) {
      out[i] = kernel(query, vectors.subspan(i * query.size(), query.size()));
    }
  };
}

// Single precision runs the batch kernels of distance.h (register forms at dimension 8 and
// 16 included); the other element types call the pairwise kernel per vector.
template <class T, class Many, class Pairwise>
Result<DistanceStreamPtr> kernel_stream(std::span<const T> query, std::span<const T> batch,
                                        std::size_t dimension, Many many, Pairwise pairwise) {
  // The branch not taken is discarded at compile time, so the generic run kernel is never
  // instantiated for half, double or other types and need not compile for them.
  if constexpr (std::is_same_v<T, float>) {
    // The kernel's return value is dropped: it writes into out, and next_many already knows how
    // many distances that is.
    return make_stream(query, batch, dimension,
                       [many](auto q, auto v, std::span<float> out) { (void)many(q, v, out); });
  } else {
    return make_stream(query, batch, dimension, each_vector<T>(pairwise));
  }
}

template <class T>
Result<DistanceStreamPtr> l2_stream(std::span<const T> query, std::span<const T> batch,
                                    std::size_t dimension) {
  // The kernels are wrapped in lambdas because an overloaded or templated function name cannot be
  // passed as a deduced argument. No shape check is needed at this level, as make_stream does it
  // before any kernel runs.
  return kernel_stream(
      query, batch, dimension, [](auto q, auto v, auto out) { return l2_distance_many(q, v, out); },
      [](std::span<const T> q, std::span<const T> v) { return l2_distance(q, v); });
}

template <class T>
Result<DistanceStreamPtr> cosine_stream(std::span<const T> query, std::span<const T> batch,
                                        std::size_t dimension) {
  // Checked here as well as in make_stream so that a query of the wrong shape is refused before
  // its norm is computed.
  QUARN_TRY(check_query(query.size(), dimension));
  // Computed once and copied into the kernels below, so scoring a vector does not go over the
  // query again for its norm. It is kept in single precision even for double vectors.
  const float norm = norm_l2(query);
  return kernel_stream(
      query, batch, dimension,
      [norm](auto q, auto v, auto out) { return cosine_distance_many(q, norm, v, out); },
      [norm](std::span<const T> q, std::span<const T> v) {
        return cosine_distance_with_norm(q, norm, v);
      });
}

template <class T>
Result<DistanceStreamPtr> dot_stream(std::span<const T> query, std::span<const T> batch,
                                     std::size_t dimension) {
  // Dot distance needs nothing from the query in advance, so the lambdas capture nothing.
  return kernel_stream(
      query, batch, dimension,
      [](auto q, auto v, auto out) { return dot_distance_many(q, v, out); },
      [](std::span<const T> q, std::span<const T> v) { return dot_distance(q, v); });
}

Result<std::vector<float>> drain(Result<DistanceStreamPtr> stream) {
  // Taking the Result by value lets the batch functions pass a creation call straight in; if that
  // failed, its error is returned here and nothing is collected.
  QUARN_ASSIGN_OR_RETURN(DistanceStreamPtr s, std::move(stream));
  return collect(*s);
}

// ---- Multivector scores -------------------------------------------------------------------

// Maps a float onto an integer whose order is the IEEE total order of floats (−NaN < −∞ <
// … < −0 < +0 < … < +∞ < +NaN).
std::int32_t total_order_key(float value) {
  // For a negative float the arithmetic shift gives all ones, and the unsigned shift then clears
  // the top bit, leaving a mask of 0x7fffffff; for a positive one the mask is 0. Flipping the low
  // 31 bits reverses the order of the negatives, whose raw bits grow with magnitude. So −1
  // (0xbf800000) maps to 0xc07fffff and −2 (0xc0000000) to 0xbfffffff, which is smaller as a
  // signed integer.
  const auto bits = std::bit_cast<std::int32_t>(value);
  return bits ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
}

Result<void> check_multiple(std::size_t length, std::size_t dimension, const char* what) {
  // The dimension must already be known to be nonzero. A length of 0 passes, so an empty query or
  // row is not an error here.
  if (length % dimension != 0) {
    return make_error(ErrorKind::InvalidInput,
                      fmt::format("{} has {} values, not a multiple of the dimension {}", what,
                                  length, dimension));
  }
  return {};
}

template <class T>
Result<void> check_documents(std::span<const T> query, std::span<const DocumentRow<T>> documents,
                             std::size_t dimension) {
  // Has to precede the remainder checks, which would otherwise divide by zero.
  QUARN_TRY(check_dimension(dimension));
  QUARN_TRY(check_multiple(query.size(), dimension, "the multivector query"));
  // Every row is checked before any is scored, so one malformed row fails the whole call instead
  // of leaving partial scores. Null rows have no length to check.
  for (const DocumentRow<T>& row : documents) {
    if (row) QUARN_TRY(check_multiple(row->size(), dimension, "a document row"));
  }
  return {};
}

// Σ over the query vectors of the best score of each against the row's vectors, the first
// best winning; `better(a, b)` says a beats b.
template <class T, class Score, class Better>
float sum_of_best(std::span<const T> query, std::span<const T> row, std::size_t dimension,
                  Score score, Better better) {
  float sum = 0;
  // The two loops step by whole vectors, which stays in bounds because check_documents has made
  // both lengths multiples of the dimension. An empty query leaves the sum at 0.
  for (std::size_t q = 0; q < query.size(); q += dimension) {
    const std::span<const T> query_vector = query.subspan(q, dimension);
    // Starting from the row's first vector avoids a sentinel that would have to suit both
    // largest-wins and smallest-wins. It requires a non-empty row, which score_documents ensures.
    float best = score(query_vector, row.first(dimension));
    for (std::size_t v = dimension; v < row.size(); v += dimension) {
      const float s = score(query_vector, row.subspan(v, dimension));
      // For Hamming with query 0x00 and row 0xff, 0x07, best starts at 8 and is replaced by 3.
      if (better(s, best)) best = s;
    }
    sum = sum + best;
  }
  return sum;
}

template <class T, class Score, class Better>
std::vector<float> score_documents(std::span<const T> query,
                                   std::span<const DocumentRow<T>> documents, std::size_t dimension,
                                   Score score, Better better) {
  std::vector<float> out;
  out.reserve(documents.size());
  for (const DocumentRow<T>& row : documents) {
    // A row without vectors has no best match. It still gets an entry, so that out[i] stays the
    // score of document i.
    if (!row || row->empty()) {
      out.push_back(NAN);
      continue;
    }
    // With two query vectors that each find an exact cosine match, the sum is 2 and the score is
    // −1, so scores are not confined to the range of a single distance.
    out.push_back(1.0f - sum_of_best(query, *row, dimension, score, better));
  }
  return out;
}

template <class T>
Result<std::vector<float>> multivec_float(std::span<const T> query,
                                          std::span<const DocumentRow<T>> documents,
                                          std::size_t dimension, DistanceType type) {
  // The shape is checked before the distance type, so a call wrong in both ways reports
  // InvalidInput.
  QUARN_TRY(check_documents(query, documents, dimension));
  if (type == DistanceType::Hamming) {
    return make_error(ErrorKind::InvalidArgument,
                      "hamming distance needs unsigned-byte vectors, not float vectors");
  }
  // The kernel is looked up once per call, not once per pair of vectors.
  QUARN_ASSIGN_OR_RETURN(DistanceFn<T> distance, distance_func<T>(type));
  // Turns the distance back into a similarity, so that the largest value is the best: a dot
  // distance of −8 becomes 9.
  const auto similarity = [distance](std::span<const T> q, std::span<const T> v) {
    return 1.0f - distance(q, v);
  };
  // A plain > is false whenever a NaN is involved, so a NaN in first place would stay and a later
  // one would be passed over. Comparing keys makes the winner independent of the vectors' order: a
  // NaN with a clear sign bit beats every number, one with the sign bit set loses to all.
  const auto larger = [](float a, float b) { return total_order_key(a) > total_order_key(b); };
  return score_documents(query, documents, dimension, similarity, larger);
}

// ---- Normalisation ------------------------------------------------------------------------

template <class T>
void normalize_chunk(std::span<const T> in, std::span<T> out) {
  // The sum and the norm use the element type itself, so double vectors keep double precision
  // throughout. For (3, 4) the sum is 25, the norm 5 and the output (0.6, 0.8).
  T sum = 0;
  for (const T x : in) sum = sum + x * x;
  const T norm = std::sqrt(sum);
  // There is no guard for a zero norm: an all-zero chunk divides 0 by 0 and becomes NaN.
  for (std::size_t i = 0; i < in.size(); ++i) out[i] = in[i] / norm;
}

// Single-precision arithmetic rounded back to half after each step.
Half rounded(float value) {
  return Half::from_float(value);
}

// This overload is preferred to the template when normalize runs on Half, because a non-template
// wins between equally good matches.
void normalize_chunk(std::span<const Half> in, std::span<Half> out) {
  float sum = 0;
  // Each square is rounded to half before it is added, but the running sum stays in single
  // precision until the loop ends.
  for (const Half x : in) sum = sum + rounded(x.to_float() * x.to_float()).to_float();
  // Two roundings happen here, one on the sum before the root and one on the root itself. Merging
  // them could change the last bit of the result.
  const float norm = rounded(std::sqrt(rounded(sum).to_float())).to_float();
  for (std::size_t i = 0; i < in.size(); ++i) out[i] = rounded(in[i].to_float() / norm);
}

template <class T>
Result<std::vector<T>> normalize(std::span<const T> values, std::size_t dimension) {
  // With a dimension of 0 the loop below would never advance.
  QUARN_TRY(check_dimension(dimension));
  std::vector<T> out(values.size());
  for (std::size_t start = 0; start < values.size(); start += dimension) {
    // The last chunk may be short: 5 values at dimension 2 make chunks of 2, 2 and 1, and the
    // single value is divided by its own norm. The streams, by contrast, ignore such a remainder.
    // Empty input skips the loop and gives an empty result.
    const std::size_t length = std::min(dimension, values.size() - start);
    normalize_chunk(values.subspan(start, length), std::span<T>(out).subspan(start, length));
  }
  return out;
}

}  // namespace

// Fallback for streams that supply only next(), at one virtual call per distance. A subclass whose
// next() calls next_many() must override this method, as KernelStream does, or the two would call
// each other without end.
std::size_t DistanceStream::next_many(std::span<float> out) {
  std::size_t n = 0;
  while (n < out.size()) {
    const std::optional<float> d = next();
    // The stream ended before the buffer was full; the slots from n onwards keep their old
    // contents, so callers must use the returned count.
    if (!d) break;
    out[n++] = *d;
  }
  return n;
}

// Skipped distances are still computed and then discarded, so skipping costs as much as reading.
// Going past the end is harmless and stops at the first empty result.
void DistanceStream::skip(std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (!next()) return;
  }
}

// Counts from zero relative to the current position: nth(0) is the next distance, while nth(2)
// drops two and returns the third. The stream stays advanced past what was read, and too large an
// n gives nullopt.
std::optional<float> DistanceStream::nth(std::size_t n) {
  skip(n);
  return next();
}

std::vector<float> collect(DistanceStream& stream) {
  // Sized from what is still to come, so a partly read stream yields just its remaining distances.
  std::vector<float> out(stream.remaining());
  // next_many fills the buffer before resize runs, and the resize then trims any slots that were
  // not written.
  out.resize(stream.next_many(out));
  return out;
}

// Separate overloads per element type let callers pass a vector or array, which converts to a span
// here; the template behind them could not deduce its type from such a container.
Result<DistanceStreamPtr> l2_distance_iter_new(std::span<const Half> query,
                                               std::span<const Half> batch, std::size_t dimension) {
  return l2_stream(query, batch, dimension);
}
Result<DistanceStreamPtr> l2_distance_iter_new(std::span<const float> query,
                                               std::span<const float> batch,
                                               std::size_t dimension) {
  return l2_stream(query, batch, dimension);
}
Result<DistanceStreamPtr> l2_distance_iter_new(std::span<const double> query,
                                               std::span<const double> batch,
                                               std::size_t dimension) {
  return l2_stream(query, batch, dimension);
}

Result<DistanceStreamPtr> dot_distance_iter_new(std::span<const Half> query,
                                                std::span<const Half> batch,
                                                std::size_t dimension) {
  return dot_stream(query, batch, dimension);
}
Result<DistanceStreamPtr> dot_distance_iter_new(std::span<const float> query,
                                                std::span<const float> batch,
                                                std::size_t dimension) {
  return dot_stream(query, batch, dimension);
}
Result<DistanceStreamPtr> dot_distance_iter_new(std::span<const double> query,
                                                std::span<const double> batch,
                                                std::size_t dimension) {
  return dot_stream(query, batch, dimension);
}

Result<DistanceStreamPtr> cosine_distance_iter_new(std::span<const Half> query,
                                                   std::span<const Half> batch,
                                                   std::size_t dimension) {
  return cosine_stream(query, batch, dimension);
}
Result<DistanceStreamPtr> cosine_distance_iter_new(std::span<const float> query,
                                                   std::span<const float> batch,
                                                   std::size_t dimension) {
  return cosine_stream(query, batch, dimension);
}
Result<DistanceStreamPtr> cosine_distance_iter_new(std::span<const double> query,
                                                   std::span<const double> batch,
                                                   std::size_t dimension) {
  return cosine_stream(query, batch, dimension);
}

Result<DistanceStreamPtr> hamming_distance_iter_new(std::span<const std::uint8_t> query,
                                                    std::span<const std::uint8_t> batch,
                                                    std::size_t dimension) {
  // Bytes bypass kernel_stream, as there is one pairwise kernel and no run form to choose. The
  // dimension counts bytes, so a distance can reach 8 times the dimension.
  return make_stream(query, batch, dimension,
                     each_vector<std::uint8_t>(
                         [](std::span<const std::uint8_t> q, std::span<const std::uint8_t> v) {
                           return hamming_distance(q, v);
                         }));
}

Result<std::vector<float>> l2_distance_batch(std::span<const Half> query,
                                             std::span<const Half> vectors, std::size_t dimension) {
  // The stream borrows both spans but is drained before this returns, so the inputs need to live
  // only for the call and the result owns its values.
  return drain(l2_distance_iter_new(query, vectors, dimension));
}
Result<std::vector<float>> l2_distance_batch(std::span<const float> query,
                                             std::span<const float> vectors,
                                             std::size_t dimension) {
  return drain(l2_distance_iter_new(query, vectors, dimension));
}
Result<std::vector<float>> l2_distance_batch(std::span<const double> query,
                                             std::span<const double> vectors,
                                             std::size_t dimension) {
  return drain(l2_distance_iter_new(query, vectors, dimension));
}
Result<std::vector<float>> cosine_distance_batch(std::span<const Half> query,
                                                 std::span<const Half> vectors,
                                                 std::size_t dimension) {
  return drain(cosine_distance_iter_new(query, vectors, dimension));
}
Result<std::vector<float>> cosine_distance_batch(std::span<const float> query,
                                                 std::span<const float> vectors,
                                                 std::size_t dimension) {
  return drain(cosine_distance_iter_new(query, vectors, dimension));
}
Result<std::vector<float>> cosine_distance_batch(std::span<const double> query,
                                                 std::span<const double> vectors,
                                                 std::size_t dimension) {
  return drain(cosine_distance_iter_new(query, vectors, dimension));
}
Result<std::vector<float>> dot_distance_batch(std::span<const Half> query,
                                              std::span<const Half> vectors,
                                              std::size_t dimension) {
  return drain(dot_distance_iter_new(query, vectors, dimension));
}
Result<std::vector<float>> dot_distance_batch(std::span<const float> query,
                                              std::span<const float> vectors,
                                              std::size_t dimension) {
  return drain(dot_distance_iter_new(query, vectors, dimension));
}
Result<std::vector<float>> dot_distance_batch(std::span<const double> query,
                                              std::span<const double> vectors,
                                              std::size_t dimension) {
  return drain(dot_distance_iter_new(query, vectors, dimension));
}
Result<std::vector<float>> hamming_distance_batch(std::span<const std::uint8_t> query,
                                                  std::span<const std::uint8_t> vectors,
                                                  std::size_t dimension) {
  // For example, 16 bytes of 0xff at dimension 8 against a zero query of 8 bytes give two
  // distances of 64.
  return drain(hamming_distance_iter_new(query, vectors, dimension));
}

Result<std::vector<float>> multivec_distance(std::span<const Half> query,
                                             std::span<const DocumentRow<Half>> documents,
                                             std::size_t dimension, DistanceType type) {
  return multivec_float(query, documents, dimension, type);
}
Result<std::vector<float>> multivec_distance(std::span<const float> query,
                                             std::span<const DocumentRow<float>> documents,
                                             std::size_t dimension, DistanceType type) {
  return multivec_float(query, documents, dimension, type);
}
Result<std::vector<float>> multivec_distance(std::span<const double> query,
                                             std::span<const DocumentRow<double>> documents,
                                             std::size_t dimension, DistanceType type) {
  return multivec_float(query, documents, dimension, type);
}

Result<std::vector<float>> multivec_distance(std::span<const std::uint8_t> query,
                                             std::span<const DocumentRow<std::uint8_t>> documents,
                                             std::size_t dimension, DistanceType type) {
  // As for floats, a bad shape is reported ahead of an unsuitable distance type.
  QUARN_TRY(check_documents(query, documents, dimension));
  if (type != DistanceType::Hamming) {
    return make_error(ErrorKind::InvalidArgument,
                      fmt::format("{} distance needs float vectors, not unsigned bytes", type));
  }
  const auto distance = [](std::span<const std::uint8_t> q, std::span<const std::uint8_t> v) {
    return hamming_distance(q, v);
  };
  // Fewer differing bits is the better match. Plain < is enough here because a bit count is never
  // NaN, so no total order is needed.
  const auto smaller = [](float a, float b) { return a < b; };
  return score_documents(query, documents, dimension, distance, smaller);
}

Result<std::vector<Half>> normalize_vectors(std::span<const Half> values, std::size_t dimension) {
  // With Half elements the shared template reaches the normalize_chunk overload that rounds at
  // each step.
  return normalize(values, dimension);
}
Result<std::vector<float>> normalize_vectors(std::span<const float> values, std::size_t dimension) {
  return normalize(values, dimension);
}
Result<std::vector<double>> normalize_vectors(std::span<const double> values,
                                              std::size_t dimension) {
  return normalize(values, dimension);
}

}  // namespace quarn_linalg
