/*
 * Binds the watcher's Python dependencies as attributes of its module and reads them back by name
 * on each call, so a name replaced on the module takes effect at the next bound(). init_module
 * must run first, because the lookups go through the handle it stores.
 */
#include "kestrune/watcher/module.hpp"

namespace kestrune::watcher {
namespace {

PyObject* g_module = nullptr;  // kept for the life of the process

}  // namespace

void init_module(nb::module_& m) {
  g_module = m.ptr();
  // ptr() only borrows; this extra reference, never released, keeps module() valid once m is gone.
  Py_INCREF(g_module);
  m.attr("asyncio") = nb::module_::import_("asyncio");
  m.attr("logging") = nb::module_::import_("logging");
  m.attr("Path") = nb::module_::import_("pathlib").attr("Path");
  nb::module_ watch_library = nb::module_::import_("watchfiles");
  m.attr("awatch") = watch_library.attr("awatch");
  m.attr("Change") = watch_library.attr("Change");
  m.attr("IndexingPipeline") = nb::module_::import_("kestrune.indexer.pipeline").attr("IndexingPipeline");
  m.attr("get_arango") = nb::module_::import_("kestrune.storage.arango").attr("get_arango");
  nb::module_ redis = nb::module_::import_("kestrune.storage.redis");
  for (const char* name : {"IndexLock", "IndexingLockError", "LockLostError", "get_redis"}) {
    m.attr(name) = redis.attr(name);
  }
  m.attr("logger") = nb::module_::import_("logging").attr("getLogger")("kestrune.watcher");
}

nb::handle module() { return g_module; }

nb::object bound(const char* name) { return module().attr(name); }

py::Logger& logger() {
  static py::Logger log("kestrune.watcher");
  return log;
}

}  // namespace kestrune::watcher
