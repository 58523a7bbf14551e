/*
 * Trains k centroids over the rows of a fixed-size-list array, by L2 or Dot distance for float
 * elements and by Hamming distance for bytes. kmeans_train checks the arguments, picks the element
 * type and hands a plain span of values to train. Each run there draws k distinct rows as its
 * first centroids, then alternates compute_membership_and_loss with update_centroids until the
 * loss settles or max_iters is reached. Among several runs, spread_score decides which one is
 * kept. Assigning rows and building byte centroids run in parallel, while the float update is
 * serial.
 */
#include "quarn-linalg/kmeans.h"

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "platform/base/log.h"
#include "quarn-linalg/distance_batch.h"

namespace quarn_linalg {
namespace {

using columnar::ArrayRef;
using columnar::DataType;
using columnar::FixedSizeListArray;
using columnar::TypeId;

constexpr std::string_view kTarget = "quarn_linalg::kmeans";

std::unexpected<Error> invalid_argument(std::string message) {
  return make_error(ErrorKind::InvalidArgument, std::move(message));
}

// ---- arithmetic of the element types ----

// Sums, means and splits are computed in the element type itself; half rounds every step
// back to half after computing it in single precision.
template <class T>
struct Arith {
  static T zero() { return T(0); }
  static T nan() { return std::numeric_limits<T>::quiet_NaN(); }
  static T add(T a, T b) { return a + b; }
  static T mean(T sum, std::uint64_t count) { return sum / static_cast<T>(count); }
  static T one_plus_epsilon() { return T(1) + std::numeric_limits<T>::epsilon(); }
  static T mul(T a, T b) { return a * b; }
  static T div(T a, T b) { return a / b; }
};

// Half has no arithmetic of its own here, so each operation widens to float, computes and rounds
// back. A sum over many rows is therefore rounded once per row.
template <>
struct Arith<Half> {
  static Half zero() { return Half::from_float(0.0f); }
  static Half nan() { return Half::from_float(std::numeric_limits<float>::quiet_NaN()); }
  static Half add(Half a, Half b) { return Half::from_float(a.to_float() + b.to_float()); }
  static Half mean(Half sum, std::uint64_t count) {
    // The count is rounded to half as well before it divides, so a count that half cannot hold
    // exactly, such as 2049, divides as its rounded value.
    const float divisor = Half::from_float(static_cast<float>(count)).to_float();
    return Half::from_float(sum.to_float() / divisor);
  }
  // 1 + 2⁻¹⁰, exact in half precision.
  static Half one_plus_epsilon() { return Half::from_float(1.0f + 0x1p-10f); }
  static Half mul(Half a, Half b) { return Half::from_float(a.to_float() * b.to_float()); }
  static Half div(Half a, Half b) { return Half::from_float(a.to_float() / b.to_float()); }
};

// ---- assignment ----

Result<DistanceStreamPtr> distance_stream(std::span<const std::uint8_t> query,
                                          std::span<const std::uint8_t> centroids,
                                          std::size_t dimension, DistanceType) {
  // Byte vectors have one measure only, so the type argument is ignored. It is there so that
  // assign can make the same call for every element type; this non-template overload wins for byte
  // spans.
  return hamming_distance_iter_new(query, centroids, dimension);
}

template <class T>
Result<DistanceStreamPtr> distance_stream(std::span<const T> query, std::span<const T> centroids,
                                          std::size_t dimension, DistanceType type) {
  // Every type other than Dot falls through to L2. This relies on assign_float having refused the
  // rest beforehand.
  if (type == DistanceType::Dot) return dot_distance_iter_new(query, centroids, dimension);
  return l2_distance_iter_new(query, centroids, dimension);
}

// The nearest centroid of every row, from distances starting at `start`: a centroid replaces
// the best only when strictly nearer, so equal minima go to the first.
template <class T>
Result<MembershipAndLoss> assign(std::span<const T> centroids, std::span<const T> data,
                                 std::size_t dimension, DistanceType type, float start) {
  // Must come before the divisions by dimension below.
  if (dimension == 0) return make_error(ErrorKind::InvalidInput, "KMeans: dimension is 0");
  const std::size_t n = data.size() / dimension;
  const std::size_t k = centroids.size() / dimension;
  MembershipAndLoss result;
  result.membership.resize(n);
  // One slot per row, so parallel tasks write to separate elements and need no lock. The distances
  // are added up only afterwards.
  std::vector<float> chosen(n, 0.0f);
  std::atomic<bool> failed = false;
  // Each task handles a block of rows and reuses one buffer of k distances for the whole block.
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n), [&](const auto& range) {
    std::vector<float> distances(k);
    for (std::size_t row = range.begin(); row != range.end(); ++row) {
      auto stream =
          distance_stream(data.subspan(row * dimension, dimension), centroids, dimension, type);
      if (!stream) {
        // The return below ends only this block; other blocks carry on. The flag is atomic because
        // several tasks may set it, and it is read once parallel_for has finished.
        failed = true;
        return;
      }
      std::size_t filled = 0;
      // A stream may deliver fewer distances than asked for, so the buffer is filled piece by
      // piece until it holds k values or the stream returns 0.
      while (filled < k) {
        const std::size_t got = (*stream)->next_many(std::span(distances).subspan(filled));
        if (got == 0) break;
        filled += got;
      }
      float best = start;
      std::optional<std::uint32_t> cluster;
      for (std::size_t j = 0; j < filled; ++j) {
        // A NaN distance compares false and is never chosen. From distances 3, 1, 1 the result is
        // cluster 1; when no distance is below the start value the row stays without a cluster.
        if (distances[j] < best) {
          best = distances[j];
          cluster = static_cast<std::uint32_t>(j);
        }
      }
      result.membership[row] = cluster;
      if (cluster) chosen[row] = best;
    }
  });
  if (failed) return make_error(ErrorKind::InvalidInput, "KMeans: distance stream refused");
  // Summing in row order on one thread keeps the loss independent of how the rows were split among
  // tasks, since floating-point addition depends on order. Rows without a cluster add nothing.
  for (std::size_t row = 0; row < n; ++row) {
    if (result.membership[row]) result.loss += static_cast<double>(chosen[row]);
  }
  return result;
}

