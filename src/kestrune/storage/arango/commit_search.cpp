// Commit search (by file, by vector, by words) and coverage statistics.
//
// A commit whose changed_files is missing or not a list touches no file: the
// file-match sub-query loops over an empty list instead of failing the
// whole statement.
#include <nanobind/stl/string.h>

#include <algorithm>
#include <cmath>
#include <unordered_set>
#include <vector>

#include "kestrune/core/py/json.hpp"
#include "kestrune/storage/arango/history.hpp"
#include "kestrune/storage/arango/pyvalue.hpp"
#include "kestrune/storage/arango/statements.hpp"

namespace kestrune::arango::history {

namespace {

using statements::kCommitHit;
using statements::matched_files_let;

// Finds commits by changed file, by embedding similarity or by words, and reports how many commits
// have embeddings or summaries. File and word searches are filtered, ordered and cut by the
// server. The semantic search has the server pick recent candidates, then scores and sorts them
// here with the same cosine routine that cosine_similarity exposes. Bad numbers are treated by
// origin: a stored vector that does not convert drops its commit, while a bad element in a
// caller's vector raises once it is reached.
std::string base_name(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The base name of a file argument that may be None (then "").
std::string base_name_or_empty(nb::handle file_path) {
  if (!truthy(file_path)) return std::string();
  return base_name(text(file_path));
}

// float(v) of one stored vector element; false when Python's float() refuses it.
bool element_float(const Json& v, double& out) {
  if (v.is_number()) {
    out = v.get<double>();
    return true;
  }
  // JSON booleans are not numbers to the library, so they need their own case to match Python,
  // where float(True) is 1.0.
  if (v.is_boolean()) {
    out = v.get<bool>() ? 1.0 : 0.0;
    return true;
  }
  if (!v.is_string()) return false;
  // Python's own parser decides what counts as a number: " 1e3 " gives 1000.0, and "abc" is
  // refused.
  nb::object s = py_str(v.get<std::string>());
  PyObject* f = PyNumber_Float(s.ptr());
  if (!f) {
    // The refusal is reported by the return value, so the pending Python error must be cleared or
    // it would surface in a later, unrelated call.
    PyErr_Clear();
    return false;
  }
  out = PyFloat_AsDouble(f);
  Py_DECREF(f);
  return true;
}

// Unlike element_float, this throws the Python error on to the caller.
double py_float(nb::handle v) {
  PyObject* f = PyNumber_Float(v.ptr());
  if (!f) throw nb::python_error();
  double out = PyFloat_AsDouble(f);
  Py_DECREF(f);
  return out;
}

// The query vector, converted element by element as scoring reaches it, so
// that a bad element fails only when it is used.
class QueryVector {
 public:
  explicit QueryVector(nb::handle a) : a_(nb::borrow(a)), size_(nb::len(a)) {}
  size_t size() const { return size_; }
  // Converts up to position i and caches the results, so scoring many commits converts each query
  // element once. On a fresh object, at(2) converts elements 0, 1 and 2 in that order. i must be
  // below size().
  double at(size_t i) {
    while (values_.size() <= i) values_.push_back(py_float(a_[values_.size()]));
    return values_[i];
  }

 private:
  nb::object a_;
  size_t size_;
  std::vector<double> values_;
};

double cosine(QueryVector& a, const std::vector<double>& b) {
  // Vectors of unequal length are compared over their common prefix, norms included: [1, 0]
  // against [1, 1, 5] uses two positions and gives 1 / sqrt(2), about 0.707.
  size_t n = std::min(a.size(), b.size());
  if (n == 0) return 0.0;
  double dot = 0, na = 0, nb_ = 0;
  for (size_t i = 0; i < n; ++i) {
    double x = a.at(i), y = b[i];
    dot += x * y;
    na += x * x;
    nb_ += y * y;
  }
  // A zero vector has no direction; scoring it 0.0 avoids dividing by zero.
  if (na <= 0 || nb_ <= 0) return 0.0;
  return dot / (std::sqrt(na) * std::sqrt(nb_));
}

// The fallback is for a missing key; a stored null comes back as None.
nb::object field_or(const Json& row, const char* key, nb::handle fallback) {
  auto it = row.find(key);
  if (it == row.end()) return nb::borrow(fallback);
  return py::from_json(*it);
}

}  // namespace

nb::list get_commits_for_file(C& c, nb::handle file_path, nb::handle limit, nb::handle repo) {
  std::string path = text(file_path);
  std::string q = statements::commits_for_file();
  // ArangoDB rejects a bind variable that the statement does not use, so these names must stay in
  // step with the statement's text.
  Json bind = {{"file_path", path},
               {"filename", base_name(path)},
               {"limit", py::to_json(limit)},
               {"repo", py::to_json(repo)}};
  return only_dicts(c.aql_python(q, bind));
}

nb::list search_commits_semantic(C& c, nb::handle file_path, nb::handle query_embedding,
                                 nb::handle limit, nb::handle repo) {
  if (!truthy(query_embedding)) return nb::list();
  int64_t lim = to_int(limit);
  // Scoring happens here, so the server sends more rows than asked for: a limit of 5 fetches up to
  // 100 candidates, a limit of 20 up to 200. Candidates are the newest matches, so an older commit
  // beyond that number is not scored, however similar it is.
  int64_t candidate_limit = std::max<int64_t>(lim * 10, 100);
  // kCommitHit leaves its object open, so each statement that uses it adds its own fields and the
  // closing brace.
  std::string q = std::string(
                      "FOR commit IN commits\n"
                      "    FILTER @repo == null OR commit.repo == @repo\n"
                      "    FILTER commit.embedding != null\n    ") +
                  matched_files_let(true) +
                  "    FILTER @file_path == null OR LENGTH(matched) > 0\n"
                  "    SORT commit.timestamp DESC\n"
                  "    LIMIT @candidate_limit\n    " +
                  kCommitHit + ", embedding: commit.embedding}";
  Json bind = {{"repo", py::to_json(repo)},
               {"file_path", py::to_json(file_path)},
               {"filename", base_name_or_empty(file_path)},
               {"candidate_limit", candidate_limit}};
  Json rows = c.aql(q, bind);

  QueryVector a(query_embedding);
  struct Scored {
    double score;
    // Points into rows, which must stay alive and unchanged until the hits are built.
    const Json* row;
  };
  std::vector<Scored> scored;
  std::vector<double> b;
  for (const auto& row : rows) {
    if (!row.is_object()) continue;
    auto emb = row.find("embedding");
    if (emb == row.end() || !emb->is_array()) continue;
    b.clear();
    bool ok = true;
    for (const auto& v : *emb) {
      double x;
      // One element that does not convert drops this commit, not the whole search.
      if (!element_float(v, x)) {
        ok = false;
        break;
      }
      b.push_back(x);
    }
    if (!ok || b.empty()) continue;
    scored.push_back({a.size() == 0 ? 0.0 : cosine(a, b), &row});
  }
  // Stability matters: rows arrive newest first, so commits with equal scores keep that order.
  std::stable_sort(scored.begin(), scored.end(),
                   [](const Scored& x, const Scored& y) { return x.score > y.score; });

  nb::list out;
  nb::str empty("");
  for (const auto& s : scored) {
    const Json& row = *s.row;
    nb::dict hit;
    hit["sha"] = field_or(row, "sha", empty);
    hit["message"] = field_or(row, "message", empty);
    hit["summary"] = field_or(row, "summary", nb::none());
    hit["author"] = field_or(row, "author", empty);
    hit["timestamp"] = field_or(row, "timestamp", empty);
    hit["matched_files"] = row.contains("matched_files") ? py::from_json(row["matched_files"])
                                                         : nb::object(nb::list());
    hit["semantic_score"] = nb::float_(s.score);
    out.append(hit);
  }
  // Python's hits[:limit], also for a negative limit.
  PyObject* cut = PySequence_GetSlice(out.ptr(), 0, static_cast<Py_ssize_t>(lim));
  if (!cut) throw nb::python_error();
  return nb::steal<nb::list>(cut);
}

nb::list search_commits_text(C& c, nb::handle file_path, nb::handle query, nb::handle limit,
                             nb::handle repo) {
  // The statements below lower-case the stored text, so the query has to be lower-cased too.
  nb::object q = nb::borrow(query).attr("strip")().attr("lower")();
  // A blank query falls back to listing the file's commits.
  if (!truthy(q)) return get_commits_for_file(c, file_path, limit, repo);
  nb::list words;
  // One-character words are dropped, as they would match nearly any message.
  for (nb::handle w : q.attr("split")())
    if (nb::len(w) >= 2) words.append(w);

  std::string path = text(file_path);
  Json bind = {{"file_path", path},
               {"filename", base_name(path)},
               {"limit", py::to_json(limit)},
               {"repo", py::to_json(repo)}};
  std::string head = std::string(
                         "FOR commit IN commits\n"
                         "    FILTER @repo == null OR commit.repo == @repo\n    ") +
                     matched_files_let(false) + "    FILTER LENGTH(matched) > 0\n";
  std::string stmt;
  // With at most one usable word the whole query is searched as a phrase, short words included: "a
  // cache" looks for "a cache", not for "cache".
  if (nb::len(words) <= 1) {
    bind["q"] = py::to_json(q);
    stmt = head +
           "    FILTER CONTAINS(LOWER(commit.message), @q)\n"
           "        OR (commit.summary != null AND CONTAINS(LOWER(commit.summary), @q))\n"
           "    SORT commit.timestamp DESC\n"
           "    LIMIT @limit\n    " +
           kCommitHit + "}";
  } else {
    bind["words"] = py::to_json(words);
    // Integer division asks for about half of the words: 2 or 3 words need one hit, 5 need two.
    // This branch has at least two words, so the minimum is never 0.
    bind["min_word_matches"] = static_cast<int64_t>(nb::len(words) / 2);
    stmt = head +
           "    LET msg_lower = LOWER(CONCAT_SEPARATOR(' ', commit.message,\n"
           "        commit.summary != null ? commit.summary : ''))\n"
           "    LET word_hits = LENGTH(FOR w IN @words\n"
           "        FILTER CONTAINS(msg_lower, w)\n"
           "        RETURN 1)\n"
           "    FILTER word_hits >= @min_word_matches\n"
           "    SORT word_hits DESC, commit.timestamp DESC\n"
           "    LIMIT @limit\n    " +
           kCommitHit + "}";
  }
  return only_dicts(c.aql_python(stmt, bind));
}

namespace {

// Reads the first object row, as the statistics statements return a single one. The counted name
// is both the field read and the key written, so it must match the name in the statement's RETURN.
// With 2 of 8 commits the ratio is 0.25; with no commits it is 0.0.
nb::dict coverage(const Json& rows, const char* counted) {
  int64_t total = 0, part = 0;
  for (const auto& row : rows) {
    if (!row.is_object()) continue;
    nb::object r = py::from_json(row);
    total = to_int(r.attr("get")("total_commits", 0));
    part = to_int(r.attr("get")(counted, 0));
    break;
  }
  nb::dict out;
  out["total_commits"] = total;
  out[counted] = part;
  out["coverage_ratio"] = nb::float_(total > 0 ? static_cast<double>(part) / total : 0.0);
  return out;
}

}  // namespace

// A null repo is compared literally here, whereas in the searches it switches the filter off. A
// null file_path counts the repository's commits whatever files they touch.
nb::dict get_commit_embedding_stats(C& c, nb::handle repo, nb::handle file_path) {
  std::string q = std::string(
                      "LET rows = (FOR commit IN commits\n"
                      "    FILTER commit.repo == @repo\n    ") +
                  matched_files_let(true) +
                  "    FILTER @file_path == null OR LENGTH(matched) > 0\n"
                  "    RETURN {has_embedding: commit.embedding != null})\n"
                  "RETURN {total_commits: LENGTH(rows),\n"
                  "        embedded_commits: LENGTH(FOR r IN rows FILTER r.has_embedding RETURN 1)}";
  Json bind = {{"repo", py::to_json(repo)},
               {"file_path", py::to_json(file_path)},
               {"filename", base_name_or_empty(file_path)}};
  return coverage(c.aql(q, bind), "embedded_commits");
}

// An empty summary counts as missing.
nb::dict get_commit_summary_stats(C& c, nb::handle repo) {
  const char* q =
      "LET rows = (FOR commit IN commits\n"
      "    FILTER commit.repo == @repo\n"
      "    RETURN {has_summary: commit.summary != null AND commit.summary != ''})\n"
      "RETURN {total_commits: LENGTH(rows),\n"
      "        summarized_commits: LENGTH(FOR r IN rows FILTER r.has_summary RETURN 1)}";
  return coverage(c.aql(q, Json{{"repo", py::to_json(repo)}}), "summarized_commits");
}

int64_t count_commits_with_embeddings(C& c, nb::handle repo, nb::handle commit_shas) {
  Json shas = Json::array();
  std::unordered_set<std::string> seen;
  for (nb::handle item : commit_shas) {
    std::string sha(strip_text(text(item)));
    // Blank and repeated hashes are skipped, and if nothing remains the function returns 0 without
    // a request.
    if (sha.empty() || !seen.insert(sha).second) continue;
    shas.push_back(sha);
  }
  if (shas.empty()) return 0;
  // Stricter than the embedding statistics, which accept a non-null value: here the embedding must
  // be a non-empty array.
  return row_count(c,
                   "FOR c IN commits FILTER c.repo == @repo FILTER c.commit_sha IN @commit_shas "
                   "FILTER IS_ARRAY(c.embedding) AND LENGTH(c.embedding) > 0 RETURN 1",
                   Json{{"repo", py::to_json(repo)}, {"commit_shas", shas}});
}

double cosine_similarity(nb::handle a, nb::handle b) {
  if (!truthy(a) || !truthy(b)) return 0.0;
  QueryVector qa(a);
  std::vector<double> vb;
  size_t n = std::min(qa.size(), static_cast<size_t>(nb::len(b)));
  // Position by position, a's element first: the first element that fails
  // to convert is the one whose error the caller sees.
  for (size_t i = 0; i < n; ++i) {
    // The result is unused because the call is made for its effect: it converts and caches a's
    // element, which cosine then reads. Elements past the shorter length are not converted.
    qa.at(i);
    vb.push_back(py_float(b[i]));
  }
  return cosine(qa, vb);
}

}  // namespace kestrune::arango::history
