#pragma once

// BM25 as the full-text index scores with it, k1 = 1.2 and b = 0.75, in 32-bit floats and
// evaluated step by step in one fixed order: the max scores stored with the posting lists
// must equal, bit for bit, the largest contribution the search computes for the same row.

#include <cmath>
#include <cstdint>

namespace quarn_index {

inline constexpr float kBm25B = 0.75f;
inline constexpr float kBm25OneMinusB = 0.25f;
inline constexpr float kBm25K1 = 1.2f;
inline constexpr float kBm25K1PlusOne = 2.2f;

// ln((N - n + 0.5) / (n + 0.5) + 1) for a token in n of N documents; the counts become
// floats first.
inline float bm25_idf(uint64_t posting_len, uint64_t doc_count) {
  const auto n = static_cast<float>(posting_len);
  float idf = static_cast<float>(doc_count) - n;
  idf = idf + 0.5f;
  idf = idf / (n + 0.5f);
  idf = idf + 1.0f;
  return std::log(idf);
}

// tf / (((dl × 0.75) / avgdl + 0.25) × 1.2 + tf).
inline float bm25_term_weight(float frequency, float doc_length, float average_length) {
  float norm = doc_length * kBm25B;
  norm = norm / average_length;
  norm = norm + kBm25OneMinusB;
  norm = norm * kBm25K1;
  norm = norm + frequency;
  return frequency / norm;
}

// A token's contribution to a row: (idf × 2.2) × the term weight; `idf_weight` is idf × 2.2.
inline float bm25_contribution(float idf_weight, float frequency, float doc_length,
                               float average_length) {
  return idf_weight * bm25_term_weight(frequency, doc_length, average_length);
}

}  // namespace quarn_index
