// SparseResult: one sparse vector with the native core's truncation report.
//
// A plain mutable record that behaves as a Python dataclass would: a
// constructor over its fields, field-wise equality with another SparseResult,
// a readable repr, and no hash.
#pragma once

#include "kestrune/core/api.hpp"

#include <nanobind/nanobind.h>

namespace kestrune::sparse {

namespace nb = nanobind;

struct KESTRUNE_API SparseResult {
  nb::object indices;         // list of int
  nb::object values;          // list of float
  nb::object truncated;       // bool or None
  nb::object original_chars;  // int or None
  nb::object used_chars;      // int or None

  // Field-wise ==, or NotImplemented when `other` is not a SparseResult.
  static nb::object eq(const SparseResult& self, nb::handle other);
  std::string repr() const;

  // From one native reply object {"indices", "values", optional "truncated",
  // "original_chars", "used_chars"}; KeyError when either list is missing.
  static SparseResult from_reply(nb::handle reply);
};

}  // namespace kestrune::sparse
