#include "lib/git_history.hpp"

#include <git2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace kcore {
namespace {

// Objects are read as git reads them: zlib and the pack format check what
// is inflated, and the object id is not recomputed on every read (libgit2's
// default does, with its collision-detecting SHA-1, which took a third of a
// history scan; `git fsck` is the tool that re-hashes).
struct Libgit2 {
  Libgit2() {
    git_libgit2_init();
    git_libgit2_opts(GIT_OPT_ENABLE_STRICT_HASH_VERIFICATION, 0);
    // A history walk reads each tree twice (as a commit's tree, then as its
    // child's parent tree); libgit2 keeps no tree above 4 KiB in its object
    // cache by default, which is every root tree of a sizeable project.
    git_libgit2_opts(GIT_OPT_SET_CACHE_OBJECT_LIMIT, GIT_OBJECT_TREE, static_cast<size_t>(1) << 20);
  }
  ~Libgit2() { git_libgit2_shutdown(); }
};

void ensure_libgit2() { static Libgit2 once; }

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { if (p) Free(p); }
};
using Repo = std::unique_ptr<git_repository, Deleter<git_repository, git_repository_free>>;
using Walk = std::unique_ptr<git_revwalk, Deleter<git_revwalk, git_revwalk_free>>;
using Commit = std::unique_ptr<git_commit, Deleter<git_commit, git_commit_free>>;
using Tree = std::unique_ptr<git_tree, Deleter<git_tree, git_tree_free>>;
using Diff = std::unique_ptr<git_diff, Deleter<git_diff, git_diff_free>>;
using Entry = std::unique_ptr<git_tree_entry, Deleter<git_tree_entry, git_tree_entry_free>>;
using Stats = std::unique_ptr<git_diff_stats, Deleter<git_diff_stats, git_diff_stats_free>>;

std::string last_error() {
  const git_error* e = git_error_last();
  return e && e->message ? e->message : "unknown libgit2 error";
}

void check(int rc, const std::string& what) {
  if (rc < 0) throw GitError(what + ": " + last_error());
}

// Opens exactly the given directory (no search upwards through parents).
Repo open_repo(const std::string& path) {
  ensure_libgit2();
  if (path.empty()) throw ValueError("repo_path is required");
  git_repository* raw = nullptr;
  int rc = git_repository_open_ext(&raw, path.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr);
  if (rc < 0) throw GitError("Could not open repository at '" + path + "': " + last_error());
  return Repo(raw);
}

// Looks up a caller-supplied commit id; malformed or unknown ids are the
// caller's mistake (ValueError), as `field` names it.
Commit lookup_commit(git_repository* repo, const std::string& sha, const char* field) {
  if (!is_object_id(sha)) throw ValueError(std::string("Invalid ") + field + " '" + sha + "': not a hexadecimal object id");
  git_oid oid;
  if (git_oid_fromstr(&oid, sha.c_str()) < 0) throw ValueError(std::string("Invalid ") + field + " '" + sha + "'");
  git_commit* c = nullptr;
  int rc = git_commit_lookup(&c, repo, &oid);
  if (rc == GIT_ENOTFOUND || rc == GIT_EINVALIDSPEC || rc == GIT_EAMBIGUOUS)
    throw ValueError(std::string("Unknown ") + field + " '" + sha + "': no such commit in repository");
  check(rc, std::string("Could not read commit ") + sha);
  return Commit(c);
}

std::string oid_hex(const git_oid* oid) {
  char buf[GIT_OID_HEXSZ + 1];
  git_oid_tostr(buf, sizeof buf, oid);
  return buf;
}

// Object ids as keys of unordered containers: an id is a hash already.
struct OidHash {
  size_t operator()(const git_oid& o) const {
    size_t h;
    std::memcpy(&h, o.id, sizeof h);
    return h;
  }
};
struct OidEq {
  bool operator()(const git_oid& a, const git_oid& b) const { return git_oid_equal(&a, &b); }
};

Tree commit_tree(const git_commit* c) {
  git_tree* t = nullptr;
  check(git_commit_tree(&t, c), "Could not read tree");
  return Tree(t);
}

Tree first_parent_tree(const git_commit* c) {
  if (git_commit_parentcount(c) == 0) return Tree();
  git_commit* p = nullptr;
  check(git_commit_parent(&p, c, 0), "Could not read parent commit");
  Commit parent(p);
  return commit_tree(parent.get());
}

