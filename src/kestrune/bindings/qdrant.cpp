// kestrune.storage.qdrant: the vector store over Qdrant's REST API.
#include <nanobind/nanobind.h>

#include "kestrune/storage/qdrant/models.hpp"

namespace nb = nanobind;
namespace qm = kestrune::qdrant::models;

NB_MODULE(qdrant, m) {
  nb::module_ models = m.def_submodule("models", "Qdrant request and reply models.");
  qm::define(models);
  nb::module_::import_("sys").attr("modules")["kestrune.storage.qdrant.models"] = models;
}
