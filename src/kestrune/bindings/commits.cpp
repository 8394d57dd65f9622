// kestrune.git.commits: commit history ingestion, summaries and commit vectors.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "kestrune/core/aio/nb_task.hpp"
#include "kestrune/git/commit_processor.hpp"

namespace nb = nanobind;
namespace git = kestrune::git;
using P = git::CommitProcessor;
using Self = nb::pointer_and_handle<P>;

// Types shown in the stubs: a commit window (at most `limit` commits, after
// `since` or after the commit `since_sha`) and the statistics maps the runs
// resolve to.
#define WINDOW "limit: int = 1000, since: datetime.datetime | None = None, since_sha: str | None = None"
// These macros are string literals, which the compiler joins with the neighbouring literals inside
// nb::sig. They change only the signature that is shown, not what a method accepts.
#define STATS "collections.abc.Coroutine[typing.Any, typing.Any, dict[str, typing.Any]]"
#define PATH "str | os.PathLike[str]"

// The coroutine methods below follow one pattern: the lambda takes self together with its Python
// handle, and passes an owning reference and the untouched Python arguments to a static function
// of P. Conversion and checking of the arguments therefore happen behind that call. The signatures
// are written by hand, so a changed default must be changed both in nb::arg and in the nb::sig
// text.
NB_MODULE(commits, m) {
  m.doc() =
      "Commit history of one repository turned into commit documents, commit edges, commit vectors "
      "and commit summaries in the graph store.\n\n"
      "A CommitProcessor made without a repo_name is named after the last component of its path once "
      "resolved, not of the path as given: CommitProcessor('.') is named after the current directory "
      "and a symbolic link after the directory it leads to, so that one checkout keeps one name "
      "whichever path reaches it.";
  // Runs before the class and the functions are registered, so it cannot rely on finding them in
  // the module.
  git::setup_commits_module(m);
  auto none = [] { return nb::none(); };

  // dynamic_attr gives the instances a dictionary, so Python code can set further attributes on a
  // processor or shadow one of its methods on a single instance. The four underscore attributes
  // below are different: they read and write the C++ members directly.
  nb::class_<P>(m, "CommitProcessor", nb::dynamic_attr(),
      "Turns one repository's git history into commit documents, edges, vectors and summaries.")
      .def(nb::init<nb::handle, nb::handle>(), nb::arg("repo_path"),
           nb::arg("repo_name").none() = none(),
           nb::sig("def __init__(self, repo_path: " PATH ", repo_name: str | None = None) -> None"))
      .def_rw("_repo_path", &P::repo_path)
      .def_rw("_repo_name", &P::repo_name)
      .def_rw("_llm", &P::llm)
      .def_rw("_embedder", &P::embedder)
      .def("process_commits",
           [](Self self, nb::object limit, nb::object since, nb::object since_sha,
              nb::object summarize, nb::object embed_commits, nb::object batch_size) {
             // nb::borrow turns the bare handle into a counted reference. The call returns a
             // coroutine that runs later, and with its own reference it can keep the processor
             // alive even if the caller drops it, as in awaiting
             // CommitProcessor(path).process_commits().
             return P::process_commits(nb::borrow(self.h), limit, since, since_sha, summarize,
                                       embed_commits, batch_size);
           },
           nb::arg("limit").none() = 1000, nb::arg("since").none() = none(),
           nb::arg("since_sha").none() = none(), nb::arg("summarize").none() = true,
           nb::arg("embed_commits").none() = false, nb::arg("batch_size").none() = 10,
           nb::sig("def process_commits(self, " WINDOW ", summarize: bool = True, "
                   "embed_commits: bool = False, batch_size: int = 10) -> " STATS))
      .def("ingest_commits",
           [](Self self, nb::object limit, nb::object since, nb::object since_sha,
              nb::object embed_commits, nb::object batch_size) {
             // Takes the same commit window as process_commits but has no summarize switch. The
             // positions after since_sha therefore shift: the fourth argument is embed_commits
             // here and summarize there.
             return P::ingest_commits(nb::borrow(self.h), limit, since, since_sha, embed_commits,
                                      batch_size);
           },
           nb::arg("limit").none() = 1000, nb::arg("since").none() = none(),
           nb::arg("since_sha").none() = none(), nb::arg("embed_commits").none() = false,
           nb::arg("batch_size").none() = 10,
           nb::sig("def ingest_commits(self, " WINDOW ", embed_commits: bool = False, "
                   "batch_size: int = 10) -> " STATS))
      .def("summarize_commits",
           [](Self self, nb::object limit, nb::object since, nb::object since_sha,
              nb::object embed_commits, nb::object batch_size) {
             // Same parameters and defaults as ingest_commits, so the two can be called in turn
             // over one window with the same arguments.
             return P::summarize_commits(nb::borrow(self.h), limit, since, since_sha,
                                         embed_commits, batch_size);
           },
           nb::arg("limit").none() = 1000, nb::arg("since").none() = none(),
           nb::arg("since_sha").none() = none(), nb::arg("embed_commits").none() = false,
           nb::arg("batch_size").none() = 10,
           nb::sig("def summarize_commits(self, " WINDOW ", embed_commits: bool = False, "
                   "batch_size: int = 10) -> " STATS))
      .def("embed_missing_commits",
           [](Self self, nb::object limit, nb::object since, nb::object since_sha,
              nb::object batch_size) {
             // There is no embed_commits switch, as embedding is the purpose of the call. The
             // fourth positional argument is thus batch_size.
             return P::embed_missing_commits(nb::borrow(self.h), limit, since, since_sha,
                                             batch_size);
           },
           nb::arg("limit").none() = 1000, nb::arg("since").none() = none(),
           nb::arg("since_sha").none() = none(), nb::arg("batch_size").none() = 10,
           nb::sig("def embed_missing_commits(self, " WINDOW ", batch_size: int = 10) -> " STATS))
      .def("_load_commits", &P::load_commits, nb::arg("limit").none(), nb::arg("since").none(),
           nb::arg("since_sha").none())
      .def("_build_ingest_payload", &P::build_ingest_payload, nb::arg("commit").none())
      .def("_summarize_commit",
           [](Self self, nb::object commit) {
             // The commit is passed on as it came, None included. No signature text is given for
             // this method, so nanobind generates one from the C++ types.
             return P::summarize_commit(nb::borrow(self.h), commit);
           },
           nb::arg("commit").none())
      .def("_embed_commit_text",
           [](Self self, nb::object message, nb::object summary) {
             // The message and the summary are separate and may both be None, so a commit without
             // a summary can be passed without a placeholder text.
             return P::embed_commit_text(nb::borrow(self.h), message, summary);
           },
           nb::arg("message").none(), nb::arg("summary").none())
      .def("_get_commit_diff", &P::get_commit_diff, nb::arg("commit").none(),
           nb::arg("max_chars").none() = 2000)
      .def("_create_commit_edges", &P::create_commit_edges, nb::arg("arango").none(),
           nb::arg("commit_data").none())
      .def("get_file_history", &P::get_file_history, nb::arg("file_path").none(),
           nb::arg("limit").none() = 10,
           nb::sig("def get_file_history(self, file_path: str, limit: int = 10) -> list[dict[str, typing.Any]]"));

  // Works on the map it is given and needs no processor, which is why it is a module function.
  m.def("_compact_commit_stats", &git::compact_commit_stats, nb::arg("stats").none(),
        "A copy of a statistics map with the sha list replaced by its count, for log lines.");
  // The short form has only the limit and the summarize switch. A caller who needs a start point,
  // another repository name, commit vectors or a different batch size has to create a
  // CommitProcessor.
  m.def("process_repository_commits", &git::process_repository_commits, nb::arg("repo_path"),
        nb::arg("limit").none() = 1000, nb::arg("summarize").none() = true,
        nb::sig("def process_repository_commits(repo_path: " PATH ", limit: int = 1000, "
                "summarize: bool = True) -> " STATS),
        "Processes a repository's commits (named after its path) with the default settings.");
}
