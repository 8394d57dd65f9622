// Ignore patterns with .gitignore semantics.
//
// A RuleSet is the patterns of one source (an ignore file, or the configured
// built-in and extra lists) together with the directory they are relative
// to. Within a set the last matching pattern decides; across sets the set of
// the deeper directory decides, and files beat the configured lists.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kcore {

struct IgnorePattern {
  enum class Kind { kLiteral, kSuffix, kGlob };
  Kind kind = Kind::kGlob;
  std::string text;       // literal name, suffix, or the glob
  bool negated = false;   // "!pattern": re-include
  bool dir_only = false;  // "pattern/": directories only
  bool anchored = false;  // contains a slash: matched against the path below the base
};

// Parses one line; returns false for blank lines and comments.
bool parse_ignore_line(std::string_view line, IgnorePattern* out);

enum class Verdict { kNone, kIgnore, kInclude };

class RuleSet {
 public:
  RuleSet() = default;
  // `base` is the directory of the source relative to the root ("" = root).
  RuleSet(std::string base, const std::vector<std::string>& lines);
  static RuleSet from_text(std::string base, std::string_view text);

  const std::string& base() const { return base_; }
  bool empty() const { return patterns_.empty(); }

  // `rel` is relative to the repository root and lies below base().
  Verdict match(std::string_view rel, std::string_view name, bool is_dir) const;

 private:
  // Groups the patterns for match(); called once the patterns are parsed.
  void index();
  bool hits(const IgnorePattern& p, std::string_view below, std::string_view name, bool is_dir) const;

  std::string base_;
  std::vector<IgnorePattern> patterns_;
  // A name can only be matched by the literal and suffix patterns that end
  // in its last byte: their indices, grouped by that byte, ascending within
  // a group (the group of byte c is by_last_[last_begin_[c], last_begin_[c + 1])).
  std::vector<uint32_t> by_last_;
  std::array<uint32_t, 257> last_begin_{};
  std::vector<uint32_t> others_;  // indices of every other pattern, ascending
};

// The stack of rule sets that applies to one directory, lowest precedence
// first. Pointers stay owned by the caller.
using RuleStack = std::vector<const RuleSet*>;

// Decides one path, given that none of its ancestors is ignored.
bool is_ignored(const RuleStack& stack, std::string_view rel, bool is_dir);

// The name of a path component that is never indexed nor walked.
inline bool is_vcs_dir(std::string_view name) { return name == ".git"; }

// Patterns ignored unless the configuration replaces them.
const std::vector<std::string>& default_builtin_patterns();

}  // namespace kcore