template <class T>
Result<MembershipAndLoss> assign_float(std::span<const T> centroids, std::span<const T> data,
                                       std::size_t dimension, DistanceType type) {
  if (type != DistanceType::L2 && type != DistanceType::Dot) {
    return invalid_argument(
        fmt::format("KMeans: distance type {} is not supported for float vectors", type));
  }
  // Starting at infinity means that any finite distance can win and an infinite one cannot.
  return assign(centroids, data, dimension, type, std::numeric_limits<float>::infinity());
}

// ---- float update ----

template <class T>
Result<std::vector<T>> update_float(std::span<const T> data, std::size_t dimension, std::size_t k,
                                    const Membership& membership) {
  using A = Arith<T>;
  if (dimension == 0) return make_error(ErrorKind::InvalidInput, "KMeans: dimension is 0");
  std::vector<T> centroids(k * dimension, A::zero());
  std::vector<std::uint64_t> counts(k, 0);
  // The shorter of the two inputs sets the limit, so neither the membership nor the data is read
  // past its end.
  const std::size_t rows = std::min(membership.size(), data.size() / dimension);
  for (std::size_t row = 0; row < rows; ++row) {
    const auto cluster = membership[row];
    // Rows without a cluster, or with an index outside the k centroids, do not count towards any
    // mean.
    if (!cluster || *cluster >= k) continue;
    counts[*cluster] += 1;
    T* sum = centroids.data() + *cluster * dimension;
    const T* v = data.data() + row * dimension;
    for (std::size_t e = 0; e < dimension; ++e) sum[e] = A::add(sum[e], v[e]);
  }
  std::vector<std::size_t> empty;
  for (std::size_t j = 0; j < k; ++j) {
    T* c = centroids.data() + j * dimension;
    if (counts[j] > 0) {
      for (std::size_t e = 0; e < dimension; ++e) c[e] = A::mean(c[e], counts[j]);
    } else {
      // A placeholder only: the split below overwrites it, or the function returns an error.
      std::fill(c, c + dimension, A::nan());
      empty.push_back(j);
    }
  }
  if (empty.empty()) return centroids;
  // With every count at 0 there is no centroid to split, so this test has to come before the split
  // loop.
  if (empty.size() == k) {
    return invalid_argument(
        "KMeans: no training row was assigned to a cluster (every distance is infinite or not "
        "a number)");
  }
  // The warning does not stop the training; the empty clusters are still filled below. With k =
  // 20, two empty clusters are 10% and stay silent, three are 15% and warn.
  if (static_cast<float>(empty.size()) / static_cast<float>(k) > 0.1f) {
    base::log_warn(kTarget,
                   "KMeans: more than 10% of clusters are empty: {} of {}.\nHelp: this could mean "
                   "your dataset is too small to have a meaningful index (less than 5000 vectors) "
                   "or has many duplicate vectors.",
                   empty.size(), k);
  }
  const T scale = A::one_plus_epsilon();
  // Each empty cluster takes half the count of the currently largest one, so later empty clusters
  // may split a different one. Counts 8, 0, 0 become 4, 4, 0 and then 2, 4, 2, since max_element
  // returns the first of equal maxima.
  for (const std::size_t j : empty) {
    const auto largest =
        static_cast<std::size_t>(std::max_element(counts.begin(), counts.end()) - counts.begin());
    counts[j] = counts[largest] / 2;
    counts[largest] = counts[largest] / 2;
    T* to = centroids.data() + j * dimension;
    T* from = centroids.data() + largest * dimension;
    for (std::size_t e = 0; e < dimension; ++e) {
      // One copy is scaled up and the other down by the smallest step above 1, so that they are
      // not simply duplicates and the next assignment can tell them apart. The source element must
      // be read here before the next statement changes it.
      to[e] = A::mul(from[e], scale);
      from[e] = A::div(from[e], scale);
    }
  }
  return centroids;
}

