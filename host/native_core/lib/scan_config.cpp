/*
 * Turns the JSON scan configuration into a ScanConfig, works out which built-in patterns are in
 * force and hashes the outcome. Parsing keeps the configured patterns as given; the defaults join
 * them only in effective_builtin_patterns. The fingerprint goes through that function, so a change
 * to defaults in force changes the fingerprint too.
 */
#include "lib/scan_config.hpp"

#include "lib/ignore_rules.hpp"

namespace kcore {
namespace {

// A missing or null key gives an empty list. Another non-list value, or a list holding a
// non-string, raises ValueError with the key's name.
std::vector<std::string> string_list(const Json& obj, const char* key) {
  std::vector<std::string> out;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return out;
  if (!it->is_array()) throw ValueError(std::string("scan_config '") + key + "' must be a list");
  for (const auto& v : *it) {
    if (!v.is_string()) throw ValueError(std::string("scan_config '") + key + "' must hold strings");
    out.push_back(v.get<std::string>());
  }
  return out;
}

}  // namespace

ScanConfig parse_scan_config(const Json& obj) {
  if (!obj.is_object()) throw ValueError("scan_config must be a JSON object");
  ScanConfig cfg;
  cfg.repo_root = get_string(obj, "repo_root");
  cfg.builtin_patterns = string_list(obj, "builtin_patterns");
  cfg.extra_patterns = string_list(obj, "extra_patterns");
  auto mode = obj.find("ignore_mode");
  // Kept as raw JSON because no type is refused here. Only the exact string "kestrune-only" has an
  // effect in this function, and that is limited to the default of use_gitignore.
  cfg.ignore_mode = mode == obj.end() ? Json() : *mode;
  const bool kestrune_only = cfg.ignore_mode.is_string() && cfg.ignore_mode.get<std::string>() == "kestrune-only";
  cfg.use_gitignore = get_truthy(obj, "use_gitignore", !kestrune_only);
  cfg.use_kestruneignore = get_truthy(obj, "use_kestruneignore", true);
  cfg.replace_builtin = get_truthy(obj, "replace_builtin_patterns", false);
  return cfg;
}

std::vector<std::string> effective_builtin_patterns(const ScanConfig& cfg) {
  std::vector<std::string> out;
  if (!cfg.replace_builtin) out = default_builtin_patterns();
  out.insert(out.end(), cfg.builtin_patterns.begin(), cfg.builtin_patterns.end());
  return out;
}

std::string scan_config_fingerprint(const ScanConfig& cfg) {
  Json canon = Json::object();
  // A constant inside the hashed form: raising it changes every fingerprint, even for an unchanged
  // configuration.
  canon["format"] = 1;
  canon["builtin_patterns"] = effective_builtin_patterns(cfg);
  canon["extra_patterns"] = cfg.extra_patterns;
  canon["ignore_mode"] = cfg.ignore_mode;
  canon["use_gitignore"] = cfg.use_gitignore;
  canon["use_kestruneignore"] = cfg.use_kestruneignore;
  canon["replace_builtin_patterns"] = cfg.replace_builtin;
  return sha256_hex(dump(canon));
}

}  // namespace kcore