Diff diff_first_parent(git_repository* repo, const git_commit* c, bool find_renames) {
  Tree old_tree = first_parent_tree(c);
  Tree new_tree = commit_tree(c);
  git_diff_options opts = GIT_DIFF_OPTIONS_INIT;
  git_diff* d = nullptr;
  check(git_diff_tree_to_tree(&d, repo, old_tree.get(), new_tree.get(), &opts), "Could not diff commit");
  Diff diff(d);
  if (find_renames) {
    git_diff_find_options fopts = GIT_DIFF_FIND_OPTIONS_INIT;
    fopts.flags = GIT_DIFF_FIND_RENAMES;
    check(git_diff_find_similar(diff.get(), &fopts), "Could not detect renames");
  }
  return diff;
}

Json commit_record(const git_commit* c) {
  const git_signature* author = git_commit_author(c);
  Json rec = Json::object();
  rec["sha"] = oid_hex(git_commit_id(c));
  const char* msg = git_commit_message(c);
  rec["message"] = msg ? msg : "";
  rec["author_name"] = author && author->name ? author->name : "";
  rec["author_email"] = author && author->email ? author->email : "";
  rec["committed_date"] = static_cast<int64_t>(git_commit_time(c));
  Json parents = Json::array();
  for (unsigned i = 0; i < git_commit_parentcount(c); ++i) parents.push_back(oid_hex(git_commit_parent_id(c, i)));
  rec["parent_shas"] = std::move(parents);
  return rec;
}

// One entry of a raw tree object: "<octal mode> <name>\0<binary id>".
struct RawEntry {
  std::string_view name;
  uint32_t mode = 0;  // as libgit2 normalizes it (git_tree_entry_filemode)
  const unsigned char* id = nullptr;
  bool is_tree() const { return mode == 0040000; }
};

uint32_t normalized_mode(uint32_t mode) {
  switch (mode & 0170000) {
    case 0040000: return 0040000;
    case 0120000: return 0120000;
    case 0160000: return 0160000;
    case 0100000: return (mode & 0111) ? 0100755 : 0100644;
    default: return mode;
  }
}

// A tree object read raw from the object database and walked in place:
// libgit2's tree objects parse every entry of a tree into an array first,
// which was the larger part of a history scan's cost.
class RawTree {
 public:
  RawTree() = default;
  RawTree(git_odb* odb, const git_oid& id) {
    git_odb_object* raw = nullptr;
    check(git_odb_read(&raw, odb, &id), "Could not read tree");
    obj_.reset(raw);
    if (git_odb_object_type(raw) != GIT_OBJECT_TREE) throw GitError("Could not read tree: not a tree object");
    pos_ = static_cast<const char*>(git_odb_object_data(raw));
    end_ = pos_ + git_odb_object_size(raw);
  }
  // The next entry, or false at the end.
  bool next(RawEntry& e) {
    if (pos_ >= end_) return false;
    uint32_t mode = 0;
    const char* p = pos_;
    while (p < end_ && *p >= '0' && *p <= '7') mode = mode * 8 + static_cast<uint32_t>(*p++ - '0');
    if (p >= end_ || *p != ' ') throw GitError("Could not read tree: malformed entry");
    const char* name = ++p;
    const char* nul = static_cast<const char*>(std::memchr(name, '\0', static_cast<size_t>(end_ - name)));
    if (!nul || end_ - nul - 1 < GIT_OID_RAWSZ) throw GitError("Could not read tree: malformed entry");
    e.name = std::string_view(name, static_cast<size_t>(nul - name));
    e.mode = normalized_mode(mode);
    e.id = reinterpret_cast<const unsigned char*>(nul + 1);
    pos_ = nul + 1 + GIT_OID_RAWSZ;
    return true;
  }

 private:
  std::unique_ptr<git_odb_object, Deleter<git_odb_object, git_odb_object_free>> obj_;
  const char* pos_ = nullptr;
  const char* end_ = nullptr;
};

git_oid oid_of(const unsigned char* raw) {
  git_oid id;
  git_oid_fromraw(&id, raw);
  return id;
}