// ---- the training loop ----

// The centroids of one run and the operations the loop needs on them.
template <class T>
struct Centroids {
  // Vectors laid end to end, so centroid j starts at element j * dimension.
  std::vector<T> values;

  // The span points into values and must not be used after update, which replaces or refills that
  // buffer.
  std::span<const T> view() const { return values; }
  // Copies the values, so the array stays valid when this object changes or goes away.
  ArrayRef array() const {
    if constexpr (std::is_same_v<T, Half>) {
      std::vector<std::uint16_t> bits(values.size());
      for (std::size_t i = 0; i < values.size(); ++i) bits[i] = values[i].bits;
      return columnar::Float16Array::from(std::move(bits));
    } else if constexpr (std::is_same_v<T, float>) {
      return columnar::Float32Array::from(std::vector<float>(values));
    } else if constexpr (std::is_same_v<T, double>) {
      return columnar::Float64Array::from(std::vector<double>(values));
    } else {
      return columnar::UInt8Array::from(std::vector<std::uint8_t>(values));
    }
  }
  Result<void> update(std::span<const T> data, std::size_t dimension, std::size_t k,
                      const Membership& membership) {
    auto next = update_centroids(data, dimension, k, membership);
    // On failure the centroids keep their previous values.
    if (!next) return std::unexpected(std::move(next.error()));
    // The byte overload of update_centroids returns a shared array and the float ones return a
    // vector, hence the two branches. The bytes are copied into values for the next assignment,
    // while the array itself is kept because values cannot express nulls.
    if constexpr (std::is_same_v<T, std::uint8_t>) {
      bit_array = *next;
      const auto v = bit_array->values();
      values.assign(v.begin(), v.end());
    } else {
      values = std::move(*next);
    }
    return {};
  }

  // Byte centroids keep their nulls for the result.
  std::shared_ptr<const columnar::UInt8Array> bit_array;
};

template <class T>
ArrayRef result_array(const Centroids<T>& centroids) {
  if constexpr (std::is_same_v<T, std::uint8_t>) {
    // Prefers the array from the last update over one rebuilt from values, which would lose the
    // nulls of empty clusters.
    if (centroids.bit_array) return centroids.bit_array;
  }
  return centroids.array();
}

