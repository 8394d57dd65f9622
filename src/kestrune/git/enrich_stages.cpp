// The two stages that enrich stored commits: summaries from the host's
// summarizer (optionally re-embedding message and summary), and vectors for
// stored commits that have none.
#include <nanobind/stl/string.h>

#include "kestrune/core/aio/nb_task.hpp"

#include "kestrune/git/commit_processor.hpp"
#include "kestrune/git/commit_rules.hpp"
#include "kestrune/git/stage_support.hpp"

namespace kestrune::git {

namespace {

// A stored summary counts only when it is text with something besides
// white space in it.
bool has_summary(nb::handle stored) {
  nb::object summary = stored.attr("get")("summary");
  // The type test comes first, so strip is never called on the None that an absent summary gives.
  return PyUnicode_Check(summary.ptr()) && truthy(summary.attr("strip")());
}

// The stored field when present and truthy, else the loaded commit's
// (read only then: it may be absent when the stored one serves), else "";
// as stripped text.
nb::object stored_or_loaded(nb::handle stored, nb::handle commit, const char* field) {
  nb::object value = stored.attr("get")(field);
  // A stored empty message with a loaded "Fix x\n" gives "Fix x". An invalid commit handle means
  // there is no loaded value to fall back on.
  if (value.is_none() || !truthy(value)) value = commit.is_valid() ? item(commit, field) : nb::str("");
  return nb::str(value).attr("strip")();
}

// Covers None as well as empty values, so an empty map from the store counts as no commit, and
// empty text as no summary.
bool is_missing(nb::handle stored) { return stored.is_none() || !truthy(stored); }

aio::Task<nb::object> summarize_commits_task(nb::object self, nb::object limit, nb::object since,
                                            nb::object since_sha, nb::object embed_commits,
                                            nb::object batch_size) {
  // start_stage supplies the commits, the store and the repository scope; walk_commits runs the
  // step for the commits and gives the error count; stage_stats joins that with the two counters.
  Stage stage = start_stage(self, limit, since, since_sha, batch_size);
  const bool embed = truthy(embed_commits);
  int64_t summarized = 0, embedded = 0;
  // The step captures by reference and reads its captures again after it resumes. That is sound
  // only because the closure, the stage and the counters are locals of this frame, which stays
  // suspended until the walk is over.
  auto step = [&](nb::object commit, nb::object sha) -> aio::Task<nb::object> {
    nb::object stored = stage.arango.attr("get_commit")(sha, nb::arg("repo") = stage.repo);
    // Leaving here is not an error. A commit absent from the store has nothing to update, and one
    // with a summary is not sent to the summarizer again.
    if (is_missing(stored) || has_summary(stored)) co_return nb::none();
    nb::object pending = self.attr("_summarize_commit")(commit);
    nb::object summary = co_await aio::awaitable(pending);
    // No summary means nothing is written, so the commit still lacks one and a later run that
    // loads it will try again.
    if (is_missing(summary)) co_return nb::none();
    nb::object message = stored_or_loaded(stored, commit, "message");
    // Stays None when embedding is off or failed. The summary is written all the same, so a failed
    // embedding does not lose it.
    nb::object vector = nb::none();
    if (embed) {
      nb::object embedding = self.attr("_embed_commit_text")(message, summary);
      vector = co_await aio::awaitable(embedding);
    }
    stage.arango.attr("update_commit_summary")(nb::arg("commit_sha") = sha,
                                               nb::arg("summary") = summary,
                                               nb::arg("embedding") = vector,
                                               nb::arg("repo") = stage.repo);
    // Counted after the write, so an update that throws adds nothing here.
    ++summarized;
    // The two counts can differ: ten summaries with two failed embeddings give 10 and 8.
    if (embed && non_empty_list(vector)) ++embedded;
    co_return nb::none();
  };
  nb::object errors = co_await walk_commits(stage, "Error summarizing commit %s: %s",
                                            "Summary progress: %d/%d commits", step);
  nb::dict stats = stage_stats(stage, {{"commits_summarized", summarized}, {"commits_embedded", embedded}},
                               errors, "latest_summarized_commit_sha");
  logger().info("Commit summarization complete: %s", compact_commit_stats(stats));
  co_return stats;
}

aio::Task<nb::object> embed_missing_commits_task(nb::object self, nb::object limit,
                                                 nb::object since, nb::object since_sha,
                                                 nb::object batch_size) {
  Stage stage = start_stage(self, limit, since, since_sha, batch_size);
  int64_t embedded = 0, skipped = 0;
  // As in the summary stage, the step uses this frame's locals by reference, so they must outlive
  // the walk.
  auto step = [&](nb::object commit, nb::object sha) -> aio::Task<nb::object> {
    nb::object stored = stage.arango.attr("get_commit")(sha, nb::arg("repo") = stage.repo);
    // Commits that are not in the store are counted as skipped together with those that already
    // have a vector.
    if (is_missing(stored) || non_empty_list(stored.attr("get")("embedding"))) {
      ++skipped;
      co_return nb::none();
    }
    nb::object message = stored_or_loaded(stored, commit, "message");
    // The invalid handle rules out a fallback to the loaded commit, so a missing stored summary
    // becomes empty text.
    nb::object summary = stored_or_loaded(stored, nb::handle(), "summary");
    nb::object pending = self.attr("_embed_commit_text")(message, summary);
    nb::object vector = co_await aio::awaitable(pending);
    // A failed embedding returns None without throwing, so this commit is neither embedded,
    // skipped nor an error, and the three counts may add up to less than the commits loaded.
    if (vector.is_none()) co_return nb::none();
    // This stage has only a vector to store, so it passes None for the summary.
    stage.arango.attr("update_commit_summary")(nb::arg("commit_sha") = sha,
                                               nb::arg("summary") = nb::none(),
                                               nb::arg("embedding") = vector,
                                               nb::arg("repo") = stage.repo);
    ++embedded;
    co_return nb::none();
  };
  nb::object errors = co_await walk_commits(stage, "Error embedding commit %s: %s",
                                            "Embedding progress: %d/%d commits", step);
  nb::dict stats = stage_stats(stage, {{"commits_embedded", embedded}, {"commits_skipped", skipped}}, errors,
                               "latest_embedded_commit_sha");
  logger().info("Commit embedding complete: %d newly embedded, %d already embedded (skipped), %d errors",
                embedded, skipped, errors);
  co_return stats;
}

aio::Task<nb::object> summarize_commit_task(nb::object self, nb::object commit) {
  // Read before the try, so the warning below can name the commit; an error in reading it goes to
  // the caller.
  nb::object sha = item(commit, "sha");
  try {
    // The setting is read for each commit, so a changed limit applies from the next one on.
    nb::object max_chars = commits_module().attr("settings").attr("commit_diff_max_chars");
    // A failed diff lookup gives empty text, and the summarizer is then called with the message
    // alone.
    nb::object diff = self.attr("_get_commit_diff")(commit, nb::arg("max_chars") = max_chars);
    nb::object llm = processor_of(self).llm;
    nb::object pending = llm.attr("summarize_commit")(item(commit, "message"), diff);
    nb::object reply = co_await aio::awaitable(pending);
    nb::object summary = reply.attr("strip")();
    // A reply of white space only counts as no summary.
    co_return truthy(summary) ? summary : nb::none();
  } catch (...) {
    nb::object error = caught_ordinary_error();
    logger().warning("Could not summarize commit %s: %s", sha, error);
  }
  co_return nb::none();
}

aio::Task<nb::object> embed_commit_text_task(nb::object self, nb::object message,
                                                         nb::object summary) {
  // Only the template is scanned for braces, so a message containing {x} is kept as it is. Message
  // "Fix x" with an empty summary gives "Fix x" and a line break.
  nb::object text = nb::str("{}\n{}").attr("format")(message, summary);
  try {
    nb::object pending = processor_of(self).embedder.attr("encode_single_async")(text);
    nb::object vector = co_await aio::awaitable(pending);
    co_return vector;
  } catch (...) {
    // The failure ends here as None and is not raised, so the walk's error count does not include
    // it. The summary stage then stores its text without a vector, and the embed stage writes
    // nothing.
    nb::object error = caught_ordinary_error();
    logger().debug("Could not embed summarized commit text: %s", error);
  }
  co_return nb::none();
}

}  // namespace

// Here and in the wrappers below, the arguments pass by value into the coroutine's frame, which
// owns its references after this call has returned.
nb::object CommitProcessor::summarize_commits(nb::object self, nb::object limit, nb::object since,
                                              nb::object since_sha, nb::object embed_commits,
                                              nb::object batch_size) {
  return aio::to_python(
      summarize_commits_task(self, limit, since, since_sha, embed_commits, batch_size));
}

nb::object CommitProcessor::embed_missing_commits(nb::object self, nb::object limit,
                                                  nb::object since, nb::object since_sha,
                                                  nb::object batch_size) {
  return aio::to_python(embed_missing_commits_task(self, limit, since, since_sha, batch_size));
}

nb::object CommitProcessor::summarize_commit(nb::object self, nb::object commit) {
  return aio::to_python(summarize_commit_task(self, commit));
}

nb::object CommitProcessor::embed_commit_text(nb::object self, nb::object message,
                                                         nb::object summary) {
  return aio::to_python(embed_commit_text_task(self, message, summary));
}

}  // namespace kestrune::git
