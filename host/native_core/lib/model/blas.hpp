// The BLAS the encoders multiply with, loaded at the first product rather
// than with the module. OpenBLAS binds some fourteen thousand symbols as it
// loads: a cost every command importing the native core would pay on its
// critical path, most of them without ever running a model. Loaded on first
// use, it is paid by the thread that loads a model, without the GIL.
#pragma once

#include <cblas.h>

namespace kcore::model {

struct Blas {
  decltype(&cblas_sgemm) sgemm;
  decltype(&openblas_get_num_threads) get_num_threads;
  decltype(&openblas_set_num_threads) set_num_threads;
};

// The library's functions, loaded once (thread-safe). Throws
// std::runtime_error naming the library when it cannot be loaded.
const Blas& blas();

}  // namespace kcore::model