// Runs the whole training params.redos times and returns the best run. The caller must have
// checked that k, dimension, max_iters and redos are at least 1 and that there are at least k
// rows; without a single run there would be no result to dereference at the end.
template <class T>
Result<KMeans> train(std::span<const T> rows, std::size_t dimension, std::size_t k,
                     const KMeansParams& params, DistanceType type, const base::Random& initial) {
  const std::size_t n = rows.size() / dimension;
  std::optional<KMeans> best;
  float best_score = std::numeric_limits<float>::max();
  for (std::size_t redo = 1; redo <= params.redos; ++redo) {
    // Every run starts from the same generator state, so every run draws the same rows.
    base::Random random = initial;
    Centroids<T> centroids;
    centroids.values.reserve(k * dimension);
    for (const std::size_t row : choose_distinct(random, n, k)) {
      const auto v = rows.subspan(row * dimension, dimension);
      centroids.values.insert(centroids.values.end(), v.begin(), v.end());
    }
    // The largest double makes the first relative change huge for an ordinary positive loss, so
    // one pass alone does not count as converged.
    double prev_loss = std::numeric_limits<double>::max();
    Membership last;
    for (std::uint32_t i = 1; i <= params.max_iters; ++i) {
      if (i % 10 == 0) {
        base::log_info(kTarget, "KMeans training: iteration {} / {}, redo={}", i, params.max_iters,
                       redo);
      }
      auto assigned = compute_membership_and_loss(centroids.view(), rows, dimension, type);
      if (!assigned) return std::unexpected(std::move(assigned.error()));
      // The update comes before the convergence test, so the centroids kept are one step newer
      // than the membership they were computed from.
      auto updated = centroids.update(rows, dimension, k, assigned->membership);
      if (!updated) return std::unexpected(std::move(updated.error()));
      // Moved only now because the update above still needed it. After the loop it holds the last
      // assignment, for the score.
      last = std::move(assigned->membership);
      const double loss = assigned->loss;
      // A loss of 0 gives an infinite or NaN difference, which never passes the test.
      const double diff = std::abs(prev_loss - loss) / loss;
      // The change is taken relative to the new loss: going from 100 to 80 gives 20 / 80 = 0.25,
      // so a tolerance of 0.01 continues, while 100 to 99.5 gives about 0.005 and stops.
      if (params.tolerance > diff) {
        base::log_info(kTarget,
                       "KMeans training: converged at iteration {} / {}, redo={}, loss={}, "
                       "last_loss={}, loss_diff={}",
                       i, params.max_iters, redo, prev_loss, loss, diff);
        break;
      }
      prev_loss = loss;
    }
    // Runs compete on how evenly their last assignment fills the clusters, not on their loss. The
    // lower score wins, and an equal score keeps the earlier run.
    const float score = spread_score(k, last);
    // The first run always counts, so a score that is not below the float maximum cannot
    // leave the empty placeholder as the result.
    if (!best || score < best_score) {
      best = KMeans{result_array(centroids), dimension, type};
      best_score = score;
    }
  }
  return std::move(*best);
}

// The values of the array's own rows, cut to whole vectors.
template <class A, class T>
std::span<const T> row_values(const FixedSizeListArray& data) {
  // The cast relies on kmeans_train having compared the child's type with the declared element
  // type.
  const auto* child = columnar::as<A>(*data.values());
  const auto all = child->values();
  const auto size = static_cast<std::size_t>(data.list_size());
  // The child holds the values of the whole parent array, so a slice has to skip its offset,
  // counted in rows. With list size 4, offset 2 and length 3, start is 8 and count is 12. Both are
  // clamped to the values present.
  const auto start = std::min(static_cast<std::size_t>(data.offset()) * size, all.size());
  const auto count = std::min(static_cast<std::size_t>(data.length()) * size, all.size() - start);
  // For Half this reads the stored 16-bit values in place, which works because Half has the layout
  // of a uint16_t.
  return {reinterpret_cast<const T*>(all.data()) + start, count};
}

}  // namespace

Result<KMeans> kmeans_train(const FixedSizeListArray& data, std::size_t k,
                            const KMeansParams& params) {
  // A caller that needs repeatable results passes its own generator to the other overload instead.
  return kmeans_train(data, k, params, base::Random::from_os());
}

