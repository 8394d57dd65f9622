/*
 * Turns one parsed reply of the native core into a SparseResult and gives that record its Python
 * equality and repr. The fields stay Python objects throughout, so comparing and printing follow
 * Python's own rules for them.
 */
#include "kestrune/sparse/sparse_result.hpp"

#include <nanobind/stl/string.h>

namespace kestrune::sparse {
namespace {

nb::object get(nb::handle reply, const char* key) {
  return reply.attr("get")(key);
}

}  // namespace

nb::object SparseResult::eq(const SparseResult& self, nb::handle other) {
  // NotImplemented lets Python try the other operand and then fall back to identity, so == with a
  // foreign type gives False instead of an error.
  if (!nb::isinstance<SparseResult>(other)) return nb::borrow(Py_NotImplemented);
  const SparseResult& o = nb::cast<const SparseResult&>(other);
  nb::tuple a = nb::make_tuple(self.indices, self.values, self.truncated, self.original_chars,
                               self.used_chars);
  nb::tuple b = nb::make_tuple(o.indices, o.values, o.truncated, o.original_chars, o.used_chars);
  return nb::bool_(a.equal(b));
}

std::string SparseResult::repr() const {
  auto r = [](const nb::object& v) { return nb::cast<std::string>(nb::repr(v)); };
  return "SparseResult(indices=" + r(indices) + ", values=" + r(values) + ", truncated=" +
         r(truncated) + ", original_chars=" + r(original_chars) + ", used_chars=" + r(used_chars) +
         ")";
}

SparseResult SparseResult::from_reply(nb::handle reply) {
  SparseResult out;
  out.indices = reply["indices"];
  out.values = reply["values"];
  // Read through get, so an absent key becomes None, where the subscripts above raise.
  out.truncated = get(reply, "truncated");
  out.original_chars = get(reply, "original_chars");
  out.used_chars = get(reply, "used_chars");
  return out;
}

}  // namespace kestrune::sparse
