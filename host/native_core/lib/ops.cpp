/*
 * Adapts the core's functions to a text interface: each operation parses its JSON arguments, calls
 * the matching kcore function and returns a string, a flag or nothing. Most functions here only
 * forward. The embedding operations do more: they validate the lists themselves and choose between
 * a hashed embedding and a loaded model by the model's name. Bad input leaves as an exception, not
 * as an error reply.
 */
#include "lib/ops.hpp"

#include "lib/change_detect.hpp"
#include "lib/embedders.hpp"
#include "lib/git_history.hpp"
#include "lib/languages.hpp"
#include "lib/model/sentence_model.hpp"
#include "lib/path_filter.hpp"
#include "lib/rerank.hpp"
#include "lib/scan_config.hpp"

namespace kcore::ops {

// The capability names are part of the reply's text, so a caller that tests for one depends on its
// exact spelling.
std::string handshake() {
  Json out = Json::object();
  out["capabilities"] = {"commit_history", "ignore_builtin_replace", "custom_language_mappings", "local_rerank",
                         "local_dense"};
  out["core"] = "kestrune-native";
  out["version"] = "0.1.0";
  return dump(out);
}

// The result is returned without dump(), unlike file_history() and author_dates(), because the
// core function already yields text.
std::string scan_commits(std::string_view request) {
  return kcore::scan_commits(parse_request(request, "scan_commits request"));
}

std::string commit_diff_stat(const std::string& repo_path, const std::string& sha) {
  return kcore::commit_diff_stat(repo_path, sha);
}

std::string file_history(std::string_view request) {
  return dump(kcore::file_history(parse_request(request, "file_history request")));
}

std::string author_dates(std::string_view request) {
  return dump(kcore::author_dates(parse_request(request, "author_dates request")));
}

std::string repository_root(const std::string& path) { return kcore::repository_root(path); }

bool should_index_path(std::string_view request) {
  return kcore::should_index_path(parse_request(request, "should_index_path request"));
}

std::optional<std::string> language_for_path(const std::string& path) { return kcore::language_for_path(path); }

std::optional<std::string> language_for_path_with_mappings(const std::string& path, std::string_view mappings) {
  Json m = parse_request(mappings, "language mappings");
  // JSON null means no mappings were given, so the lookup runs without any, not with an empty set.
  if (m.is_null()) return kcore::language_for_path(path);
  LanguageMappings parsed = parse_language_mappings(m);
  return kcore::language_for_path(path, &parsed);
}

void set_custom_lang_mappings(std::string_view mappings) {
  Json m = parse_request(mappings, "language mappings");
  // Null installs an empty set of mappings; the call is not skipped.
  install_language_mappings(m.is_null() ? LanguageMappings() : parse_language_mappings(m));
}

void invalidate_ignore_cache(const std::string& repo_root) { kcore::invalidate_ignore_cache(repo_root); }

std::string detect_changes_from_repo(std::string_view request) { return kcore::detect_changes_from_repo(request); }

std::string scan_config_fingerprint(std::string_view scan_config) {
  return kcore::scan_config_fingerprint(parse_scan_config(parse_request(scan_config, "scan_config")));
}

std::string sparse_embed_single(const std::string& text, std::string_view profile) {
  return dump(sparse_embed(text, parse_sparse_profile(parse_request(profile, "sparse profile"))));
}

std::string sparse_embed_batch(std::string_view texts, std::string_view profile) {
  // The profile is parsed once for the whole batch, and before the texts, so its errors are
  // reported first.
  const SparseProfile p = parse_sparse_profile(parse_request(profile, "sparse profile"));
  const Json list = parse_request(texts, "sparse_embed_batch texts");
  if (!list.is_array()) throw ValueError("sparse_embed_batch texts must be a JSON array");
  Json out = Json::array();
  for (const auto& t : list) {
    // One item that is not a string fails the whole batch; no partial result is returned.
    if (!t.is_string()) throw ValueError("sparse_embed_batch texts must be strings");
    out.push_back(sparse_embed(t.get<std::string>(), p));
  }
  return dump(Json{{"embeddings", std::move(out)}});
}

std::string local_embed_single(const std::string& text, const std::string& model) {
  // A name that hash_model_dimension() recognises needs no model files, so this path does not
  // reach sentence_model() or its possible download.
  if (auto dim = hash_model_dimension(model)) return vector_json(local_embed(text, *dim));
  // embed() returns one vector per text, so front() exists for this single text.
  return vector_json(model::sentence_model(model)->embed({text}).front());
}

// Checks the whole request before any embedding starts, so a bad entry at the end of the list
// costs no model load.
std::string local_embed_batch(std::string_view request) {
  const Json req = parse_request(request, "local_embed_batch request");
  if (!req.is_object()) throw ValueError("local_embed_batch request must be a JSON object");
  const std::string model = get_string(req, "model");
  // The value is checked but not used afterwards; an absent one counts as 1.
  if (get_int(req, "batch_size", 1) < 1) throw ValueError("'batch_size' must be at least 1");
  auto texts = req.find("texts");
  if (texts == req.end() || !texts->is_array()) throw ValueError("local_embed_batch request needs a 'texts' list");
  std::vector<std::string> list;
  list.reserve(texts->size());
  for (const auto& t : *texts) {
    if (!t.is_string()) throw ValueError("local_embed_batch texts must be strings");
    list.push_back(t.get<std::string>());
  }
  std::vector<std::vector<float>> vectors;
  size_t dim = 0;
  if (auto hashed = hash_model_dimension(model)) {
    dim = *hashed;
    for (const auto& t : list) vectors.push_back(local_embed(t, dim));
  } else {
    // Batches are formed inside by token count, longest texts first: the
    // request's batch_size bounds nothing the packed batches need.
    auto m = model::sentence_model(model);
    // Taken from the model rather than from a vector, so the reply has a dimension even when the
    // list of texts is empty.
    dim = m->dimension();
    vectors = m->embed(list);
  }
  // The reply is put together as text from the pieces vector_json() returns. Two texts give
  // {"vectors":[v0,v1],"model":"m","dimension":384} for a model of 384 values, and no texts give
  // an empty list.
  std::string out = "{\"vectors\":[";
  for (size_t i = 0; i < vectors.size(); ++i) {
    if (i) out += ',';
    out += vector_json(vectors[i]);
  }
  // dump() quotes and escapes the model name, which comes from the request and may hold quotes or
  // backslashes.
  out += "],\"model\":" + dump(Json(model)) + ",\"dimension\":" + std::to_string(dim) + "}";
  return out;
}

std::string rerank_scores(std::string_view request) {
  return dump(kcore::rerank_scores(parse_request(request, "rerank request")));
}

}  // namespace kcore::ops
