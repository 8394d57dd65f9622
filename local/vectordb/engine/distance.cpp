/*
 * Adds up products or squared differences of two float rows, in blocks of 32 with a partial sum
 * per lane.
 */
#include "distance.hpp"

namespace vectordb {

// 32 lanes: four AVX2 registers of partial sums, enough independent
// additions to keep the multiply-add units busy.
#if defined(__x86_64__) && defined(__GNUC__)
#define VECTORDB_KERNEL __attribute__((target_clones("arch=x86-64-v3", "default")))
#else
#define VECTORDB_KERNEL
#endif

VECTORDB_KERNEL float dot(const float* a, const float* b, size_t n) {
  float acc[32] = {};
  size_t i = 0;
  for (; i + 32 <= n; i += 32)
    for (size_t k = 0; k < 32; ++k) acc[k] += a[i + k] * b[i + k];
  float sum = 0;
  // Takes the elements after the last full block: for n = 70 the blocks cover 0 to 63 and this
  // loop 64 to 69. Below 32 it does all the work.
  for (; i < n; ++i) sum += a[i] * b[i];
  for (float x : acc) sum += x;
  return sum;
}

VECTORDB_KERNEL float squared_l2(const float* a, const float* b, size_t n) {
  float acc[32] = {};
  size_t i = 0;
  for (; i + 32 <= n; i += 32)
    for (size_t k = 0; k < 32; ++k) {
      float d = a[i + k] - b[i + k];
      acc[k] += d * d;
    }
  float sum = 0;
  for (; i < n; ++i) sum += (a[i] - b[i]) * (a[i] - b[i]);
  for (float x : acc) sum += x;
  return sum;
}

}  // namespace vectordb
