/*
 * Turns ignore lines into classified patterns and decides whether a path is ignored. Parsing sorts
 * each usable line into literal, suffix or glob; index() then groups the unanchored literals and
 * suffixes by last byte, so that match() tries few candidates per name. is_ignored() asks the sets
 * from the back of the stack and stops at the first verdict. The index holds positions in
 * patterns_, so any change to that vector needs index() again.
 */
#include "lib/ignore_rules.hpp"

#include "lib/wildmatch.hpp"

#include <algorithm>

namespace kcore {
namespace {

// The backslash counts as a wildcard so that a pattern with an escape goes to wildmatch() instead
// of being compared byte for byte.
bool has_wildcard(std::string_view s) { return s.find_first_of("*?[\\") != std::string_view::npos; }

}  // namespace

bool parse_ignore_line(std::string_view line, IgnorePattern* out) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // Trailing blanks are dropped unless escaped with a backslash.
  while (!line.empty() && line.back() == ' ') {
    if (line.size() >= 2 && line[line.size() - 2] == '\\') break;
    line.remove_suffix(1);
  }
  if (line.empty() || line[0] == '#') return false;
  IgnorePattern p;
  if (line[0] == '!') {
    p.negated = true;
    line.remove_prefix(1);
  }
  // Closing slashes go before the search for inner ones, so "build/" stays unanchored and matches
  // at any depth, while "vendor/bundle/" is anchored.
  if (!line.empty() && line.back() == '/') {
    p.dir_only = true;
    while (!line.empty() && line.back() == '/') line.remove_suffix(1);
  }
  if (line.empty()) return false;
  std::string text(line);
  if (text.find('/') != std::string::npos) {
    p.anchored = true;
    // "/build" becomes an anchored "build", which equals the path below the base only for an entry
    // directly in the base directory.
    if (text[0] == '/') text.erase(0, 1);
    // "**/name" is the same as an unanchored "name".
    if (text.rfind("**/", 0) == 0 && text.find('/', 3) == std::string::npos && text.size() > 3) {
      text.erase(0, 3);
      p.anchored = false;
    }
  }
  if (text.empty()) return false;
  if (!p.anchored && !has_wildcard(text)) {
    p.kind = IgnorePattern::Kind::kLiteral;
  } else if (!p.anchored && text[0] == '*' && text.size() > 1 && !has_wildcard(text.substr(1))) {
    // "*.pyc" is kept as ".pyc". A lone "*" stays a glob, because an empty text would leave
    // index() no last byte to read.
    p.kind = IgnorePattern::Kind::kSuffix;
    text.erase(0, 1);
  } else if (p.anchored && !has_wildcard(text)) {
    p.kind = IgnorePattern::Kind::kLiteral;
  }
  p.text = std::move(text);
  *out = std::move(p);
  return true;
}

RuleSet::RuleSet(std::string base, const std::vector<std::string>& lines) : base_(std::move(base)) {
  for (const auto& l : lines) {
    IgnorePattern p;
    if (parse_ignore_line(l, &p)) patterns_.push_back(std::move(p));
  }
  index();
}

RuleSet RuleSet::from_text(std::string base, std::string_view text) {
  RuleSet set;
  set.base_ = std::move(base);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // A last line without a newline still counts as a line.
    if (end == std::string_view::npos) end = text.size();
    IgnorePattern p;
    if (parse_ignore_line(text.substr(start, end - start), &p)) set.patterns_.push_back(std::move(p));
    start = end + 1;
  }
  set.index();
  return set;
}

// A stable counting sort: count per last byte, turn the counts into start offsets, then place the
// indices in pattern order. For "*.o", "foo", "*.a" the group of 'a' is {2} and that of 'o' is {0,
// 1}, so by_last_ is {2, 0, 1}.
void RuleSet::index() {
  auto by_name_end = [](const IgnorePattern& p) {
    return !p.anchored && (p.kind == IgnorePattern::Kind::kLiteral || p.kind == IgnorePattern::Kind::kSuffix);
  };
  last_begin_.fill(0);
  for (const IgnorePattern& p : patterns_)
    if (by_name_end(p)) ++last_begin_[static_cast<unsigned char>(p.text.back()) + 1];
  for (size_t c = 1; c < last_begin_.size(); ++c) last_begin_[c] += last_begin_[c - 1];
  by_last_.assign(last_begin_.back(), 0);
  std::array<uint32_t, 256> next;
  // The placing loop advances these copies, leaving last_begin_ intact as the group bounds match()
  // reads.
  std::copy(last_begin_.begin(), last_begin_.end() - 1, next.begin());
  others_.clear();
  for (uint32_t i = 0; i < patterns_.size(); ++i) {
    const IgnorePattern& p = patterns_[i];
    if (by_name_end(p)) by_last_[next[static_cast<unsigned char>(p.text.back())]++] = i;
    else others_.push_back(i);
  }
}

