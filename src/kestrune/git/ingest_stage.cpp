// The ingest stage: every loaded commit stored as a commit document, linked
// to the files it changed (commit_touches) and to their code entities
// (modified_in), optionally with a vector of its message.
#include <nanobind/stl/string.h>

#include <utility>
#include <vector>

#include "kestrune/core/aio/nb_task.hpp"

#include "kestrune/core/py/errors.hpp"
#include "kestrune/git/commit_processor.hpp"
#include "kestrune/git/stage_support.hpp"
#include "kestrune/storage/arango/history.hpp"

namespace kestrune::git {

namespace {

// Leaves the stored "summary" and "embedding" alone where this payload would
// write null over a value: drops those null fields from the payload when the
// document the upsert is about to update holds a non-null one.
void keep_stored_enrichment(nb::handle arango, nb::dict payload, nb::handle sha,
                            nb::handle repo) {
  nb::object stored = arango.attr("get_commit")(sha, nb::arg("repo") = repo);
  if (!nb::isinstance<nb::dict>(stored)) return;
  nb::object key = stored.attr("get")("_key");
  if (key.is_none() || !nb::str(key).equal(nb::str(arango::history::commit_key(sha, repo).c_str())))
    return;  // another document (a sha-only legacy key): the upsert inserts a new one
  for (const char* field : {"summary", "embedding"}) {
    if (payload[field].is_none() && !stored.attr("get")(field).is_none() &&
        PyDict_DelItemString(payload.ptr(), field) < 0)
      throw nb::python_error();
  }
}

// The vector a run already stored for the commit, or an invalid object: a
// commit ingested again keeps it instead of a new vector of its message
// alone, which would lose the summary an enriching run embedded with it.
nb::object stored_embedding(nb::handle arango, nb::handle sha, nb::handle repo) {
  nb::object stored = arango.attr("get_commit")(sha, nb::arg("repo") = repo);
  if (!nb::isinstance<nb::dict>(stored)) return {};
  nb::object key = stored.attr("get")("_key");
  if (key.is_none() || !nb::str(key).equal(nb::str(arango::history::commit_key(sha, repo).c_str())))
    return {};
  nb::object kept = stored.attr("get")("embedding");
  return non_empty_list(kept) ? kept : nb::object();
}

// Whether a slice's commits can be stored in a few statements: the store
// has the batch entry points and the processor uses its own edge writer (a
// subclass that replaces _create_commit_edges is called per commit).
bool batched_writes(nb::handle self, nb::handle arango) {
  if (!nb::hasattr(arango, "upsert_commits_batch") || !nb::hasattr(arango, "add_commit_edges_batch"))
    return false;
  nb::object mine = nb::getattr(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr()))),
                                "_create_commit_edges");
  return mine.is(nb::getattr(nb::type<CommitProcessor>(), "_create_commit_edges"));
}

// The (sha, path) pairs whose edges _create_commit_edges writes for a payload.
void append_edge_pairs(nb::list& pairs, nb::handle payload) {
  nb::object sha = payload.attr("get")("commit_sha", "");
  nb::object files = payload.attr("get")("changed_files", nb::list());
  if (sha.is_none() || !truthy(sha) || files.is_none() || !truthy(files)) return;
  for (nb::handle path : files) pairs.append(nb::make_tuple(sha, path));
}

// One commit stored through the per-item calls.
void store_one(nb::handle self, const Stage& stage, nb::dict payload, nb::handle sha) {
  keep_stored_enrichment(stage.arango, payload, sha, stage.repo);
  stage.arango.attr("upsert_commit")(payload);
  self.attr("_create_commit_edges")(stage.arango, payload);
}