// Compares tree entry names in git's tree order: a subtree sorts as if its
// name ended in "/". Two entries compare equal only when both the name and
// the kind (subtree or not) match.
int tree_order(const RawEntry& a, const RawEntry& b) {
  const size_t common = std::min(a.name.size(), b.name.size());
  if (int c = std::memcmp(a.name.data(), b.name.data(), common)) return c;
  auto next = [common](const RawEntry& e) -> unsigned char {
    if (e.name.size() > common) return static_cast<unsigned char>(e.name[common]);
    return e.is_tree() ? '/' : '\0';
  };
  return static_cast<int>(next(a)) - static_cast<int>(next(b));
}

// The elements of one JSON array of strings, written as they come.
struct PathList {
  std::string& out;
  bool empty = true;
  void add(const std::string& path) {
    if (!empty) out += ',';
    empty = false;
    append_dump_string(out, path);
  }
};

// Every path below the tree `id` (subtrees expanded), in tree order.
void list_paths(git_odb* odb, const git_oid& id, std::string& prefix, PathList& out) {
  RawTree tree(odb, id);
  RawEntry e;
  while (tree.next(e)) {
    const size_t mark = prefix.size();
    prefix += e.name;
    if (e.is_tree()) {
      prefix += '/';
      list_paths(odb, oid_of(e.id), prefix, out);
    } else {
      out.add(prefix);
    }
    prefix.resize(mark);
  }
}

// The paths that differ between two trees (either may be null: empty), in
// tree order, which is the order of the full paths. Subtrees with the same
// id are skipped unread; an entry whose mode alone changed counts as changed.
void diff_paths(git_odb* odb, const git_oid* old_id, const git_oid* new_id, std::string& prefix,
                PathList& out) {
  RawTree old_tree, new_tree;
  if (old_id) old_tree = RawTree(odb, *old_id);
  if (new_id) new_tree = RawTree(odb, *new_id);
  RawEntry a, b;
  bool has_a = old_id && old_tree.next(a), has_b = new_id && new_tree.next(b);
  while (has_a || has_b) {
    const int order = !has_a ? 1 : !has_b ? -1 : tree_order(a, b);
    const size_t mark = prefix.size();
    if (order != 0) {
      const RawEntry& only = order < 0 ? a : b;
      prefix += only.name;
      if (only.is_tree()) {
        prefix += '/';
        list_paths(odb, oid_of(only.id), prefix, out);
      } else {
        out.add(prefix);
      }
      prefix.resize(mark);
      if (order < 0) has_a = old_tree.next(a);
      else has_b = new_tree.next(b);
      continue;
    }
    if (std::memcmp(a.id, b.id, GIT_OID_RAWSZ) != 0 || a.mode != b.mode) {
      prefix += a.name;
      if (a.is_tree()) {
        prefix += '/';
        const git_oid ia = oid_of(a.id), ib = oid_of(b.id);
        diff_paths(odb, &ia, &ib, prefix, out);
      } else {
        out.add(prefix);
      }
      prefix.resize(mark);
    }
    has_a = old_tree.next(a);
    has_b = new_tree.next(b);
  }
}

// Appends the JSON array of the paths touched against the first parent (the
// whole tree for a root commit), in path order; a rename lists its old and
// its new path. The same list as a libgit2 tree-to-tree diff without rename
// detection, without reading the subtrees both sides share.
void append_changed_files(std::string& out, git_repository* repo, const git_commit* c) {
  git_odb* raw_odb = nullptr;
  check(git_repository_odb(&raw_odb, repo), "Could not open object database");
  std::unique_ptr<git_odb, Deleter<git_odb, git_odb_free>> owned(raw_odb);
  git_odb* odb = owned.get();
  std::string prefix;
  out += '[';
  PathList files{out};
  git_oid parent_tree;
  const bool has_parent = git_commit_parentcount(c) > 0;
  if (has_parent) {
    git_commit* p = nullptr;
    check(git_commit_parent(&p, c, 0), "Could not read parent commit");
    Commit parent(p);
    git_oid_cpy(&parent_tree, git_commit_tree_id(parent.get()));
  }
  diff_paths(odb, has_parent ? &parent_tree : nullptr, git_commit_tree_id(c), prefix, files);
  out += ']';
}

