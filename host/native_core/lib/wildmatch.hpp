// Glob matching with gitignore's rules: "*", "?" and "[...]" never match "/";
// "**" between slashes (or at either end) matches any number of directories.
#pragma once

#include <string_view>

namespace kcore {

bool wildmatch(std::string_view pattern, std::string_view text);

}  // namespace kcore
