// The scan configuration every path operation takes, and its fingerprint.
#pragma once

#include "lib/util.hpp"

#include <string>
#include <vector>

namespace kcore {

struct ScanConfig {
  std::string repo_root;
  std::vector<std::string> builtin_patterns;  // as configured
  std::vector<std::string> extra_patterns;
  Json ignore_mode;
  bool use_gitignore = true;
  bool use_kestruneignore = true;
  bool replace_builtin = false;
};

// Missing keys take their defaults; "use_gitignore" defaults to whether
// "ignore_mode" is other than "kestrune-only". Wrong types raise ValueError.
ScanConfig parse_scan_config(const Json& obj);

// The built-in patterns in force: the core's defaults followed by the
// configured ones, or the configured ones alone when they replace the
// defaults.
std::vector<std::string> effective_builtin_patterns(const ScanConfig& cfg);

// Hex SHA-256 of the canonical form of everything that decides what is
// ignored. The repository root is left out: the same rules reached through
// another spelling of the root are the same configuration.
std::string scan_config_fingerprint(const ScanConfig& cfg);

}  // namespace kcore