bool RuleSet::hits(const IgnorePattern& p, std::string_view below, std::string_view name, bool is_dir) const {
  if (p.dir_only && !is_dir) return false;
  const std::string_view subject = p.anchored ? below : name;
  switch (p.kind) {
    case IgnorePattern::Kind::kLiteral:
      return subject == p.text;
    case IgnorePattern::Kind::kSuffix:
      return subject.size() >= p.text.size() && subject.substr(subject.size() - p.text.size()) == p.text;
    default:
      return wildmatch(p.text, subject);
  }
}

Verdict RuleSet::match(std::string_view rel, std::string_view name, bool is_dir) const {
  std::string_view below = rel;
  if (!base_.empty()) {
    // A set speaks only for paths below its own directory.
    if (rel.size() <= base_.size() + 1 || rel.compare(0, base_.size(), base_) != 0 || rel[base_.size()] != '/')
      return Verdict::kNone;
    // With base "a/b", "a/b/c" becomes "c"; "a/bc/d" was turned away above because no slash
    // follows the base.
    below.remove_prefix(base_.size() + 1);
  }
  // The last pattern that matches decides: the highest index among the
  // candidates of the name's last byte and the other patterns.
  int64_t best = -1;
  if (!name.empty()) {
    const unsigned char last = static_cast<unsigned char>(name.back());
    // Runs from the highest index down, so the first hit is the group's last matching pattern. The
    // decrement inside the test keeps the unsigned counter from wrapping in an empty group.
    for (uint32_t k = last_begin_[last + 1]; k-- > last_begin_[last];) {
      if (hits(patterns_[by_last_[k]], below, name, is_dir)) {
        best = by_last_[k];
        break;
      }
    }
  }
  // Only patterns later than the hit already found can overrule it, so the scan stops at the first
  // index not above best.
  for (auto it = others_.rbegin(); it != others_.rend() && int64_t(*it) > best; ++it) {
    if (hits(patterns_[*it], below, name, is_dir)) {
      best = *it;
      break;
    }
  }
  if (best < 0) return Verdict::kNone;
  return patterns_[size_t(best)].negated ? Verdict::kInclude : Verdict::kIgnore;
}

bool is_ignored(const RuleStack& stack, std::string_view rel, bool is_dir) {
  size_t slash = rel.rfind('/');
  std::string_view name = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
  // Tested before any rule set, so no negated pattern can bring such a path back.
  if (is_vcs_dir(name)) return true;
  for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
    Verdict v = (*it)->match(rel, name, is_dir);
    // An include verdict also ends the search, which lets a "!" pattern override sets lower in the
    // stack.
    if (v != Verdict::kNone) return v == Verdict::kIgnore;
  }
  return false;
}

const std::vector<std::string>& default_builtin_patterns() {
  // Built once, on the first call; the returned reference stays valid afterwards.
  static const std::vector<std::string> patterns = {
      // version control and tool state
      ".git/", ".hg/", ".svn/", ".kestrune/", ".idea/", ".vscode/",
      // dependencies, environments and caches
      "node_modules/", "bower_components/", "vendor/bundle/", ".venv/", "venv/", ".tox/", ".nox/",
      "__pycache__/", ".mypy_cache/", ".pytest_cache/", ".ruff_cache/", ".cache/", "*.egg-info/",
      // build output
      "build/", "dist/", "target/", "coverage/", "htmlcov/", ".next/", ".gradle/",
      // secrets and machine files
      ".env", ".env.*", "*.pem", "*.key", ".DS_Store", "Thumbs.db",
      // compiled, binary and generated files
      "*.pyc", "*.pyo", "*.o", "*.a", "*.so", "*.dylib", "*.dll", "*.exe", "*.class", "*.jar",
      "*.min.js", "*.min.css", "*.map", "*.lock", "package-lock.json", "pnpm-lock.yaml",
      "*.png", "*.jpg", "*.jpeg", "*.gif", "*.ico", "*.pdf", "*.zip", "*.tar", "*.gz", "*.tgz",
      "*.bz2", "*.xz", "*.7z", "*.woff", "*.woff2", "*.ttf", "*.eot", "*.mp3", "*.mp4", "*.sqlite",
      "*.db",
  };
  return patterns;
}

}  // namespace kcore
