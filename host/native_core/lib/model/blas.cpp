#include "lib/model/blas.hpp"

#include "kestrune/core/shared_library.hpp"

namespace kcore::model {
namespace {

Blas load() {
  const kestrune::SharedLibrary lib("BLAS", KC_BLAS_LIBRARY);
  Blas b{};
  lib.bind("cblas_sgemm", b.sgemm);
  lib.bind("openblas_get_num_threads", b.get_num_threads);
  lib.bind("openblas_set_num_threads", b.set_num_threads);
  return b;
}

}  // namespace

const Blas& blas() {
  static const Blas loaded = load();  // a failed load throws, and is tried again next time
  return loaded;
}

}  // namespace kcore::model
