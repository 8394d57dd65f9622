// kestrune.sparse: sparse embeddings from the native core.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "kestrune/core/py/leaks.hpp"
#include "kestrune/sparse/sparse_service.hpp"

namespace nb = nanobind;
namespace sp = kestrune::sparse;

// Setup runs before any class is bound and the finishing step after all of them, so additions to
// the module belong between the two calls.
NB_MODULE(sparse, m) {
  kestrune::py::configure_leak_report();
  sp::setup_sparse_module(m);

  // Held in a variable because two attributes are set on the class after its methods are bound.
  nb::class_<sp::SparseResult> result(m, "SparseResult",
      "A sparse vector (indices, values) with the native core's truncation report.");
  result
      .def("__init__",
           [](sp::SparseResult* self, nb::object indices, nb::object values, nb::object truncated,
              nb::object original_chars, nb::object used_chars) {
             // The five values are stored as the Python objects given, without conversion or a
             // check that indices and values have the same length. The initializer is positional,
             // so its order has to follow the struct's.
             new (self) sp::SparseResult{indices, values, truncated, original_chars, used_chars};
           },
           nb::arg("indices").none(), nb::arg("values").none(),
           nb::arg("truncated").none() = nb::none(), nb::arg("original_chars").none() = nb::none(),
           nb::arg("used_chars").none() = nb::none())
      .def_rw("indices", &sp::SparseResult::indices, nb::arg("value").none())
      .def_rw("values", &sp::SparseResult::values, nb::arg("value").none())
      .def_rw("truncated", &sp::SparseResult::truncated, nb::arg("value").none())
      .def_rw("original_chars", &sp::SparseResult::original_chars, nb::arg("value").none())
      .def_rw("used_chars", &sp::SparseResult::used_chars, nb::arg("value").none())
      .def("__eq__", &sp::SparseResult::eq, nb::arg("other").none())
      .def("__repr__", &sp::SparseResult::repr);
  // With None here, hash() on a result raises TypeError. Results compare through their own __eq__
  // and their fields can be assigned, so a hash by identity could differ between equal results.
  result.attr("__hash__") = nb::none();
  // Gives the order for positional patterns: case SparseResult(i, v) binds indices to i and values
  // to v. The names must match the bound attributes.
  result.attr("__match_args__") =
      nb::make_tuple("indices", "values", "truncated", "original_chars", "used_chars");

  // The profile properties have no setters, so Python can read the profile but not replace it. A
  // batch_size of None goes to embed_batch_list as it is.
  nb::class_<sp::SparseEmbeddingService>(m, "SparseEmbeddingService",
      "Sparse (BM25-style) embeddings from the native core under a versioned profile.")
      .def(nb::init<>())
      .def_prop_ro("profile_version", &sp::SparseEmbeddingService::profile_version)
      .def("embed_single", &sp::SparseEmbeddingService::embed_single, nb::arg("text").none())
      .def("embed_batch", &sp::SparseEmbeddingService::embed_batch, nb::arg("texts").none())
      .def("embed_batch_list", &sp::SparseEmbeddingService::embed_batch_list,
           nb::arg("texts").none(), nb::arg("batch_size").none() = nb::none())
      .def_prop_ro("_profile_json", &sp::SparseEmbeddingService::profile_json);

  m.def("get_sparse_service", &sp::get_sparse_service,
        "The process-wide SparseEmbeddingService, built on first use.");
  m.def("reset_sparse_service", &sp::reset_sparse_service,
        "Drops the process-wide service; the next get_sparse_service builds a new one.");

  // Runs last because the module's classes and functions are all in place only now.
  sp::finish_sparse_module(m);
}