// Appends one CommitInfo object: the fields of commit_record() followed by
// "changed_files", as dump() would write them.
void append_scan_record(std::string& out, git_repository* repo, const git_commit* c) {
  const git_signature* author = git_commit_author(c);
  const char* msg = git_commit_message(c);
  out += "{\"sha\":";
  append_dump_string(out, oid_hex(git_commit_id(c)));
  out += ",\"message\":";
  append_dump_string(out, msg ? msg : "");
  out += ",\"author_name\":";
  append_dump_string(out, author && author->name ? author->name : "");
  out += ",\"author_email\":";
  append_dump_string(out, author && author->email ? author->email : "");
  out += ",\"committed_date\":";
  out += std::to_string(static_cast<int64_t>(git_commit_time(c)));
  out += ",\"parent_shas\":[";
  for (unsigned i = 0; i < git_commit_parentcount(c); ++i) {
    if (i) out += ',';
    append_dump_string(out, oid_hex(git_commit_parent_id(c, i)));
  }
  out += "],\"changed_files\":";
  append_changed_files(out, repo, c);
  out += '}';
}

// A walk from HEAD's commit `head`, newest first. Used where commits are hidden (a cursor): libgit2 then limits the walk to
// the commits between HEAD and the cursor before it sorts them.
Walk head_walk(git_repository* repo, const git_oid& head) {
  git_revwalk* w = nullptr;
  check(git_revwalk_new(&w, repo), "Could not start history walk");
  Walk walk(w);
  git_revwalk_sorting(walk.get(), GIT_SORT_TOPOLOGICAL | GIT_SORT_TIME);
  check(git_revwalk_push(walk.get(), &head), "Could not read HEAD");
  return walk;
}

// The history below one commit in `git log`'s order: the newest commit
// time first, ties in the order the commits were reached, parents reached
// in their order. Each step reads one commit and its parents, so taking N
// commits reads about N commits (libgit2's sorted walks read the whole
// history before the first). Without clock skew this order is also
// topological.
class DateWalk {
 public:
  DateWalk(git_repository* repo, const git_oid& start) : repo_(repo) { reach(start); }
  DateWalk(const DateWalk&) = delete;
  DateWalk& operator=(const DateWalk&) = delete;
  ~DateWalk() {
    for (auto& p : queue_) git_commit_free(p.commit);
  }

  // The next commit, or an empty handle when the history is exhausted.
  Commit next() {
    if (queue_.empty()) return Commit();
    std::pop_heap(queue_.begin(), queue_.end(), later_first);
    Commit c(queue_.back().commit);
    queue_.pop_back();
    for (unsigned i = 0; i < git_commit_parentcount(c.get()); ++i) reach(*git_commit_parent_id(c.get(), i));
    return c;
  }

 private:
  struct Pending {
    int64_t time;
    uint64_t order;
    git_commit* commit;
  };
  // Heap order: the top is the newest commit, the earliest reached among equals.
  static bool later_first(const Pending& a, const Pending& b) {
    if (a.time != b.time) return a.time < b.time;
    return a.order > b.order;
  }

  void reach(const git_oid& oid) {
    if (!seen_.insert(oid).second) return;
    git_commit* raw = nullptr;
    check(git_commit_lookup(&raw, repo_, &oid), "Could not read commit");
    queue_.push_back({static_cast<int64_t>(git_commit_time(raw)), order_++, raw});
    std::push_heap(queue_.begin(), queue_.end(), later_first);
  }

  git_repository* repo_;
  std::vector<Pending> queue_;
  std::unordered_set<git_oid, OidHash, OidEq> seen_;
  uint64_t order_ = 0;
};

// HEAD's commit id; false when HEAD has no commit yet.
bool head_commit(git_repository* repo, git_oid* head) {
  if (git_repository_head_unborn(repo) == 1) return false;
  check(git_reference_name_to_id(head, repo, "HEAD"), "Could not read HEAD");
  return true;
}

// The reply of the last history scan, kept so that the stages of one commit
// run (which scan with the same request, one after the other) walk the
// history once. The key holds everything the reply depends on: the path,
// the commit HEAD named (ids fix the whole history below them), and the
// request's bounds. Replies above kMaxBytes are not kept.
class ScanMemo {
 public:
  static constexpr size_t kMaxBytes = 64u << 20;

