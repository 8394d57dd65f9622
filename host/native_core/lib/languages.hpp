// Language of a source file from its name.
//
// Custom mappings are a JSON object from a file extension (".ext", "*.ext"
// or "ext", matched case-insensitively) or an exact file name to a language
// name. Installed mappings apply to every lookup; mappings passed with a
// lookup take precedence over them.
#pragma once

#include "lib/util.hpp"

#include <optional>
#include <string>
#include <unordered_map>

namespace kcore {

struct LanguageMappings {
  std::unordered_map<std::string, std::string> by_extension;  // lower-case, no dot
  std::unordered_map<std::string, std::string> by_name;
};

// ValueError unless an object of strings.
LanguageMappings parse_language_mappings(const Json& obj);

std::optional<std::string> language_for_path(const std::string& path, const LanguageMappings* extra = nullptr);

// Process-wide mappings installed by set_custom_lang_mappings.
void install_language_mappings(LanguageMappings mappings);

}  // namespace kcore
