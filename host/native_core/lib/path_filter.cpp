/*
 * Decides whether a path inside a repository should be indexed. should_index_path() first places
 * the path relative to the root with locate(), then walks it from the top directory down, adding
 * each directory's ignore rules to a stack before testing the next component. Parsed ignore files
 * are kept in a process-wide cache under the canonical root and the directory. They are not read
 * again until invalidate_ignore_cache() drops that root.
 */
#include "lib/path_filter.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

namespace kcore {
namespace fs = std::filesystem;

namespace {

// Drops a trailing slash, so "/a/b/" and "/a/b" give the same path; the root itself keeps its
// slash.
fs::path normal_absolute(const std::string& p) {
  fs::path out = fs::absolute(fs::path(p)).lexically_normal();
  if (!out.has_filename() && out.has_parent_path() && out != out.root_path()) out = out.parent_path();
  return out;
}

// Relative form of `p` below `base`, or nullopt-like empty flag when outside.
bool below(const fs::path& p, const fs::path& base, std::string* rel) {
  fs::path r = p.lexically_relative(base);
  if (r.empty()) return false;
  auto first = r.begin();
  // Compares the whole first component, so a file named "..x" still counts as below the base.
  if (first != r.end() && *first == "..") return false;
  // The base itself comes out as "." and is reported as an empty string.
  std::string s = r.generic_string();
  *rel = s == "." ? "" : s;
  return true;
}

// Ignore files are read only when they are regular files, as git reads them.
std::string read_file(const fs::path& p) {
  // With O_NOFOLLOW an ignore file that is a symbolic link fails to open and reads as empty, the
  // same as a missing one.
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return {};
  std::string text;
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, size_t(n));
  }
  ::close(fd);
  return text;
}

// The lock is held while files are read, so concurrent callers do not read one directory twice.
// Entries are shared and const, so a caller can go on using one after invalidate() has erased it.
class IgnoreFileCache {
 public:
  std::shared_ptr<const DirIgnoreFiles> get(const std::string& root, const std::string& dir) {
    std::lock_guard<std::mutex> lock(mu_);
    auto& dirs = roots_[root];
    auto it = dirs.find(dir);
    if (it != dirs.end()) return it->second;
    auto files = std::make_shared<const DirIgnoreFiles>(read_dir_ignore_files(root, dir));
    dirs.emplace(dir, files);
    return files;
  }
  void invalidate(const std::string& root) {
    std::lock_guard<std::mutex> lock(mu_);
    roots_.erase(root);
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::map<std::string, std::shared_ptr<const DirIgnoreFiles>>> roots_;
};

IgnoreFileCache& cache() {
  // Allocated and not destroyed, so the cache stays usable while other static objects are torn
  // down at exit.
  static IgnoreFileCache* c = new IgnoreFileCache();
  return *c;
}

}  // namespace

// The resolved paths decide whether the path is inside; the paths as written supply rel where they
// can. With root /r and /r/link pointing to /r/src, the path /r/link/f is inside with rel
// "link/f". If the link leads out of /r, inside stays false.
RootedPath locate(const std::string& root, const std::string& path) {
  RootedPath out;
  fs::path abs_root = normal_absolute(root);
  fs::path abs_path = normal_absolute(path);
  std::error_code ec;
  fs::path canon_root = fs::weakly_canonical(abs_root, ec);
  if (ec) canon_root = abs_root;
  fs::path canon_path = fs::weakly_canonical(abs_path, ec);
  if (ec) canon_path = abs_path;
  out.canon_root = canon_root.string();
  std::string resolved_rel;
  if (!below(canon_path, canon_root, &resolved_rel)) return out;  // escapes the root
  // When the root and the path are spelled through different links, only the resolved form is
  // relative to the root.
  if (!below(abs_path, abs_root, &out.rel)) out.rel = resolved_rel;
  out.inside = true;
  return out;
}

BaseRules::BaseRules(const ScanConfig& cfg)
    : builtin("", effective_builtin_patterns(cfg)), extra("", cfg.extra_patterns) {}

DirIgnoreFiles read_dir_ignore_files(const std::string& root, const std::string& dir_rel) {
  fs::path dir = dir_rel.empty() ? fs::path(root) : fs::path(root) / dir_rel;
  DirIgnoreFiles files;
  files.gitignore = RuleSet::from_text(dir_rel, read_file(dir / ".gitignore"));
  files.kestruneignore = RuleSet::from_text(dir_rel, read_file(dir / ".kestruneignore"));
  return files;
}

bool should_index_path(const Json& req) {
  if (!req.is_object()) throw ValueError("should_index_path request must be a JSON object");
  auto sc = req.find("scan_config");
  if (sc == req.end()) throw ValueError("should_index_path request needs 'scan_config'");
  ScanConfig cfg = parse_scan_config(*sc);
  if (cfg.repo_root.empty()) throw ValueError("scan_config 'repo_root' is required");
  const std::string path = get_string(req, "path");
  if (path.empty()) throw ValueError("should_index_path request needs 'path'");
  const bool is_dir = get_truthy(req, "is_dir", false);

  RootedPath where = locate(cfg.repo_root, path);
  // The root itself has an empty rel and is not indexed.
  if (!where.inside || where.rel.empty()) return false;

  BaseRules base(cfg);
  RuleStack stack = {&base.builtin, &base.extra};
  // The stack holds raw pointers into these objects, so they must stay alive until the walk ends,
  // even if another thread invalidates the cache.
  std::vector<std::shared_ptr<const DirIgnoreFiles>> held;
  auto enter = [&](const std::string& dir) {
    auto files = cache().get(where.canon_root, dir);
    if (cfg.use_gitignore && !files->gitignore.empty()) stack.push_back(&files->gitignore);
    if (cfg.use_kestruneignore && !files->kestruneignore.empty()) stack.push_back(&files->kestruneignore);
    held.push_back(std::move(files));
  };
  enter("");
  // Ancestors first: nothing below an ignored directory can be re-included.
  const std::string& rel = where.rel;
  size_t pos = 0;
  // For "a/b/c.py" this tests "a", then "a/b", both as directories, then the full path with the
  // caller's is_dir. A directory's own ignore files are loaded only after the directory has
  // passed.
  while (true) {
    size_t slash = rel.find('/', pos);
    bool last = slash == std::string::npos;
    std::string prefix = last ? rel : rel.substr(0, slash);
    if (is_ignored(stack, prefix, last ? is_dir : true)) return false;
    if (last) return true;
    enter(prefix);
    pos = slash + 1;
  }
}

void invalidate_ignore_cache(const std::string& root) {
  cache().invalidate(root);
  std::error_code ec;
  fs::path canon = fs::weakly_canonical(normal_absolute(root), ec);
  // Lookups use the canonical root, so that key has to go too when the caller passes another
  // spelling.
  if (!ec) cache().invalidate(canon.string());
}

}  // namespace kcore