// The checks run in a fixed order and the first that fails decides the message. The generator is
// taken by const reference and copied inside train, so the caller's own state does not advance.
Result<KMeans> kmeans_train(const FixedSizeListArray& data, std::size_t k,
                            const KMeansParams& params, const base::Random& random) {
  const auto n = static_cast<std::size_t>(data.length());
  // Fewer than k rows could not supply k distinct starting centroids. A k of 0 passes this test
  // and is refused further down.
  if (n < k) {
    return invalid_argument(fmt::format(
        "KMeans: training does not have sufficient data points: n({}) is smaller than k({})", n,
        k));
  }
  const DataType& element = data.value_field()->type();
  // Bytes are accepted only with Hamming, and floats only with L2 or Dot; Cosine is refused for
  // both.
  const bool bits = element.id() == TypeId::UInt8 && params.distance_type == DistanceType::Hamming;
  const bool floats = element.id() == TypeId::Float16 || element.id() == TypeId::Float32 ||
                      element.id() == TypeId::Float64;
  if (!bits && !(floats && (params.distance_type == DistanceType::L2 ||
                            params.distance_type == DistanceType::Dot))) {
    return invalid_argument(fmt::format("KMeans: can not train data type {} with distance type: {}",
                                        element.to_string(), params.distance_type));
  }
  // The switch below picks the child's array class from the declared element type, so a child of
  // another type must not get that far.
  if (data.values()->type() != element) {
    return invalid_argument(fmt::format("KMeans: data must be {}, got: {}", element.to_string(),
                                        data.values()->type().to_string()));
  }
  if (k == 0) return invalid_argument("KMeans: k must be at least 1");
  // Has to precede the cast to size_t and the divisions by dimension in train.
  if (data.list_size() <= 0) return invalid_argument("KMeans: vectors of dimension 0");
  if (params.max_iters == 0) return invalid_argument("KMeans: max_iters must be at least 1");
  if (params.redos == 0) return invalid_argument("KMeans: redos must be at least 1");
  if (params.init != KMeansInit::Random) {
    return invalid_argument("KMeans: only random initialisation is supported");
  }
  const auto dimension = static_cast<std::size_t>(data.list_size());
  switch (element.id()) {
    case TypeId::Float16:
      return train(row_values<columnar::Float16Array, Half>(data), dimension, k, params,
                   params.distance_type, random);
    case TypeId::Float32:
      return train(row_values<columnar::Float32Array, float>(data), dimension, k, params,
                   params.distance_type, random);
    case TypeId::Float64:
      return train(row_values<columnar::Float64Array, double>(data), dimension, k, params,
                   params.distance_type, random);
    // Only UInt8 with Hamming can arrive here, since the checks above refused every other
    // remaining type.
    default:
      return train(row_values<columnar::UInt8Array, std::uint8_t>(data), dimension, k, params,
                   DistanceType::Hamming, random);
  }
}

// The three float overloads share assign_float, which accepts L2 and Dot only. The byte overload
// further down has its own check and accepts Hamming only.
Result<MembershipAndLoss> compute_membership_and_loss(std::span<const Half> centroids,
                                                      std::span<const Half> data,
                                                      std::size_t dimension, DistanceType type) {
  return assign_float(centroids, data, dimension, type);
}
Result<MembershipAndLoss> compute_membership_and_loss(std::span<const float> centroids,
                                                      std::span<const float> data,
                                                      std::size_t dimension, DistanceType type) {
  return assign_float(centroids, data, dimension, type);
}
Result<MembershipAndLoss> compute_membership_and_loss(std::span<const double> centroids,
                                                      std::span<const double> data,
                                                      std::size_t dimension, DistanceType type) {
  return assign_float(centroids, data, dimension, type);
}
Result<MembershipAndLoss> compute_membership_and_loss(std::span<const std::uint8_t> centroids,
                                                      std::span<const std::uint8_t> data,
                                                      std::size_t dimension, DistanceType type) {
  if (type != DistanceType::Hamming) {
    return invalid_argument(
        fmt::format("KMeans: distance type {} is not supported for bit vectors", type));
  }
  // Bit counts are finite, so the largest float serves as the starting value here.
  return assign(centroids, data, dimension, type, std::numeric_limits<float>::max());
}

Result<std::vector<Half>> update_centroids(std::span<const Half> data, std::size_t dimension,
                                           std::size_t k, const Membership& membership) {
  return update_float(data, dimension, k, membership);
}
Result<std::vector<float>> update_centroids(std::span<const float> data, std::size_t dimension,
                                            std::size_t k, const Membership& membership) {
  return update_float(data, dimension, k, membership);
}
Result<std::vector<double>> update_centroids(std::span<const double> data, std::size_t dimension,
                                             std::size_t k, const Membership& membership) {
  return update_float(data, dimension, k, membership);
}

