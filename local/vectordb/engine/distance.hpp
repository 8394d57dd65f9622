// Dense scoring kernels over contiguous float rows. Written as plain loops
// with independent accumulators so the compiler vectorises them (-O2/-O3
// with the target's SIMD width); results equal a float32 evaluation up to
// summation order.
#pragma once

#include <cmath>
#include <cstddef>

#include "collection_config.hpp"

namespace vectordb {

inline float dot(const float* a, const float* b, size_t n) {
  float acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  size_t i = 0;
  for (; i + 8 <= n; i += 8)
    for (size_t k = 0; k < 8; ++k) acc[k] += a[i + k] * b[i + k];
  float sum = 0;
  for (; i < n; ++i) sum += a[i] * b[i];
  for (float x : acc) sum += x;
  return sum;
}

inline float squared_l2(const float* a, const float* b, size_t n) {
  float acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  size_t i = 0;
  for (; i + 8 <= n; i += 8)
    for (size_t k = 0; k < 8; ++k) {
      float d = a[i + k] - b[i + k];
      acc[k] += d * d;
    }
  float sum = 0;
  for (; i < n; ++i) sum += (a[i] - b[i]) * (a[i] - b[i]);
  for (float x : acc) sum += x;
  return sum;
}

inline float manhattan(const float* a, const float* b, size_t n) {
  float sum = 0;
  for (size_t i = 0; i < n; ++i) sum += std::fabs(a[i] - b[i]);
  return sum;
}

// The score the API reports: similarity for Cosine/Dot, distance otherwise.
inline float score_dense(Distance d, const float* q, const float* row, size_t n) {
  switch (d) {
    case Distance::Cosine:
    case Distance::Dot: return dot(q, row, n);
    case Distance::Euclid: return std::sqrt(squared_l2(q, row, n));
    case Distance::Manhattan: return manhattan(q, row, n);
  }
  return 0;
}

}  // namespace vectordb
