// The processor's construction, its run over the three stages, and the log
// form of statistics.
#include "kestrune/git/commit_processor.hpp"

#include <nanobind/stl/string.h>

#include <initializer_list>
#include <string>

#include "kestrune/core/aio/nb_task.hpp"
#include "kestrune/core/py/errors.hpp"
#include "kestrune/git/stage_support.hpp"

namespace kestrune::git {

namespace {

// Awaits `self.<method>(**kwargs)`.
aio::Task<nb::object> await_method(nb::object self, const char* method, nb::dict kwargs) {
  // The awaitable is held in a local of the coroutine frame, so it stays alive while the task is
  // suspended. The method name is a bare pointer and is used only before the first suspension.
  nb::object pending = self.attr(method)(**kwargs);
  nb::object result = co_await aio::awaitable(pending);
  co_return result;
}

// A stage map's count, 0 when absent; its value converted with int().
int64_t count_of(nb::handle stats, const char* key) {
  // The default covers an absent key only; a stored None fails in the int() conversion.
  nb::object value = stats.attr("get")(key, 0);
  return nb::cast<int64_t>(nb::int_(value));
}

// The set of the stages' shas: each element of a "commit_shas" list,
// str()-converted and stripped; blanks dropped.
nb::object run_shas(std::initializer_list<nb::handle> stage_stats) {
  // Being a set, it holds a commit once however many stages report it: lists [a, b] and [b, " c "]
  // give a, b and c.
  nb::object shas = nb::steal(PySet_New(nullptr));
  if (!shas.is_valid()) throw nb::python_error();
  for (nb::handle stats : stage_stats) {
    nb::object listed = stats.attr("get")("commit_shas");
    // An absent key gives None, which is skipped here, as is any other value that is not a list.
    if (!nb::isinstance<nb::list>(listed)) continue;
    for (nb::handle sha : nb::borrow<nb::list>(listed)) {
      nb::object text = nb::str(sha).attr("strip")();
      if (truthy(text) && PySet_Add(shas.ptr(), text.ptr()) < 0) throw nb::python_error();
    }
  }
  return shas;
}

// a + b + ... with Python's addition.
nb::object sum(std::initializer_list<nb::object> values) {
  // Starting from 0 makes an empty list sum to 0, and Python integers cannot overflow.
  nb::object total = nb::int_(0);
  for (const nb::object& v : values) {
    total = nb::steal(PyNumber_Add(total.ptr(), v.ptr()));
    if (!total.is_valid()) throw nb::python_error();
  }
  return total;
}

// Stands in for the embed stage's result when that stage does not run, so process_commits_task
// reads the same keys either way.
nb::dict fallback_embed_stats() {
  nb::dict d;
  d["commits_embedded"] = 0;
  d["errors"] = 0;
  d["latest_embedded_commit_sha"] = nb::none();
  d["commit_shas"] = nb::list();
  return d;
}

// The same for the summary stage. It has no "commits_embedded" key, which count_of reads as 0.
nb::dict fallback_summary_stats() {
  nb::dict d;
  d["commits_summarized"] = 0;
  d["errors"] = 0;
  d["latest_summarized_commit_sha"] = nb::none();
  d["commit_shas"] = nb::list();
  return d;
}

}  // namespace

CommitProcessor::CommitProcessor(nb::handle repo_path_arg, nb::handle repo_name_arg) {
  nb::object path_cls = nb::module_::import_("pathlib").attr("Path");
  repo_path = path_cls(repo_path_arg);
  // Empty text is treated like None. A path of "." then takes the name of the current directory,
  // while "/" resolves to an empty name and is refused.
  if (!repo_name_arg.is_none() && truthy(repo_name_arg)) {
    repo_name = nb::borrow(repo_name_arg);
  } else {
    repo_name = repo_path.attr("resolve")().attr("name");
    if (!truthy(repo_name)) {
      py::raise(PyExc_ValueError,
                "Cannot name the repository at '" + nb::cast<std::string>(nb::str(repo_path)) +
                    "': its resolved path has no last component; pass repo_name");
    }
  }
  // The services come after the name check, so a path that gives no name fails before either is
  // requested. Both getters are read from the module, so a replacement bound there is used.
  nb::handle m = commits_module();
  llm = m.attr("get_llm_service")();
  embedder = m.attr("get_embedding_service")();
}

namespace {

// The stages run strictly in turn because the later two look up commits in the store, where ingest
// puts them. Each gets the same limit, time bound and cursor. An exception from one stage ends the
// run and the following stages do not start. The reference to the processor stays valid across
// suspensions because the frame owns self.
aio::Task<nb::object> process_commits_task(nb::object self, nb::object limit,
                                                       nb::object since, nb::object since_sha,
                                                       nb::object summarize,
                                                       nb::object embed_commits,
                                                       nb::object batch_size) {
  CommitProcessor& p = processor_of(self);
  logger().info("Processing commits for %s", nb::str(p.repo_path));
  const bool embed = truthy(embed_commits);

  nb::dict ingest_args;
  ingest_args["limit"] = limit;
  ingest_args["since"] = since;
  ingest_args["since_sha"] = since_sha;
  ingest_args["embed_commits"] = embed_commits;
  ingest_args["batch_size"] = batch_size;
  nb::object ingest = co_await await_method(self, "ingest_commits", ingest_args);

  nb::object embedded = fallback_embed_stats();
  nb::object summarized = fallback_summary_stats();
  if (embed) {
    // This stage takes no embed_commits argument, so it needs its own map; the summary stage below
    // reuses the ingest one.
    nb::dict args;
    args["limit"] = limit;
    args["since"] = since;
    args["since_sha"] = since_sha;
    args["batch_size"] = batch_size;
    embedded = co_await await_method(self, "embed_missing_commits", args);
  }
  if (truthy(summarize)) {
    summarized = co_await await_method(self, "summarize_commits", ingest_args);
  }

  // This is not the sum of the stages' counts. A commit can be embedded at ingest and again with
  // its summary, so the store is asked how many of the run's commits have a vector. It stays 0
  // when embedding is off.
  nb::object commits_embedded = nb::int_(0);
  if (embed) {
    nb::object shas = run_shas({ingest, embedded, summarized});
    if (nb::len(shas) > 0) {
      // Sorting turns the set into a list with a repeatable order.
      nb::object sorted = nb::module_::import_("builtins").attr("sorted")(shas);
      commits_embedded = graph_store().attr("count_commits_with_embeddings")(
          nb::arg("repo") = p.repo_name, nb::arg("commit_shas") = sorted);
    } else {
      // With no shas to ask about, the stages' own counts are added instead: 2, 1 and 0 give 3.
      commits_embedded = nb::int_(count_of(ingest, "commits_embedded") +
                                  count_of(embedded, "commits_embedded") +
                                  count_of(summarized, "commits_embedded"));
    }
  }

  nb::dict stats;
  stats["commits_processed"] = ingest.attr("get")("commits_ingested", 0);
  stats["commits_embedded"] = commits_embedded;
  stats["commits_summarized"] = summarized.attr("get")("commits_summarized", 0);
  // Errors are added per stage, so a commit that failed in two stages counts twice.
  stats["errors"] = sum({ingest.attr("get")("errors", 0), embedded.attr("get")("errors", 0),
                         summarized.attr("get")("errors", 0)});
  // A key missing from a stage's map gives None here.
  stats["latest_commit_sha"] = ingest.attr("get")("latest_commit_sha");
  stats["latest_embedded_commit_sha"] = embedded.attr("get")("latest_embedded_commit_sha");
  stats["latest_summarized_commit_sha"] = summarized.attr("get")("latest_summarized_commit_sha");
  logger().info("Commit processing complete: %s", compact_commit_stats(stats));
  co_return stats;
}

}  // namespace

nb::object CommitProcessor::process_commits(nb::object self, nb::object limit,
                                                       nb::object since, nb::object since_sha,
                                                       nb::object summarize,
                                                       nb::object embed_commits,
                                                       nb::object batch_size) {
  return aio::to_python(process_commits_task(self, limit, since, since_sha, summarize, embed_commits, batch_size));
}

nb::dict compact_commit_stats(nb::handle stats) {
  // The copy keeps the caller's map intact: the deletion below touches only the copy, and the list
  // itself is not changed.
  nb::dict copy = nb::borrow<nb::dict>(nb::module_::import_("builtins").attr("dict")(stats));
  PyObject* shas = PyDict_GetItemString(copy.ptr(), "commit_shas");  // borrowed
  if (shas && PyList_Check(shas)) {
    // The size is read before the deletion, since the pointer is borrowed from the entry being
    // removed. A list of three shas becomes a count of 3.
    copy["commit_shas_count"] = PyList_GET_SIZE(shas);
    if (PyDict_DelItemString(copy.ptr(), "commit_shas") < 0) throw nb::python_error();
  }
  return copy;
}

namespace {

aio::Task<nb::object> process_repository_commits_task(nb::object repo_path, nb::object limit,
                                                 nb::object summarize) {
  // The class is looked up on the module, so a replacement bound there is the one built. Arguments
  // other than limit and summarize are left to the method's defaults.
  nb::object processor = commits_module().attr("CommitProcessor")(repo_path);
  nb::dict args;
  args["limit"] = limit;
  args["summarize"] = summarize;
  nb::object result = co_await await_method(processor, "process_commits", args);
  co_return result;
}

}  // namespace

nb::object process_repository_commits(nb::object repo_path, nb::object limit,
                                                 nb::object summarize) {
  return aio::to_python(process_repository_commits_task(repo_path, limit, summarize));
}

// These names must be bound before the first processor is built, since its constructor reads both
// service getters from the module.
void setup_commits_module(nb::module_& m) {
  m.attr("logger") = nb::module_::import_("logging").attr("getLogger")("kestrune.git.commits");
  m.attr("settings") = nb::module_::import_("kestrune.config").attr("settings");
  m.attr("get_embedding_service") =
      nb::module_::import_("kestrune.embeddings").attr("get_embedding_service");
  m.attr("get_llm_service") = nb::module_::import_("kestrune.llm").attr("get_llm_service");
  m.attr("get_arango") = nb::module_::import_("kestrune.storage.arango").attr("get_arango");
}

}  // namespace kestrune::git
