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
  return PyUnicode_Check(summary.ptr()) && truthy(summary.attr("strip")());
}

// The stored field when present and truthy, else the loaded commit's
// (read only then: it may be absent when the stored one serves), else "";
// as stripped text.
nb::object stored_or_loaded(nb::handle stored, nb::handle commit, const char* field) {
  nb::object value = stored.attr("get")(field);
  if (value.is_none() || !truthy(value)) value = commit.is_valid() ? item(commit, field) : nb::str("");
  return nb::str(value).attr("strip")();
}

bool is_missing(nb::handle stored) { return stored.is_none() || !truthy(stored); }

}  // namespace

namespace {

aio::Task<nb::object> summarize_commits_task(nb::object self, nb::object limit,
                                                         nb::object since, nb::object since_sha,
                                                         nb::object embed_commits,
                                                         nb::object batch_size) {
  const int64_t batch = checked_batch_size(batch_size);
  const bool embed = truthy(embed_commits);
  LoadedCommits loaded = load_for_stage(self, limit, since, since_sha);
  const int64_t total = loaded.size();

  nb::dict stats;
  stats["commits_summarized"] = 0;
  stats["commits_embedded"] = 0;
  stats["errors"] = 0;
  stats["latest_summarized_commit_sha"] = nb::none();
  stats["commit_shas"] = loaded.shas;
  int64_t summarized = 0, embedded = 0, errors = 0;

  nb::object arango = graph_store();
  nb::object repo = processor_of(self).repo_name;
  for (int64_t start = 0; start < total; start += batch) {
    const int64_t end = batch_progress(start, batch, total);
    for (int64_t i = start; i < end; ++i) {
      nb::object commit = loaded.commits[i];
      nb::object sha = item(commit, "sha");
      try {
        nb::object stored = arango.attr("get_commit")(sha, nb::arg("repo") = repo);
        if (is_missing(stored) || has_summary(stored)) continue;
        nb::object pending = self.attr("_summarize_commit")(commit);
        nb::object summary = co_await aio::awaitable(pending);
        if (is_missing(summary)) continue;
        nb::object message = stored_or_loaded(stored, commit, "message");
        nb::object vector = nb::none();
        if (embed) {
          nb::object embedding = self.attr("_embed_commit_text")(message, summary);
          vector = co_await aio::awaitable(embedding);
        }
        arango.attr("update_commit_summary")(nb::arg("commit_sha") = sha,
                                             nb::arg("summary") = summary,
                                             nb::arg("embedding") = vector,
                                             nb::arg("repo") = repo);
        ++summarized;
        if (embed && non_empty_list(vector)) ++embedded;
      } catch (...) {
        nb::object error = caught_ordinary_error();
        logger().warning("Error summarizing commit %s: %s", sha, error);
        ++errors;
      }
    }
    logger().info("Summary progress: %d/%d commits", end, total);
  }
  stats["commits_summarized"] = summarized;
  stats["commits_embedded"] = embedded;
  stats["errors"] = errors;
  if (total) stats["latest_summarized_commit_sha"] = loaded.shas[0];
  logger().info("Commit summarization complete: %s", compact_commit_stats(stats));
  co_return stats;
}

}  // namespace

nb::object CommitProcessor::summarize_commits(nb::object self, nb::object limit,
                                                         nb::object since, nb::object since_sha,
                                                         nb::object embed_commits,
                                                         nb::object batch_size) {
  return aio::to_python(summarize_commits_task(self, limit, since, since_sha, embed_commits, batch_size));
}

