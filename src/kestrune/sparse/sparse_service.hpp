// SparseEmbeddingService: BM25-style sparse vectors from the native core.
//
// The SparseProfile text sent with every call is fixed when the service is
// built; `profile_version` follows the setting on every access. The native
// core is the module kestrune.sparse imported at its own import, found as the
// module attribute `kestrune_core_py` at each call.
#pragma once

#include "kestrune/core/api.hpp"
#include "kestrune/sparse/sparse_result.hpp"

#include <nanobind/nanobind.h>

#include <string>

namespace kestrune::sparse {

namespace nb = nanobind;

class KESTRUNE_API SparseEmbeddingService {
 public:
  // Builds the profile from sparse_profile_version, sparse_max_text_chars and
  // code_pretokenize (with min_token_len 2) and logs which backend is used.
  SparseEmbeddingService();

  nb::object profile_version() const;
  SparseResult embed_single(nb::handle text) const;
  nb::list embed_batch(nb::handle texts) const;
  // `batch_size` is accepted for compatibility: all texts go in one call.
  nb::list embed_batch_list(nb::handle texts, nb::handle batch_size) const;

  const std::string& profile_json() const { return profile_json_; }

 private:
  std::string profile_json_;
};

// Module set-up at import: the native core, settings, logger. The binding
// adds the classes, then `finish_sparse_module` sets _sparse_service.
KESTRUNE_API void setup_sparse_module(nb::module_& m);
KESTRUNE_API void finish_sparse_module(nb::module_& m);

// The process-wide service, built on first use (through the class the module
// exposes) and kept until reset_sparse_service.
KESTRUNE_API nb::object get_sparse_service();
KESTRUNE_API void reset_sparse_service();

}  // namespace kestrune::sparse
