// The repository's commit settings, read from the registry at every start of
// `watch` and put on the pipeline. Commit summaries are always off for the
// watcher.
#include "kestrune/core/py/errors.hpp"
#include "kestrune/core/py/truth.hpp"
#include "kestrune/watcher/file_watcher.hpp"
#include "kestrune/watcher/module.hpp"

namespace kestrune::watcher {
namespace {

// The stored RepoConfig, or an empty dict when there is none or reading fails.
nb::dict stored_repo_config(nb::handle repo_name) {
  try {
    nb::object config = bound("get_arango")().attr("get_repo_config")(repo_name);
    if (!config.is_none() && py::truthy(config)) return nb::borrow<nb::dict>(config);
  } catch (nb::python_error& e) {
    if (!py::is_ordinary_error(e)) throw;
  }
  return nb::dict();
}

}  // namespace

void FileWatcher::load_commit_settings(Self self) {
  FileWatcher& w = nb::cast<FileWatcher&>(self);
  nb::dict config = stored_repo_config(w.repo_name);
  nb::object ingest = nb::bool_(true);
  if (!w.ingest_commits.is_none()) {
    ingest = w.ingest_commits;
  } else if (config.contains("ingest_commits")) {
    ingest = config["ingest_commits"];
  }
  nb::object embed = config.contains("embed_commits") ? config["embed_commits"] : nb::object(nb::bool_(false));
  nb::object limit = config.contains("commit_limit") ? config["commit_limit"] : nb::object(nb::none());
  w.pipeline.attr("_ingest_commits") = ingest;
  w.pipeline.attr("_summarize_commits") = false;
  w.pipeline.attr("_embed_commits") = py::truthy(embed);
  w.pipeline.attr("_commit_limit") = py::truthy(limit) ? limit : nb::object(nb::int_(kDefaultCommitLimit));
}

}  // namespace kestrune::watcher