// Byte centroids are found by a majority vote on each bit. Unlike the float update, an empty
// cluster is neither split nor reported: its bytes stay null in the returned array.
Result<std::shared_ptr<const columnar::UInt8Array>> update_centroids(
    std::span<const std::uint8_t> data, std::size_t dimension, std::size_t k,
    const Membership& membership) {
  if (dimension == 0) return make_error(ErrorKind::InvalidInput, "KMeans: dimension is 0");
  // Listing the rows by cluster first lets each parallel task below read only its own members and
  // write only its own stretch of the result, without locks.
  std::vector<std::vector<std::size_t>> groups(k);
  const std::size_t rows = std::min(membership.size(), data.size() / dimension);
  for (std::size_t row = 0; row < rows; ++row) {
    if (membership[row] && *membership[row] < k) groups[*membership[row]].push_back(row);
  }
  std::vector<std::optional<std::uint8_t>> centroids(k * dimension);
  tbb::parallel_for(std::size_t{0}, k, [&](std::size_t j) {
    const auto& members = groups[j];
    if (members.empty()) return;  // null bytes
    // One counter per bit of the vector, with bit b of byte i at 8 * i + b. A first byte of 5
    // raises counters 0 and 2.
    std::vector<std::uint32_t> set(dimension * 8, 0);
    for (const std::size_t row : members) {
      const std::uint8_t* v = data.data() + row * dimension;
      for (std::size_t i = 0; i < dimension; ++i) {
        for (int b = 0; b < 8; ++b) set[8 * i + b] += (v[i] >> b) & 1;
      }
    }
    for (std::size_t i = 0; i < dimension; ++i) {
      std::uint8_t byte = 0;
      for (int b = 0; b < 8; ++b) {
        // Strict majority: a tie leaves the bit clear.
        if (2 * static_cast<std::size_t>(set[8 * i + b]) > members.size()) byte |= 1u << b;
      }
      centroids[j * dimension + i] = byte;
    }
  });
  return columnar::UInt8Array::from(std::span<const std::optional<std::uint8_t>>(centroids));
}

// Measures how unevenly the rows are spread over the clusters; 0 means equal sizes. The squared
// deviations are divided by the number of rows, not of clusters: sizes 4 and 0 have mean 2, sum 8
// and score sqrt(8 / 4), about 1.41. Rows without a cluster still count in n, which raises the
// mean. An empty membership would give 0 / 0, so NaN.
float spread_score(std::size_t k, const Membership& membership) {
  std::vector<std::uint64_t> counts(k, 0);
  for (const auto& cluster : membership) {
    if (cluster && *cluster < k) counts[*cluster] += 1;
  }
  const auto n = static_cast<float>(membership.size());
  const float mean = n / static_cast<float>(k);
  float sum = 0.0f;
  for (const std::uint64_t count : counts) {
    const float deviation = static_cast<float>(count) - mean;
    sum += deviation * deviation;
  }
  return std::sqrt(sum / n);
}

// Returns min(count, n) distinct indices in the order drawn, and advances the caller's generator.
// Memory grows with count rather than n, which matters when few rows are drawn from a large set.
std::vector<std::size_t> choose_distinct(base::Random& random, std::size_t n, std::size_t count) {
  // A Fisher–Yates shuffle of [0, n) stopped after `count` steps; only the displaced
  // positions are remembered.
  std::vector<std::size_t> chosen;
  chosen.reserve(count);
  std::unordered_map<std::size_t, std::size_t> moved;
  moved.reserve(count * 2);
  // A position that was never displaced still holds its own index, so only the exceptions need an
  // entry.
  const auto at = [&](std::size_t i) {
    const auto found = moved.find(i);
    return found == moved.end() ? i : found->second;
  };
  for (std::size_t i = 0; i < count && i < n; ++i) {
    const std::size_t j = i + static_cast<std::size_t>(random.below(n - i));
    // Must be read before the next statement overwrites position j. With n = 5, drawing j = 3 at i
    // = 0 picks 3 and stores 0 there; drawing j = 3 again at i = 1 picks 0 and stores 1. Later
    // draws start beyond i, so no index comes up twice.
    const std::size_t picked = at(j);
    moved[j] = at(i);
    chosen.push_back(picked);
  }
  return chosen;
}

}  // namespace quarn_linalg
