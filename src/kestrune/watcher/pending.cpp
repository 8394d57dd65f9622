/*
 * Selects the indexed paths below a directory by string prefix alone, without touching the disk.
 */
#include "kestrune/watcher/pending.hpp"

#include <algorithm>

namespace kestrune::watcher {

std::vector<std::string> indexed_below(const std::vector<std::string>& indexed, const std::string& dir) {
  std::vector<std::string> out;
  if (dir.empty() || dir == ".") return out;
  std::string prefix = dir;
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  if (prefix.empty()) return out;
  // "a/b//" has become "a/b" by now; the slash keeps "a/bc" out.
  prefix.push_back('/');
  for (const std::string& path : indexed) {
    if (path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0) out.push_back(path);
  }
  std::sort(out.begin(), out.end());
  // unique drops only neighbours, hence the sort first.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace kestrune::watcher
