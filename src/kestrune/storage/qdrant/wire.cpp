#include "kestrune/storage/qdrant/wire.hpp"

#include "kestrune/core/py/json_write.hpp"
#include "kestrune/storage/qdrant/models.hpp"

namespace kestrune::qdrant {
namespace {

// The models: their non-None fields, in order.
void write_model(py::JsonWriter& writer, PyObject* o) {
  if (!models::is_model(o)) py::raise_not_serializable(o);
  nb::object fields = nb::getattr(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(o))), "_fields");
  writer.open_object(o);
  for (nb::handle name : fields) {
    nb::object value = nb::steal(PyObject_GetAttr(o, name.ptr()));
    if (!value.is_valid()) throw nb::python_error();
    if (!value.is_none()) writer.member(name.ptr(), value.ptr());
  }
  writer.close_object();
}

// Floats keep a point so that the server stores them as floats.
constexpr py::JsonWriteOptions kRequestBody{
    .floats = py::JsonWriteOptions::Floats::kShortestPoint,
    .big_ints = py::JsonWriteOptions::BigInts::kOverflow,
    .str_keys_only = true,
    .other = write_model,
};

}  // namespace

void write_json(std::string& out, nb::handle value) { py::append_json(out, value, kRequestBody); }

}  // namespace kestrune::qdrant