namespace {

aio::Task<nb::object> embed_missing_commits_task(nb::object self, nb::object limit,
                                                             nb::object since,
                                                             nb::object since_sha,
                                                             nb::object batch_size) {
  const int64_t batch = checked_batch_size(batch_size);
  LoadedCommits loaded = load_for_stage(self, limit, since, since_sha);
  const int64_t total = loaded.size();

  nb::dict stats;
  stats["commits_embedded"] = 0;
  stats["commits_skipped"] = 0;
  stats["errors"] = 0;
  stats["latest_embedded_commit_sha"] = nb::none();
  stats["commit_shas"] = loaded.shas;
  int64_t embedded = 0, skipped = 0, errors = 0;

  nb::object arango = graph_store();
  nb::object repo = processor_of(self).repo_name;
  for (int64_t start = 0; start < total; start += batch) {
    const int64_t end = batch_progress(start, batch, total);
    for (int64_t i = start; i < end; ++i) {
      nb::object commit = loaded.commits[i];
      nb::object sha = item(commit, "sha");
      try {
        nb::object stored = arango.attr("get_commit")(sha, nb::arg("repo") = repo);
        if (is_missing(stored) || non_empty_list(stored.attr("get")("embedding"))) {
          ++skipped;
          continue;
        }
        nb::object message = stored_or_loaded(stored, commit, "message");
        nb::object summary = stored_or_loaded(stored, nb::handle(), "summary");
        nb::object pending = self.attr("_embed_commit_text")(message, summary);
        nb::object vector = co_await aio::awaitable(pending);
        if (vector.is_none()) continue;
        arango.attr("update_commit_summary")(nb::arg("commit_sha") = sha,
                                             nb::arg("summary") = nb::none(),
                                             nb::arg("embedding") = vector,
                                             nb::arg("repo") = repo);
        ++embedded;
      } catch (...) {
        nb::object error = caught_ordinary_error();
        logger().warning("Error embedding commit %s: %s", sha, error);
        ++errors;
      }
    }
    logger().info("Embedding progress: %d/%d commits", end, total);
  }
  stats["commits_embedded"] = embedded;
  stats["commits_skipped"] = skipped;
  stats["errors"] = errors;
  if (total) stats["latest_embedded_commit_sha"] = loaded.shas[0];
  logger().info("Commit embedding complete: %d newly embedded, %d already embedded (skipped), %d errors",
                embedded, skipped, errors);
  co_return stats;
}

}  // namespace

nb::object CommitProcessor::embed_missing_commits(nb::object self, nb::object limit,
                                                             nb::object since,
                                                             nb::object since_sha,
                                                             nb::object batch_size) {
  return aio::to_python(embed_missing_commits_task(self, limit, since, since_sha, batch_size));
}

namespace {

aio::Task<nb::object> summarize_commit_task(nb::object self, nb::object commit) {
  nb::object sha = item(commit, "sha");
  try {
    nb::object max_chars = commits_module().attr("settings").attr("commit_diff_max_chars");
    nb::object diff = self.attr("_get_commit_diff")(commit, nb::arg("max_chars") = max_chars);
    nb::object llm = processor_of(self).llm;
    nb::object pending = llm.attr("summarize_commit")(item(commit, "message"), diff);
    nb::object reply = co_await aio::awaitable(pending);
    nb::object summary = reply.attr("strip")();
    co_return truthy(summary) ? summary : nb::none();
  } catch (...) {
    nb::object error = caught_ordinary_error();
    logger().warning("Could not summarize commit %s: %s", sha, error);
  }
  co_return nb::none();
}

}  // namespace

nb::object CommitProcessor::summarize_commit(nb::object self, nb::object commit) {
  return aio::to_python(summarize_commit_task(self, commit));
}

namespace {

aio::Task<nb::object> embed_commit_text_task(nb::object self, nb::object message,
                                                         nb::object summary) {
  nb::object text = nb::str("{}\n{}").attr("format")(message, summary);
  try {
    nb::object pending = processor_of(self).embedder.attr("encode_single_async")(text);
    nb::object vector = co_await aio::awaitable(pending);
    co_return vector;
  } catch (...) {
    nb::object error = caught_ordinary_error();
    logger().debug("Could not embed summarized commit text: %s", error);
  }
  co_return nb::none();
}

}  // namespace

nb::object CommitProcessor::embed_commit_text(nb::object self, nb::object message,
                                                         nb::object summary) {
  return aio::to_python(embed_commit_text_task(self, message, summary));
}

}  // namespace kestrune::git
