/*
 * Loads a sentence-embedding model from a directory and turns texts into one vector each. The
 * constructor reads the encoder configuration, loads tokenizer and weights side by side, then
 * settles the token limit, pooling and normalisation from optional files. embed() tokenizes the
 * texts, runs them through the encoder in packed batches, pools the token rows of each text and
 * puts the results back in input order. sentence_model() keeps the loaded models for the process,
 * keyed by the name the caller gave.
 */
#include "lib/model/sentence_model.hpp"

#include "lib/model/json_file.hpp"
#include "lib/model/model_files.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <filesystem>
#include <future>
#include <fstream>
#include <map>
#include <mutex>
#include <numeric>
#include <sstream>

namespace fs = std::filesystem;

namespace kcore::model {
namespace {

// A file that cannot be opened gives nullopt, which callers treat as absent; one that opens is
// handed to the parser.
std::optional<Json> read_json(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream s;
  s << in.rdbuf();
  return parse_json_file(s.str(), p.string());
}

// An error of the model's own configuration, as the file it is in names it.
[[noreturn]] void config_error(const fs::path& file, std::string_view message) {
  // Drops the leading bare file name so that the full path can stand in its place: "config.json is
  // not a JSON object" becomes "<dir>/config.json is not a JSON object".
  if (message.rfind("config.json", 0) == 0) message.remove_prefix(std::string_view("config.json").size());
  throw ValueError(file.string() + std::string(message));
}

}  // namespace

SentenceModel::SentenceModel(const std::string& dir_name)
    : weights_path_((fs::path(dir_name) / "model.safetensors").string()) {
  const fs::path dir = dir_name;
  const fs::path config_path = dir / "config.json";
  const auto config = read_json(config_path);
  if (!config) throw ValueError("cannot read " + config_path.string());
  EncoderConfig cfg;
  try {
    if (!config->is_object()) throw ValueError("config.json is not a JSON object");
    cfg = EncoderConfig::from_json(*config);
  } catch (const ValueError& e) {
    config_error(config_path, e.what());
  } catch (const Json::exception& e) {
    config_error(config_path, ": " + printable(e.what()));
  }
  // The tokenizer (reading its vocabulary is most of the load) on a thread of
  // its own while the weights are mapped and the BLAS is loaded.
  auto tokenizer = std::async(std::launch::async, [path = (dir / "tokenizer.json").string()] {
    return HfTokenizer::load(path);
  });
  // The error is held back because throwing here would make the future's destructor wait for the
  // thread and discard the tokenizer's own error.
  std::exception_ptr weights_error;
  try {
    // This object ends with the block. The mapping lives on only through the views that still hold
    // it.
    const SafeTensors weights(weights_path_);
    encoder_ = std::make_unique<Encoder>(cfg, weights);
  } catch (...) {
    weights_error = std::current_exception();
  }
  tokenizer_ = tokenizer.get();  // its error first, as when the two load one after the other
  if (weights_error) std::rethrow_exception(weights_error);

  // Token limit: the sentence-transformers setting, else the tokenizer's
  // truncation, else the model's positions.
  max_tokens_ = size_t(cfg.max_positions);
  if (tokenizer_->truncation_length()) max_tokens_ = tokenizer_->truncation_length();
  const fs::path st_path = dir / "sentence_bert_config.json";
  // A missing file or key leaves the limit as it is; zero, a negative number or a fraction is an
  // error.
  if (auto st = read_json(st_path); st && st->is_object() && st->contains("max_seq_length")) {
    if (!(*st)["max_seq_length"].is_number_unsigned() || (*st)["max_seq_length"].get<uint64_t>() == 0)
      throw ValueError(st_path.string() + ": max_seq_length is not a positive integer");
    max_tokens_ = (*st)["max_seq_length"].get<size_t>();
  }
  // Without alibi the limit cannot exceed the model's positions. With 512 positions, a
  // max_seq_length of 256 gives 256, while 1024 is cut to 512.
  if (!cfg.alibi) max_tokens_ = std::min(max_tokens_, size_t(cfg.max_positions));
  max_tokens_ = std::max<size_t>(max_tokens_, 2);

  // Pooling and normalisation as modules.json lists them.
  const fs::path modules_path = dir / "modules.json";
  auto modules = read_json(modules_path);
  // Without a module list the member defaults stand: mean pooling with normalisation.
  if (!modules || !modules->is_array()) return;
  // Once a list exists, normalisation happens only if an entry asks for it.
  normalize_ = false;
  for (const auto& m : *modules) {
    if (!m.is_object()) throw ValueError(modules_path.string() + ": an entry is not a JSON object");
    // Declared outside the conditionals below because the references may bind to it and need it
    // alive for the whole iteration.
    const Json no_text = "";
    const Json& type_value = m.contains("type") ? m["type"] : no_text;
    const Json& path_value = m.contains("path") ? m["path"] : no_text;
    if (!type_value.is_string() || !path_value.is_string())
      throw ValueError(modules_path.string() + ": an entry's type or path is not a string");
    const std::string type = type_value.get<std::string>();
    if (type.find("Normalize") != std::string::npos) normalize_ = true;
    if (type.find("Pooling") == std::string::npos) continue;
    const std::string sub = path_value.get<std::string>();
    const fs::path rel = sub;
    if (rel.is_absolute() || rel.has_root_name() || sub.find("..") != std::string::npos)
      throw ValueError(modules_path.string() + " names a path outside the model: '" + printable(sub) + "'");
    const fs::path pooling_path = dir / rel / "config.json";
    auto pc = read_json(pooling_path);
    // A pooling module without its own configuration leaves the pooling chosen so far.
    if (!pc) continue;
    try {
      // The first mode that is on wins, in the order cls, max, mean, so cls and mean together give
      // cls. Mean counts as on when its key is absent, so the error needs it to be explicitly
      // false.
      if (pc->value("pooling_mode_cls_token", false)) pooling_ = Pooling::Cls;
      else if (pc->value("pooling_mode_max_tokens", false)) pooling_ = Pooling::Max;
      else if (pc->value("pooling_mode_mean_tokens", true)) pooling_ = Pooling::Mean;
      else throw ValueError(pooling_path.string() + ": the model's pooling mode is not supported (mean, cls or max)");
    } catch (const Json::exception& e) {
      throw ValueError(pooling_path.string() + ": " + printable(e.what()));
    }
  }
}

std::vector<std::vector<float>> SentenceModel::embed(const std::vector<std::string>& texts,
                                                     size_t batch_tokens) const {
  const size_t n = texts.size(), H = dimension();
  std::vector<std::vector<int32_t>> ids(n);
#pragma omp parallel for schedule(dynamic) if (n > 1)
  for (size_t i = 0; i < n; ++i) ids[i] = tokenizer_->encode(texts[i], max_tokens_);
  std::vector<size_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  // Sorts indices rather than texts, so that each result can find its way back; texts of equal
  // length keep their input order.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return ids[a].size() > ids[b].size(); });

  std::vector<std::vector<float>> out(n);
  std::vector<float> hidden;
  for (size_t at = 0; at < n;) {
    std::vector<const std::vector<int32_t>*> batch;
    std::vector<size_t> members;
    size_t tokens = 0;
    // The empty-batch test lets a text above the limit through alone, so the loop moves forward.
    // With a limit of 8192, lengths 5000, 3000 and 200 give one batch of 8000 tokens and a second
    // of 200.
    while (at < n && (batch.empty() || tokens + ids[order[at]].size() <= batch_tokens)) {
      tokens += ids[order[at]].size();
      batch.push_back(&ids[order[at]]);
      members.push_back(order[at++]);
    }
    encoder_->forward(batch, hidden);
    // The token rows of a batch lie end to end in hidden, H floats each. After a text of 5 tokens
    // the next one starts at hidden + 5 * H.
    size_t row = 0;
    for (size_t b = 0; b < batch.size(); ++b) {
      const size_t len = batch[b]->size();
      std::vector<float> v(H, 0.0f);
      const float* h = hidden.data() + row * H;
      if (pooling_ == Pooling::Cls) {
        std::copy(h, h + H, v.begin());
      } else if (pooling_ == Pooling::Max) {
        std::copy(h, h + H, v.begin());
        for (size_t t = 1; t < len; ++t)
          for (size_t c = 0; c < H; ++c) v[c] = std::max(v[c], h[t * H + c]);
      } else {
        // Sums in double, so that a long text loses less precision than it would in float.
        std::vector<double> acc(H, 0.0);
        for (size_t t = 0; t < len; ++t)
          for (size_t c = 0; c < H; ++c) acc[c] += h[t * H + c];
        for (size_t c = 0; c < H; ++c) v[c] = float(acc[c] / double(len));
      }
      // Finite weights so large that the products overflow: no vector
      // (nor a reply that any reader takes) but an error naming them.
      if (!all_finite(v.data(), v.size()))
        throw ValueError(weights_path_ + ": the model's values overflow (its output is not a finite number)");
      if (normalize_) {
        double norm = 0;
        for (float x : v) norm += double(x) * x;
        // The floor keeps an all-zero vector at zero instead of dividing by zero.
        norm = std::max(std::sqrt(norm), 1e-12);
        for (float& x : v) x = float(x / norm);
      }
      out[members[b]] = std::move(v);
      row += len;
    }
  }
  return out;
}

// The key is the name as given, so two spellings of one directory load two models. A load that
// throws stores nothing, and the next call tries again.
std::shared_ptr<const SentenceModel> sentence_model(const std::string& name) {
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<const SentenceModel>> loaded;
  // One lock for lookups and loads: concurrent first calls wait for the one
  // load (and download) instead of repeating it.
  std::lock_guard<std::mutex> lock(mu);
  if (auto it = loaded.find(name); it != loaded.end()) return it->second;
  auto model = std::make_shared<const SentenceModel>(resolve_model_dir(name));
  loaded.emplace(name, model);
  return model;
}

}  // namespace kcore::model
