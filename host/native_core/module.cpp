// kestrune_core_py: the host's native core. Every operation is synchronous,
// takes and returns text, and runs with the GIL released.
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/string_view.h>

#include "kestrune/core/net/curl_library.hpp"
#include "kestrune/core/py/gil.hpp"
#include "kestrune/core/py/leaks.hpp"
#include "lib/model/model_files.hpp"
#include "lib/ops.hpp"

namespace nb = nanobind;
namespace ops = kcore::ops;

NB_MODULE(kestrune_core_py, m) {
  kestrune::py::configure_leak_report();
  // Model downloads announce their size on the embeddings' logger. A failed
  // log write must not fail the download: its error is dropped.
  kcore::model::set_download_notice([](const std::string& line) {
    nb::gil_scoped_acquire gil;
    try {
      nb::module_::import_("logging").attr("getLogger")("kestrune.embeddings").attr("info")("%s", line);
    } catch (const nb::python_error&) {
    }
  });
  // Whether and how a model not found is downloaded: the host's settings
  // object as it is at that moment (a program without the host package: the
  // environment). An error reading it (a setting of the wrong type) fails
  // the load with its message.
  kcore::model::set_source_reader([] {
    nb::gil_scoped_acquire gil;
    kcore::model::ModelSource source;
    try {
      nb::object settings;
      try {
        settings = nb::module_::import_("kestrune.config").attr("settings");
      } catch (const nb::python_error& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        return source;
      }
      auto read = [&](const char* key) { return nb::getattr(settings, key, nb::none()); };
      if (nb::object v = read("model_downloads"); !v.is_none()) source.downloads = nb::cast<bool>(nb::bool_(v));
      if (nb::object v = read("model_hub_url"); !v.is_none()) source.hub_url = nb::cast<std::string>(nb::str(v));
      if (nb::object v = read("model_download_timeout"); !v.is_none())
        source.timeout_seconds = nb::cast<double>(nb::float_(v));
      if (nb::object v = read("model_download_max_mb"); !v.is_none()) {
        const int64_t mb = nb::cast<int64_t>(nb::int_(v));
        source.max_bytes = mb <= 0 ? 0 : mb >= (int64_t(1) << 43) ? UINT64_MAX : uint64_t(mb) << 20;
      }
    } catch (const nb::python_error& e) {
      throw std::runtime_error(std::string("cannot read the model download settings: ") + e.what());
    } catch (const nb::cast_error&) {
      throw std::runtime_error("cannot read the model download settings: a value of the wrong type");
    }
    return source;
  });
  m.doc() = "kestrune native core: git history, ignore rules, change detection, embeddings, reranking";
  using release = nb::call_guard<kestrune::py::ReleaseGil>;
  m.def("handshake", &ops::handshake, release());
  m.def("scan_commits", &ops::scan_commits, nb::arg("request"), release());
  m.def("commit_diff_stat", &ops::commit_diff_stat, nb::arg("repo_path"), nb::arg("sha"), release());
  m.def("file_history", &ops::file_history, nb::arg("request"), release());
  m.def("author_dates", &ops::author_dates, nb::arg("request"), release());
  m.def("repository_root", &ops::repository_root, nb::arg("path"), release());
  m.def("should_index_path", &ops::should_index_path, nb::arg("request"), release());
  m.def("language_for_path", &ops::language_for_path, nb::arg("path"), release());
  m.def("language_for_path_with_mappings", &ops::language_for_path_with_mappings, nb::arg("path"),
        nb::arg("mappings"), release());
  m.def("set_custom_lang_mappings", &ops::set_custom_lang_mappings, nb::arg("mappings"), release());
  m.def("invalidate_ignore_cache", &ops::invalidate_ignore_cache, nb::arg("repo_root"), release());
  m.def("detect_changes_from_repo", &ops::detect_changes_from_repo, nb::arg("request"), release());
  m.def("scan_config_fingerprint", &ops::scan_config_fingerprint, nb::arg("scan_config"), release());
  m.def("sparse_embed_single", &ops::sparse_embed_single, nb::arg("text"), nb::arg("profile"), release());
  m.def("sparse_embed_batch", &ops::sparse_embed_batch, nb::arg("texts"), nb::arg("profile"), release());
  m.def("local_embed_single", &ops::local_embed_single, nb::arg("text"), nb::arg("model"), release());
  m.def("local_embed_batch", &ops::local_embed_batch, nb::arg("request"), release());
  m.def("rerank_scores", &ops::rerank_scores, nb::arg("request"), release());
  // The HTTP library, loaded at the first request otherwise: a command that
  // knows it will make requests loads it on a thread of its own meanwhile.
  m.def("load_http_library", [] { kestrune::net::curl(); }, release());
}
