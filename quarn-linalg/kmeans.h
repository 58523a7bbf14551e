#pragma once

// k-means clustering. Two algorithms share one training loop: Lloyd's k-means over half-,
// single- and double-precision vectors under L2 or Dot, and k-modes (a strict bit majority)
// over byte vectors under Hamming. Several independent runs may be made; the run whose
// clusters are most evenly sized (the smallest `spread_score`) wins, an equal score keeping
// the earlier run.
//
// Assignment runs on the data-parallel pool (oneTBB), one row per item, each row writing its
// own slot, so memberships and losses are the same on every run and thread count. The float
// update, the splits of empty clusters, the convergence test and the choice of the best run
// are sequential on the calling thread. Every function is a pure function of its inputs
// (training draws its own random rows) and safe to call from several threads at once.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "platform/base/random.h"
#include "platform/columnar/array.h"
#include "quarn-linalg/distance.h"
#include "quarn-linalg/distance_type.h"
#include "quarn-linalg/error.h"

namespace quarn_linalg {

enum class KMeansInit : std::uint8_t {
  Random = 0,
  // Reserved in the record; training refuses it.
  KMeansPlusPlus = 1,
};

struct KMeansParams {
  // Training stops when |previous loss − loss| / loss falls below this.
  double tolerance = 0.0001;
  // Independent runs; at least 1.
  std::size_t redos = 1;
  // Iterations of one run; at least 1.
  std::uint32_t max_iters = 50;
  DistanceType distance_type = DistanceType::L2;
  KMeansInit init = KMeansInit::Random;
};

// A trained model. `centroids` holds k × dimension values of the training element type,
// centroid j at [j·dimension, (j+1)·dimension); for byte vectors a UInt8 array whose
// centroids of empty clusters are null (stored as 0).
struct KMeans {
  columnar::ArrayRef centroids;
  std::size_t dimension = 0;
  DistanceType distance_type = DistanceType::L2;
};

// One cluster id per row, in row order; none for a row with no finite distance to any
// centroid.
using Membership = std::vector<std::optional<std::uint32_t>>;

struct MembershipAndLoss {
  Membership membership;
  // Σ of each assigned row's distance, in double precision and row order.
  double loss = 0.0;
};

// Trains k centroids on the rows of `data`, a fixed-size list of Float16, Float32, Float64
// (L2 or Dot), or UInt8 with Hamming; the validity of its rows is not consulted. The first
// k initial centroids are k distinct rows drawn uniformly from a generator seeded from the
// operating system; every run draws the same rows.
//
// InvalidArgument: fewer rows than k; an element type or distance type it cannot train; a
// child of another type than the list declares; k, dimension, `max_iters` or `redos` of 0;
// the reserved initialisation; data in which no row gets a cluster.
Result<KMeans> kmeans_train(const columnar::FixedSizeListArray& data, std::size_t k,
                            const KMeansParams& params);
// The same with the generator given (tests fix it to make the drawn rows reproducible).
Result<KMeans> kmeans_train(const columnar::FixedSizeListArray& data, std::size_t k,
                            const KMeansParams& params, const base::Random& random);

// One assignment pass of the rows of `data` (vectors of `dimension` values back to back, a
// trailing partial vector ignored) to the nearest of `centroids` (same layout): the first
// strict minimum in centroid order. Float data takes L2 or Dot, bytes Hamming; another
// distance type is InvalidArgument, and a dimension of 0 InvalidInput.
Result<MembershipAndLoss> compute_membership_and_loss(std::span<const Half> centroids,
                                                      std::span<const Half> data,
                                                      std::size_t dimension, DistanceType type);
Result<MembershipAndLoss> compute_membership_and_loss(std::span<const float> centroids,
                                                      std::span<const float> data,
                                                      std::size_t dimension, DistanceType type);
Result<MembershipAndLoss> compute_membership_and_loss(std::span<const double> centroids,
                                                      std::span<const double> data,
                                                      std::size_t dimension, DistanceType type);
Result<MembershipAndLoss> compute_membership_and_loss(std::span<const std::uint8_t> centroids,
                                                      std::span<const std::uint8_t> data,
                                                      std::size_t dimension, DistanceType type);

// One update pass: each centroid is the mean of its rows, in the element type's arithmetic
// (half: every operation in single precision, rounded back to half). Empty clusters are
// filled by splitting the then-largest cluster into two copies scaled by (1 ± ε) of the
// element type, halving its count; more than 10 % empty clusters logs a warning first.
// InvalidArgument when no row has a cluster (nothing to split from).
Result<std::vector<Half>> update_centroids(std::span<const Half> data, std::size_t dimension,
                                           std::size_t k, const Membership& membership);
Result<std::vector<float>> update_centroids(std::span<const float> data, std::size_t dimension,
                                            std::size_t k, const Membership& membership);
Result<std::vector<double>> update_centroids(std::span<const double> data, std::size_t dimension,
                                             std::size_t k, const Membership& membership);

// The k-modes update of byte vectors: a centroid bit is set when strictly more than half of
// its cluster's rows have it set. A cluster without rows gets `dimension` null bytes; nothing
// is split.
Result<std::shared_ptr<const columnar::UInt8Array>> update_centroids(
    std::span<const std::uint8_t> data, std::size_t dimension, std::size_t k,
    const Membership& membership);

// √(Σⱼ (countⱼ − n/k)² / n) in single precision, n = membership.size(): how unevenly the
// rows spread over k clusters (smaller is more even).
float spread_score(std::size_t k, const Membership& membership);

// `count` distinct numbers in [0, n), uniformly chosen, in the order drawn (a partial
// shuffle; memory proportional to `count`). Requires count <= n.
std::vector<std::size_t> choose_distinct(base::Random& random, std::size_t n, std::size_t count);

}  // namespace quarn_linalg
