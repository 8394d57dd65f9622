// Where a local embedding model's files come from: a directory, or a model
// id ("org/name") in the standard local model cache
// ($HF_HUB_CACHE, $HF_HOME/hub or ~/.cache/huggingface/hub:
// models--org--name/snapshots/<revision>/), downloaded into that cache on
// first use when downloads are allowed.
//
// Where a model may be fetched from, and whether, is read when a model is
// not found, through the source reader the binding sets (the host's settings
// model_hub_url, model_downloads, model_download_timeout and
// model_download_max_mb, as the settings object holds them then). Without
// one, or for what it leaves unset: KESTRUNE_MODEL_HUB_URL, the hub's base URL
// (default https://huggingface.co), and KESTRUNE_MODEL_DOWNLOADS,
// false/0/no/off to never download. HF_HUB_OFFLINE=1 turns downloads off in
// any case. Errors name the setting or variable the value came from.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace kcore::model {

struct ModelSource {
  std::optional<bool> downloads;       // setting model_downloads; unset: KESTRUNE_MODEL_DOWNLOADS
  std::optional<std::string> hub_url;  // setting model_hub_url; unset: KESTRUNE_MODEL_HUB_URL
  // A download ends with an error after this long in all (the listing and
  // every file), however steadily the hub sends.
  double timeout_seconds = 3600;
  // A model whose missing files are larger in all is not fetched, nor one
  // larger than the free space of the cache.
  uint64_t max_bytes = uint64_t(4096) << 20;
};

// True when `name` names a directory (an absolute or ./ ../ ~/ path, or an
// existing directory) rather than a model id.
bool looks_like_path(const std::string& name);

// The directory holding config.json, model.safetensors and tokenizer.json
// for `name`. ValueError for a malformed model id; RuntimeError naming the
// setting, the places looked in and how to provide the files when the model
// is not found and cannot be downloaded, or when a download fails its check.
std::string resolve_model_dir(const std::string& name);

// Reads the settings of a download when a model is not found; its errors
// propagate. Unset, every download uses the environment and the defaults.
void set_source_reader(std::function<ModelSource()> reader);

// Receives one line before a model's files are downloaded: what is fetched,
// from where, and its real size. The binding sends it to the host's log;
// unset, downloads are silent.
void set_download_notice(std::function<void(const std::string&)> notice);

}  // namespace kcore::model