  static std::string key(const std::string& repo_path, const git_oid& head, int64_t limit,
                         const std::string& since_sha, bool has_since_ts, int64_t since_ts) {
    std::string k = repo_path;
    k += '\0';
    k += oid_hex(&head);
    k += '\0' + std::to_string(limit) + '\0' + since_sha + '\0';
    k += has_since_ts ? std::to_string(since_ts) : std::string("-");
    return k;
  }
  bool find(const std::string& key, std::string* reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (key != key_) return false;
    *reply = reply_;
    return true;
  }
  void keep(std::string key, const std::string& reply) {
    if (reply.size() > kMaxBytes) return;
    std::lock_guard<std::mutex> lock(mutex_);
    key_ = std::move(key);
    reply_ = reply;
  }

 private:
  std::mutex mutex_;
  std::string key_;
  std::string reply_;
};

ScanMemo& scan_memo() {
  static ScanMemo memo;
  return memo;
}

// The id of the entry at one path in the trees of many commits, as a walk
// over a file's history asks for it. Each level's answer is kept by the id
// of the tree it was read from: a folder that did not change between two
// commits is read once, so a step of the walk reads about one tree (the
// root's) instead of every tree down to the file.
class PathInTrees {
 public:
  PathInTrees(git_repository* repo, const std::string& path) {
    git_odb* raw = nullptr;
    check(git_repository_odb(&raw, repo), "Could not open object database");
    odb_.reset(raw);
    follow(path);
  }

  // From now on, the entry at `path` (a rename followed backwards).
  void follow(const std::string& path) {
    parts_.clear();
    for (size_t start = 0; start <= path.size();) {
      size_t end = path.find('/', start);
      if (end == std::string::npos) end = path.size();
      parts_.push_back(path.substr(start, end - start));
      start = end + 1;
    }
    levels_.assign(parts_.size(), {});
  }

  // The entry's id in the commit's tree; false when the path is absent.
  bool find(const git_commit* c, git_oid* out) {
    git_oid at = *git_commit_tree_id(c);
    for (size_t depth = 0; depth < parts_.size(); ++depth) {
      auto& known = levels_[depth];
      auto it = known.find(at);
      if (it == known.end()) it = known.emplace(at, read_level(at, depth)).first;
      if (!it->second) return false;
      at = *it->second;
    }
    *out = at;
    return true;
  }

 private:
  // The child named parts_[depth] of tree `id`: any entry at the last
  // level, only a folder above it.
  std::optional<git_oid> read_level(const git_oid& id, size_t depth) {
    RawTree tree(odb_.get(), id);
    RawEntry e;
    while (tree.next(e)) {
      if (e.name != parts_[depth]) continue;
      if (depth + 1 < parts_.size() && !e.is_tree()) return std::nullopt;
      return oid_of(e.id);
    }
    return std::nullopt;
  }


  std::unique_ptr<git_odb, Deleter<git_odb, git_odb_free>> odb_;
  std::vector<std::string> parts_;
  std::vector<std::unordered_map<git_oid, std::optional<git_oid>, OidHash, OidEq>> levels_;
};

}  // namespace

// nlohmann reads UTF-8 with a DFA: a bad lead byte is one U+FFFD; a
// sequence broken by a bad follow byte is one U+FFFD and the bad byte is
// read again; a sequence cut off by the end of the text is one U+FFFD.
void append_dump_string(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  static const char* kReplacement = "\xEF\xBF\xBD";
  out += '"';
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 15];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    // Follow bytes needed, and the range of the first follow byte.
    int need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) need = 1;
    else if (c == 0xE0) need = 2, lo = 0xA0;
    else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) need = 2;
    else if (c == 0xED) need = 2, hi = 0x9F;
    else if (c == 0xF0) need = 3, lo = 0x90;
    else if (c >= 0xF1 && c <= 0xF3) need = 3;
    else if (c == 0xF4) need = 3, hi = 0x8F;
    if (need == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    size_t j = i + 1;
    bool broken = false;
    for (int k = 0; k < need; ++k, ++j) {
      if (j >= n) {  // cut off by the end: one replacement for the rest
        out += kReplacement;
        return out.push_back('"');
      }
      const unsigned char b = static_cast<unsigned char>(s[j]);
      if (b < (k == 0 ? lo : 0x80) || b > (k == 0 ? hi : 0xBF)) {
        broken = true;
        break;
      }
    }
    if (broken) {
      out += kReplacement;
      i = j;  // the byte that broke the sequence is read again
    } else {
      out.append(s.data() + i, j - i);
      i = j;
    }
  }
  out += '"';
}

