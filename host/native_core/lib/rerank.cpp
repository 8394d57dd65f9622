/*
 * Scores the documents of one request against its query with BM25, using those same documents as
 * the corpus. A first pass tokenizes each document and gathers term counts, lengths and document
 * frequencies. Scoring needs a second pass, since the frequencies and the average length are known
 * only once the whole list is read.
 */
#include "lib/rerank.hpp"

#include "lib/tokenizer.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <unordered_map>

namespace kcore {

Json rerank_scores(const Json& req) {
  if (!req.is_object()) throw ValueError("rerank request must be a JSON object");
  const std::string query = get_string(req, "query");
  auto docs_it = req.find("documents");
  if (docs_it == req.end() || !docs_it->is_array()) throw ValueError("rerank request needs a 'documents' list");
  const TokenizerOptions opts{true, 2};
  const auto q_tokens = tokenize(query, opts);
  const std::set<std::string> terms(q_tokens.begin(), q_tokens.end());

  const size_t n = docs_it->size();
  std::vector<std::unordered_map<std::string, int>> tf(n);
  std::vector<size_t> len(n);
  std::unordered_map<std::string, int> df;
  double total = 0;
  for (size_t i = 0; i < n; ++i) {
    const Json& d = (*docs_it)[i];
    if (!d.is_string()) throw ValueError("rerank documents must be strings");
    auto toks = tokenize(d.get<std::string>(), opts);
    len[i] = toks.size();
    total += double(toks.size());
    // Counts query terms only. The post-increment yields 0 just on a term's first occurrence in
    // this document, so df counts documents, not occurrences.
    for (auto& t : toks)
      if (terms.count(t) && tf[i][t]++ == 0) ++df[t];
  }
  const double avgdl = n ? std::max(total / double(n), 1.0) : 1.0;
  constexpr double k1 = 1.2, b = 0.75;
  std::vector<std::pair<double, size_t>> scored;
  for (size_t i = 0; i < n; ++i) {
    double s = 0;
    for (const auto& [term, f] : tf[i]) {
      // The 1 inside the logarithm keeps idf positive even for a term found in every document:
      // with n = 2 and df = 2 it is log(1 + 0.5 / 2.5), about 0.18.
      const double idf = std::log(1.0 + (double(n) - df[term] + 0.5) / (df[term] + 0.5));
      s += idf * (f * (k1 + 1)) / (f + k1 * (1 - b + b * double(len[i]) / avgdl));
    }
    scored.emplace_back(s, i);
  }
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  Json scores = Json::array();
  for (const auto& [s, i] : scored) scores.push_back(Json{{"index", i}, {"score", s}});
  Json out = Json::object();
  out["scores"] = std::move(scores);
  out["model"] = get_string(req, "model", "lexical");
  return out;
}

}  // namespace kcore
