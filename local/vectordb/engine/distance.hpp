// Dense scoring kernels over contiguous float rows. Plain loops with
// independent accumulators that the compiler vectorises; each kernel is
// built twice (AVX2/FMA and the baseline) and picked once per process by
// the CPU it runs on. Results equal a float32 evaluation up to summation
// order.
#pragma once

#include <cmath>
#include <cstddef>

#include "collection_config.hpp"

namespace vectordb {

float dot(const float* a, const float* b, size_t n);
float squared_l2(const float* a, const float* b, size_t n);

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
