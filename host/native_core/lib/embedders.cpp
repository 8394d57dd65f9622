#include "lib/embedders.hpp"

#include "lib/tokenizer.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>

namespace kcore {
namespace {

constexpr uint32_t kIndexSeed = 0;  // part of every stored sparse vector: never change
constexpr uint32_t kBucketSeed = 0x5bd1e995;
constexpr uint32_t kSignSeed = 0x1b873593;

// kSaturatedTf: the textbook BM25 constants; the pivot is about the number of
// tokens of a median chunk (a function of some 15 lines), so a chunk of
// typical length is weighed as BM25 weighs one of the corpus's mean length.
constexpr double kK1 = 1.2;
constexpr double kB = 0.75;
constexpr double kPivotTokens = 64;
// A name's tokens share one weight, six times the most that a body's mentions
// reach: a name of two words ("FindTable" -> findtable, find, table) gives
// each of its tokens twice that most. The fewer words a name has besides the
// query's, the more it weighs: "Context" outranks "push_context" for
// "context", and FindTable outranks a test named "TableCacheTest.FindTable"
// whose short body names it again.
constexpr double kNameWeight = 6 * (kK1 + 1);

SparseWeighting weighting_of(const Json& obj) {
  auto version = obj.find("version");
  if (version == obj.end() || !version->is_string()) return SparseWeighting::kSaturatedTf;
  const std::string& name = version->get_ref<const std::string&>();
  if (name == "v1") return SparseWeighting::kLogTf;
  if (name == "v2") return SparseWeighting::kUnitLogTf;
  if (name == "v3") return SparseWeighting::kSaturatedTf;
  return SparseWeighting::kExactNames;
}

bool is_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// A text without blanks between its first and last character: a name, or
// names joined by punctuation ("TableCache::FindTable"), never a sentence.
bool is_one_name(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return std::none_of(text.begin(), text.end(), is_blank);
}

// The term of a word as written: a prefix no word of a text can hold keeps
// it apart from the word's lower-cased term.
uint32_t written_term(const std::string& word) { return hash32("\x1e" + word, kIndexSeed); }

struct TermCounts {
  uint32_t body = 0;
  uint32_t name = 0;
  uint32_t written = 0;  // kExactNames: a name's (or a query's) words as written
};

}  // namespace

SparseProfile parse_sparse_profile(const Json& obj) {
  if (!obj.is_object()) throw ValueError("sparse profile must be a JSON object");
  SparseProfile p;
  p.max_text_chars = get_int(obj, "max_text_chars", 0);
  p.code_pretokenize = get_truthy(obj, "code_pretokenize", true);
  int64_t min_len = get_int(obj, "min_token_len", 2);
  p.min_token_len = min_len < 1 ? 1 : size_t(min_len);
  p.weighting = weighting_of(obj);
  return p;
}

Json sparse_embed(const std::string& text, const SparseProfile& profile) {
  const size_t original = utf8_length(text);
  size_t used = original;
  std::string_view body = text;
  if (profile.max_text_chars > 0 && original > size_t(profile.max_text_chars)) {
    used = size_t(profile.max_text_chars);
    body = body.substr(0, utf8_prefix_bytes(text, used));
  }
  TokenizerOptions opts{profile.code_pretokenize, profile.min_token_len};
  std::map<uint32_t, TermCounts> tf;  // ordered: indices come out ascending
  size_t body_tokens = 0;
  std::string_view name;
  const size_t sep = body.find(kSparseNameSeparator);
  if (sep != std::string_view::npos) {
    name = body.substr(0, sep);
    body = body.substr(sep + 1);
  }
  const bool saturated = profile.weighting == SparseWeighting::kSaturatedTf ||
                         profile.weighting == SparseWeighting::kExactNames;
  // The log-tf profiles had no name field: their vectors are the body's alone.
  if (saturated)
    for (const auto& tok : tokenize(std::string(name), opts)) ++tf[hash32(tok, kIndexSeed)].name;
  size_t name_tokens = 0;
  for (const auto& [index, counts] : tf) name_tokens += counts.name;
  for (const auto& tok : tokenize(std::string(body), opts)) {
    ++tf[hash32(tok, kIndexSeed)].body;
    ++body_tokens;
  }
  if (profile.weighting == SparseWeighting::kExactNames) {
    // A query meets names as written only when it is a name itself: a
    // sentence's words would pull it to every definition named like one.
    std::string_view written = sep == std::string_view::npos ? body : name;
    if (sep != std::string_view::npos || is_one_name(written))
      for (const auto& word : written_words(std::string(written), profile.min_token_len))
        ++tf[written_term(word)].written;
  }
  Json indices = Json::array(), values = Json::array();
  if (saturated) {
    const double k = kK1 * (1 - kB + kB * double(body_tokens) / kPivotTokens);
    const double named = kNameWeight / double(std::max<size_t>(name_tokens, 1));
    const bool query = sep == std::string_view::npos;
    for (const auto& [index, counts] : tf) {
      // A query's written word weighs as a body term; a name's as a name token.
      const double f = counts.body + (query ? counts.written : 0);
      indices.push_back(index);
      values.push_back(f * (kK1 + 1) / (f + k) + (counts.name ? named : 0.0) +
                       (!query && counts.written ? named : 0.0));
    }
  } else {
    // Log term frequencies; v2 scales them to unit length.
    double norm = 0;
    for (const auto& entry : tf) {
      const double w = 1.0 + std::log(double(entry.second.body));
      norm += w * w;
    }
    norm = profile.weighting == SparseWeighting::kUnitLogTf ? std::sqrt(norm) : 1.0;
    for (const auto& [index, counts] : tf) {
      indices.push_back(index);
      values.push_back((1.0 + std::log(double(counts.body))) / norm);
    }
  }
  Json out = Json::object();
  out["indices"] = std::move(indices);
  out["values"] = std::move(values);
  out["truncated"] = used < original;
  out["original_chars"] = original;
  out["used_chars"] = used;
  return out;
}

std::optional<size_t> hash_model_dimension(const std::string& model) {
  if (model.rfind("hash-", 0) != 0) return std::nullopt;
  size_t dim = 0;
  auto [ptr, ec] = std::from_chars(model.data() + 5, model.data() + model.size(), dim);
  if (ec == std::errc() && ptr == model.data() + model.size() && model.size() > 5 && dim >= 8 && dim <= 8192)
    return dim;
  throw ValueError("Unknown local embedding model '" + model + "': hash-<dimension> takes a dimension from 8 to 8192");
}

std::vector<float> local_embed(const std::string& text, size_t dim) {
  std::vector<double> acc(dim, 0.0);
  auto add = [&](std::string_view feature, double weight) {
    const uint32_t bucket = hash32(feature, kBucketSeed) % dim;
    const double sign = (hash32(feature, kSignSeed) & 1) ? 1.0 : -1.0;
    acc[bucket] += sign * weight;
  };
  TokenizerOptions opts{true, 1};
  bool any = false;
  for (const auto& tok : tokenize(text, opts)) {
    any = true;
    add("w:" + tok, 1.0);
    const std::string padded = "<" + tok + ">";
    for (size_t n : {3u, 4u}) {
      if (padded.size() < n) continue;
      for (size_t i = 0; i + n <= padded.size(); ++i) add("g:" + padded.substr(i, n), 0.5);
    }
  }
  if (!any) add("<empty>", 1.0);
  double norm = 0;
  for (double x : acc) norm += x * x;
  norm = std::sqrt(norm);
  if (norm == 0) {  // every feature cancelled out: fall back to the empty-text vector
    acc.assign(dim, 0.0);
    add("<empty>", 1.0);
    norm = 1.0;
  }
  std::vector<float> out(dim);
  for (size_t i = 0; i < dim; ++i) out[i] = float(acc[i] / norm);
  return out;
}

std::string vector_json(const std::vector<float>& v) {
  std::string out = "[";
  char buf[32];
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ',';
    auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, v[i]);
    out.append(buf, ptr);
  }
  out += ']';
  return out;
}

}  // namespace kcore
