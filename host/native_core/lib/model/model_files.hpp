// Where a local embedding model's files come from: a directory, or a model
// id ("org/name") in the standard local model cache
// ($HF_HUB_CACHE, $HF_HOME/hub or ~/.cache/huggingface/hub:
// models--org--name/snapshots/<revision>/), downloaded into that cache on
// first use when downloads are allowed.
//
// Settings (environment): KESTRUNE_MODEL_HUB_URL, the hub's base URL
// (default https://huggingface.co); KESTRUNE_MODEL_DOWNLOADS, false/0/no/off
// to never download (HF_HUB_OFFLINE=1 does the same).
#pragma once

#include <functional>
#include <string>

namespace kcore::model {

// True when `name` names a directory (an absolute or ./ ../ ~/ path, or an
// existing directory) rather than a model id.
bool looks_like_path(const std::string& name);

// The directory holding config.json, model.safetensors and tokenizer.json
// for `name`. ValueError for a malformed model id; RuntimeError naming the
// setting, the places looked in and how to provide the files when the model
// is not found and cannot be downloaded, or when a download fails its check.
std::string resolve_model_dir(const std::string& name);

// Receives one line before a model's files are downloaded: what is fetched,
// from where, and its real size. The binding sends it to the host's log;
// unset, downloads are silent.
void set_download_notice(std::function<void(const std::string&)> notice);

}  // namespace kcore::model
