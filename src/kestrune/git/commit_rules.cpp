/*
 * Checks whether a text is a complete git object id and works out capped progress figures, neither
 * of them throwing.
 */
#include "kestrune/git/commit_rules.hpp"

#include <algorithm>

namespace kestrune::git {

bool is_full_object_id(std::string_view text) noexcept {
  if (text.size() != 40 && text.size() != 64) return false;
  return std::all_of(text.begin(), text.end(), [](char ch) {
    return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
  });
}

int64_t batch_progress(int64_t start, int64_t batch, int64_t total) noexcept {
  // start < total <= INT64_MAX, so total - start cannot overflow.
  return batch >= total - start ? total : start + batch;
}

}  // namespace kestrune::git