bool is_object_id(const std::string& s) {
  if (s.size() != 40 && s.size() != 64) return false;
  for (char ch : s) {
    bool hex = (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
    if (!hex) return false;
  }
  return true;
}

std::string checked_relative_path(const std::string& path) {
  if (path.empty()) throw ValueError("file_path is required");
  if (path[0] == '/') throw ValueError("file_path must be relative to the repository root: '" + path + "'");
  std::string out;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(start, end - start);
    if (part == "..") throw ValueError("file_path must not contain '..': '" + path + "'");
    if (!part.empty() && part != ".") {
      if (!out.empty()) out += '/';
      out += part;
    }
    start = end + 1;
  }
  if (out.empty()) throw ValueError("file_path names no file: '" + path + "'");
  return out;
}

std::string scan_commits(const Json& req) {
  if (!req.is_object()) throw ValueError("scan_commits request must be a JSON object");
  const std::string repo_path = get_string(req, "repo_path");
  const int64_t limit = get_int(req, "limit", -1);  // absent or null: no limit
  const std::string since_sha = get_string(req, "since_sha");
  const bool has_since_ts = req.contains("since_unix_ts") && !req["since_unix_ts"].is_null();
  const int64_t since_ts = get_int(req, "since_unix_ts", 0);

  Repo repo = open_repo(repo_path);
  git_oid head;
  const bool empty = !head_commit(repo.get(), &head);
  Commit cursor;
  if (!since_sha.empty()) cursor = lookup_commit(repo.get(), since_sha, "since_sha");
  std::string out = "{\"commits\":[";
  if (empty || limit == 0 || (req.contains("limit") && !req["limit"].is_null() && limit < 0))
    return out + "]}";
  std::string memo_key = ScanMemo::key(repo_path, head, limit, since_sha, has_since_ts, since_ts);
  if (scan_memo().find(memo_key, &out)) return out;

  int64_t count = 0;
  // Appends one walked commit; false once the limit is reached.
  auto take = [&](const git_commit* c) {
    if (has_since_ts && git_commit_time(c) <= since_ts) return true;
    if (count) out += ',';
    append_scan_record(out, repo.get(), c);
    return ++count != limit;
  };
  if (cursor) {
    Walk walk = head_walk(repo.get(), head);
    check(git_revwalk_hide(walk.get(), git_commit_id(cursor.get())), "Could not apply since_sha");
    git_oid oid;
    while (git_revwalk_next(&oid, walk.get()) == 0) {
      git_commit* raw = nullptr;
      check(git_commit_lookup(&raw, repo.get(), &oid), "Could not read commit");
      Commit c(raw);
      if (!take(c.get())) break;
    }
  } else {
    DateWalk walk(repo.get(), head);
    while (Commit c = walk.next())
      if (!take(c.get())) break;
  }
  out += "]}";
  scan_memo().keep(std::move(memo_key), out);
  return out;
}

std::string commit_diff_stat(const std::string& repo_path, const std::string& sha) {
  Repo repo = open_repo(repo_path);
  Commit c = lookup_commit(repo.get(), sha, "commit sha");
  Diff diff = diff_first_parent(repo.get(), c.get(), true);
  git_diff_stats* s = nullptr;
  check(git_diff_get_stats(&s, diff.get()), "Could not compute diff stats");
  Stats stats(s);
  git_buf buf = GIT_BUF_INIT;
  check(git_diff_stats_to_buf(&buf, stats.get(),
                              static_cast<git_diff_stats_format_t>(GIT_DIFF_STATS_FULL | GIT_DIFF_STATS_INCLUDE_SUMMARY), 80),
        "Could not format diff stats");
  std::string out(buf.ptr ? buf.ptr : "", buf.size);
  git_buf_dispose(&buf);
  return out;
}

