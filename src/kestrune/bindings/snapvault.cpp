// kestrune.indexer.snapvault: compressed, hashed per-file content baselines.
#include <nanobind/nanobind.h>

#include "kestrune/indexer/snapvault.hpp"

namespace nb = nanobind;
namespace ix = kestrune::indexer;
using nb::arg;

namespace {

// An instance is its repository name; the operations live in the core.
struct Snapvault {
  // Kept as the Python object it was given, None included, with no conversion to a string. Python
  // can assign _repo_name, and since the methods read the field on each call, a new name redirects
  // all later operations of that instance.
  nb::object repo_name;
};

// Shortens the default for language in upsert, where None stands for a language that was not
// given.
nb::object none() { return nb::none(); }

}  // namespace

// The storage methods add the instance's repo_name to their arguments and call the core directly,
// so they return results and not coroutines.
NB_MODULE(snapvault, m) {
  ix::setup_snapvault_module(m);

  // The nb::sig texts only set the signature shown to users and stub generators. The parameters
  // are plain handles that also admit None, so a value of the wrong type gets through to the core
  // function, which has to deal with it. The size and compression methods do not use the
  // instance's name.
  nb::class_<Snapvault>(m, "Snapvault",
                        "Compressed, hashed baselines of one repository's files in the graph store.")
      .def("__init__", [](Snapvault* self, nb::object repo_name) { new (self) Snapvault{repo_name}; },
           arg("repo_name").none(), nb::sig("def __init__(self, repo_name: str) -> None"))
      .def_rw("_repo_name", &Snapvault::repo_name, arg("value").none())
      .def("_max_file_bytes", [](const Snapvault&) { return ix::max_file_bytes(); },
           nb::sig("def _max_file_bytes(self) -> int"))
      .def("_compress_text", [](const Snapvault&, nb::handle content) { return ix::compress_text(content); },
           arg("content").none(), nb::sig("def _compress_text(self, content: str) -> str"))
      .def("_decompress_text",
           [](const Snapvault&, nb::handle payload) { return ix::decompress_text(payload); },
           arg("payload").none(), nb::sig("def _decompress_text(self, payload: str) -> str | None"))
      .def("get",
           [](const Snapvault& s, nb::handle file_path) { return ix::get_baseline(s.repo_name, file_path); },
           arg("file_path").none(),
           nb::sig("def get(self, file_path: str) -> dict[str, object] | None"))
      .def("upsert",
           [](const Snapvault& s, nb::handle file_path, nb::handle content, nb::handle language) {
             // The argument order differs from the tuple shown for upsert_batch only by the
             // repository name, which comes first here and is given once for a whole batch.
             return ix::upsert_baseline(s.repo_name, file_path, content, language);
           },
           arg("file_path").none(), arg("content").none(), arg("language").none() = none(),
           nb::sig("def upsert(self, file_path: str, content: str, language: str | None = None) -> bool"))
      .def("upsert_batch",
           [](const Snapvault& s, nb::handle items) { return ix::upsert_baselines(s.repo_name, items); },
           arg("items").none(),
           nb::sig("def upsert_batch(self, items: collections.abc.Iterable[tuple[str, str, str | None]]) -> int"))
      .def("delete",
           [](const Snapvault& s, nb::handle file_path) { return ix::delete_baseline(s.repo_name, file_path); },
           arg("file_path").none(), nb::sig("def delete(self, file_path: str) -> int"))
      .def("move",
           [](const Snapvault& s, nb::handle old_path, nb::handle new_path) {
             // Both paths are passed with the same repository name, so a move stays within one
             // repository.
             return ix::move_baseline(s.repo_name, old_path, new_path);
           },
           arg("old_path").none(), arg("new_path").none(),
           nb::sig("def move(self, old_path: str, new_path: str) -> bool"));
}