aio::Task<nb::object> ingest_commits_task(nb::object self, nb::object limit, nb::object since,
                                          nb::object since_sha, nb::object embed_commits,
                                          nb::object batch_size) {
  static const char* kError = "Error ingesting commit %s: %s";
  Stage stage = start_stage(self, limit, since, since_sha, batch_size);
  const bool embed = truthy(embed_commits);
  const bool batched = batched_writes(self, stage.arango);
  int64_t ingested = 0, embedded = 0;
  auto stored = [&](nb::handle payload) {
    ++ingested;
    if (embed && non_empty_list(payload.attr("get")("embedding"))) ++embedded;
  };
  // A slice's payloads are built (and embedded) commit by commit, then
  // stored in a few statements; when a statement fails, the slice's commits
  // are stored again one by one, so that each failure is the commit's own.
  auto slice = [&](int64_t start, int64_t end) -> aio::Task<int64_t> {
    int64_t errors = 0;
    std::vector<std::pair<nb::object, nb::dict>> ready;  // (sha, payload)
    for (int64_t i = start; i < end; ++i) {
      nb::object sha = stage.shas[i];
      try {
        nb::dict payload = nb::borrow<nb::dict>(self.attr("_build_ingest_payload")(stage.commits[i]));
        if (embed) {
          nb::object kept = stored_embedding(stage.arango, sha, stage.repo);
          if (kept.is_valid()) {
            payload["embedding"] = kept;
          } else {
            nb::object summary = payload.attr("get")("summary");
            if (summary.is_none() || !truthy(summary)) summary = nb::str("");
            nb::object pending = self.attr("_embed_commit_text")(item(payload, "message"), summary);
            payload["embedding"] = co_await aio::awaitable(pending);
          }
        }
        if (batched) {
          ready.emplace_back(sha, payload);
        } else {
          store_one(self, stage, payload, sha);
          stored(payload);
        }
      } catch (...) {
        log_commit_error(kError, sha);
        ++errors;
      }
    }
    if (ready.empty()) co_return errors;
    bool written = false;
    try {
      nb::list docs, pairs;
      for (auto& [sha, payload] : ready) {
        docs.append(payload);
        append_edge_pairs(pairs, payload);
      }
      stage.arango.attr("upsert_commits_batch")(docs, nb::arg("keep_enrichment") = true);
      stage.arango.attr("add_commit_edges_batch")(pairs, nb::arg("repo") = stage.repo);
      written = true;
    } catch (...) {
      caught_ordinary_error();  // stored again one by one below
    }
    for (auto& [sha, payload] : ready) {
      try {
        if (!written) store_one(self, stage, payload, sha);
        stored(payload);
      } catch (...) {
        log_commit_error(kError, sha);
        ++errors;
      }
    }
    co_return errors;
  };
  nb::object errors = co_await walk_slices(stage, "Ingest progress: %d/%d commits", slice);
  nb::dict stats = stage_stats(stage, {{"commits_ingested", ingested}, {"commits_embedded", embedded}}, errors,
                               "latest_commit_sha");
  logger().info("Commit ingestion complete: %s", compact_commit_stats(stats));
  co_return stats;
}

}  // namespace

nb::object CommitProcessor::ingest_commits(nb::object self, nb::object limit,
                                                      nb::object since, nb::object since_sha,
                                                      nb::object embed_commits,
                                                      nb::object batch_size) {
  return aio::to_python(ingest_commits_task(self, limit, since, since_sha, embed_commits, batch_size));
}

nb::dict CommitProcessor::build_ingest_payload(nb::handle commit) const {
  nb::object sha = item(commit, "sha");
  nb::object message = item(commit, "message");
  if (!PyUnicode_Check(message.ptr())) {
    py::raise(PyExc_TypeError, std::string("commit message must be str, not ") +
                                   Py_TYPE(message.ptr())->tp_name);
  }
  nb::object author = item(commit, "author_name");
  nb::object email = item(commit, "author_email");
  nb::object timestamp = utc_iso(item(commit, "committed_date"));
  nb::dict payload;
  payload["commit_sha"] = sha;
  payload["repo"] = repo_name;
  payload["message"] = message.attr("strip")();
  payload["author"] = author;
  payload["author_email"] = email;
  payload["timestamp"] = timestamp;
  payload["changed_files"] = commit.attr("get")("changed_files", nb::list());
  payload["summary"] = nb::none();
  payload["embedding"] = nb::none();
  return payload;
}

void CommitProcessor::create_commit_edges(nb::handle arango, nb::handle commit_data) const {
  nb::object sha = commit_data.attr("get")("commit_sha", "");
  nb::object files = commit_data.attr("get")("changed_files", nb::list());
  if (sha.is_none() || !truthy(sha) || files.is_none() || !truthy(files)) return;
  for (nb::handle path : files) {
    try {
      arango.attr("add_commit_file_edge")(sha, path, nb::arg("repo") = repo_name);
      arango.attr("add_modified_in_edges")(path, sha, nb::arg("repo") = repo_name);
    } catch (...) {
      nb::object error = caught_ordinary_error();
      logger().debug("Could not create edge for %s -> %s: %s", sha, path, error);
    }
  }
}

}  // namespace kestrune::git