Json file_history(const Json& req) {
  if (!req.is_object()) throw ValueError("file_history request must be a JSON object");
  const std::string repo_path = get_string(req, "repo_path");
  std::string path = checked_relative_path(get_string(req, "file_path"));
  const int64_t limit = get_int(req, "limit", 10);

  Repo repo = open_repo(repo_path);
  Json out = Json::array();
  if (limit <= 0) return out;
  git_oid head;
  if (!head_commit(repo.get(), &head)) return out;

  DateWalk walk(repo.get(), head);
  PathInTrees entries(repo.get(), path);
  while (Commit c = walk.next()) {
    git_oid mine;
    const bool present = entries.find(c.get(), &mine);
    const unsigned nparents = git_commit_parentcount(c.get());
    // A commit changed the file when it differs from every parent (a merge
    // that kept one side's version did not change it).
    bool touched = nparents == 0 ? present : true;
    bool in_first_parent = false;
    for (unsigned i = 0; i < nparents && touched; ++i) {
      git_commit* p = nullptr;
      check(git_commit_parent(&p, c.get(), i), "Could not read parent commit");
      Commit parent(p);
      git_oid theirs;
      const bool there = entries.find(parent.get(), &theirs);
      if (i == 0) in_first_parent = there;
      if (present == there && (!present || git_oid_equal(&mine, &theirs))) touched = false;
    }
    if (!touched) continue;
    Json rec = commit_record(c.get());
    rec["path"] = path;
    out.push_back(std::move(rec));
    if (static_cast<int64_t>(out.size()) >= limit) break;
    // Added here: when it was renamed from another path, older commits are
    // followed under the old name.
    if (present && nparents > 0 && !in_first_parent) {
      Diff diff = diff_first_parent(repo.get(), c.get(), true);
      size_t n = git_diff_num_deltas(diff.get());
      for (size_t i = 0; i < n; ++i) {
        const git_diff_delta* d = git_diff_get_delta(diff.get(), i);
        if (d->status == GIT_DELTA_RENAMED && path == d->new_file.path) {
          path = d->old_file.path;
          entries.follow(path);
          break;
        }
      }
    }
  }
  return out;
}

Json author_dates(const Json& req) {
  if (!req.is_object()) throw ValueError("author_dates request must be a JSON object");
  const auto shas = req.find("shas");
  if (shas == req.end() || !shas->is_array()) throw ValueError("author_dates request needs a 'shas' list");
  Repo repo = open_repo(get_string(req, "repo_path"));
  Json out = Json::object();
  for (const auto& s : *shas) {
    if (!s.is_string()) throw ValueError("author_dates shas must be strings");
    const std::string sha = s.get<std::string>();
    git_oid oid;
    git_commit* raw = nullptr;
    if (!is_object_id(sha) || git_oid_fromstr(&oid, sha.c_str()) < 0 || git_commit_lookup(&raw, repo.get(), &oid) < 0)
      continue;
    Commit c(raw);
    const git_signature* author = git_commit_author(c.get());
    if (!author) continue;
    // The author's wall-clock time: the instant moved by the author's offset.
    const int offset = author->when.offset;  // minutes east of UTC
    const time_t local = static_cast<time_t>(author->when.time) + static_cast<time_t>(offset) * 60;
    std::tm tm{};
    if (!gmtime_r(&local, &tm)) continue;
    char text[96];  // room for any year the fields can hold
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d%c%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, offset < 0 ? '-' : '+', std::abs(offset) / 60,
                  std::abs(offset) % 60);
    out[sha] = text;
  }
  return out;
}

std::string repository_root(const std::string& path) {
  ensure_libgit2();
  if (path.empty()) throw ValueError("path is required");
  git_repository* raw = nullptr;
  // As git finds it: upwards from `path`, or where GIT_DIR says, up to
  // GIT_CEILING_DIRECTORIES.
  if (git_repository_open_ext(&raw, path.c_str(), GIT_REPOSITORY_OPEN_FROM_ENV, nullptr) < 0)
    throw GitError("No repository holds '" + path + "': " + last_error());
  Repo repo(raw);
  const char* workdir = git_repository_workdir(repo.get());
  if (!workdir) throw GitError("The repository holding '" + path + "' has no working tree");
  // Its git folder is not part of the working tree (git refuses to work there).
  auto real = [](const char* p) {
    std::unique_ptr<char, decltype(&std::free)> r(::realpath(p, nullptr), &std::free);
    return r ? std::string(r.get()) + '/' : std::string();
  };
  const std::string folder = real(path.c_str()), git_dir = real(git_repository_path(repo.get()));
  if (!git_dir.empty() && folder.compare(0, git_dir.size(), git_dir) == 0)
    throw GitError("'" + path + "' is inside a repository's git folder, not its working tree");
  std::string root = workdir;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root;
}

}  // namespace kcore
