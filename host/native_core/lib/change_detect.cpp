#include "lib/change_detect.hpp"

#include "lib/json_writer.hpp"
#include "lib/path_filter.hpp"
#include "lib/util.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <unordered_map>
#include <vector>

namespace kcore {
namespace {

using PlainJson = nlohmann::json;  // hashed objects: requests can hold large maps
namespace fs = std::filesystem;

// A file modified this close to the scan may change again within the same
// timestamp tick; its stat entry is stored as unusable so the next scan
// hashes it again instead of trusting an equal mtime.
constexpr int64_t kRacyWindowNs = 2'000'000'000;

struct FileEntry {
  int64_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  uint64_t ino = 0;
  std::string hash;
};

struct DirNode {
  std::string name;
  std::vector<DirNode> dirs;
  std::vector<std::pair<std::string, std::string>> files;  // name, hash
  std::string hash;
  size_t count = 0;
};

int64_t ns(const struct timespec& ts) { return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec; }

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { if (fd_ >= 0) ::close(fd_); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { int f = fd_; fd_ = -1; return f; }
 private:
  int fd_;
};

class Scanner {
 public:
  Scanner(std::string root, const ScanConfig& cfg, const std::unordered_map<std::string, FileEntry>& prev)
      : root_(std::move(root)), cfg_(cfg), base_(cfg), prev_(prev) {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    scan_start_ns_ = ns(now);
    ctx_ = EVP_MD_CTX_new();
    buf_.resize(1 << 16);
  }
  ~Scanner() { EVP_MD_CTX_free(ctx_); }

  void run(DirNode* root_node) {
    int fd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("Cannot read repository directory '" + root_ + "': " + std::strerror(errno));
    RuleStack stack = {&base_.builtin, &base_.extra};
    walk(fd, "", stack, root_node);
  }

  std::vector<std::pair<std::string, FileEntry>> files;
  size_t hashed = 0, reused = 0;

 private:
  void walk(int dirfd, const std::string& rel, RuleStack stack, DirNode* node) {
    Fd dir_fd(dirfd);
    DIR* d = ::fdopendir(dir_fd.get());
    if (!d) return;
    dir_fd.release();
    std::unique_ptr<DIR, int (*)(DIR*)> dir(d, ::closedir);
    std::vector<std::pair<std::string, unsigned char>> entries;
    while (struct dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.' && (e->d_name[1] == 0 || (e->d_name[1] == '.' && e->d_name[2] == 0))) continue;
      entries.emplace_back(e->d_name, e->d_type);
    }
    std::sort(entries.begin(), entries.end());
    const int fd = ::dirfd(d);

    // This directory's own ignore files, read fresh on every scan.
    std::vector<std::unique_ptr<RuleSet>> own;
    auto load = [&](const char* file, bool wanted) {
      if (!wanted) return;
      auto it = std::lower_bound(entries.begin(), entries.end(), std::make_pair(std::string(file), (unsigned char)0));
      if (it == entries.end() || it->first != file) return;
      auto set = std::make_unique<RuleSet>(RuleSet::from_text(rel, read_at(fd, file)));
      if (!set->empty()) {
        stack.push_back(set.get());
        own.push_back(std::move(set));
      }
    };
    load(".gitignore", cfg_.use_gitignore);
    load(".kestruneignore", cfg_.use_kestruneignore);

    for (const auto& [name, type] : entries) {
      std::string child = rel.empty() ? name : rel + "/" + name;
      unsigned char t = type;
      struct stat st;
      bool have_stat = false;
      if (t == DT_UNKNOWN) {
        if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        have_stat = true;
        t = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : S_ISLNK(st.st_mode) ? DT_LNK : DT_UNKNOWN;
      }
      if (t == DT_DIR) {
        if (is_ignored(stack, child, true)) continue;
        int sub = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) continue;
        DirNode childnode;
        childnode.name = name;
        walk(sub, child, stack, &childnode);
        if (childnode.count) node->dirs.push_back(std::move(childnode));
      } else if (t == DT_REG) {
        if (is_ignored(stack, child, false)) continue;
        if (!have_stat && ::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        add_file(child, name, st, [&] { return ::openat(fd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW); }, node);
      } else if (t == DT_LNK) {
        if (is_ignored(stack, child, false)) continue;
        // A link is followed only to a regular file that stays inside the root.
        std::error_code ec;
        fs::path target = fs::canonical(fs::path(root_) / child, ec);
        if (ec) continue;
        std::string r = target.string();
        if (r.size() <= root_.size() || r.compare(0, root_.size(), root_) != 0 || r[root_.size()] != '/') continue;
        if (::stat(r.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        add_file(child, name, st, [&] { return ::open(r.c_str(), O_RDONLY | O_CLOEXEC); }, node);
      }
    }
    finish(node);
  }

  template <class Open>
  void add_file(const std::string& rel, const std::string& name, const struct stat& st, Open open_file, DirNode* node) {
    FileEntry cur;
    cur.size = st.st_size;
    cur.mtime_ns = ns(st.st_mtim);
    cur.ctime_ns = ns(st.st_ctim);
    cur.ino = st.st_ino;
    auto it = prev_.find(rel);
    if (it != prev_.end() && !it->second.hash.empty() && it->second.size == cur.size &&
        it->second.mtime_ns == cur.mtime_ns && it->second.ctime_ns == cur.ctime_ns && it->second.ino == cur.ino) {
      cur.hash = it->second.hash;
      ++reused;
    } else {
      int fd = open_file();
      if (fd < 0) return;  // vanished or unreadable: not part of this scan
      Fd f(fd);
      if (!hash_fd(f.get(), &cur.hash)) return;
      ++hashed;
    }
    if (cur.mtime_ns + kRacyWindowNs > scan_start_ns_) {
      cur.mtime_ns = -1;  // see kRacyWindowNs
    }
    node->files.emplace_back(name, cur.hash);
    files.emplace_back(rel, std::move(cur));
  }

  bool hash_fd(int fd, std::string* out) {
    EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr);
    while (true) {
      ssize_t n = ::read(fd, buf_.data(), buf_.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (n == 0) break;
      EVP_DigestUpdate(ctx_, buf_.data(), size_t(n));
    }
    unsigned char md[32];
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx_, md, &len);
    *out = to_hex(md, len);
    return true;
  }

  std::string read_at(int fd, const char* name) {
    int f = ::openat(fd, name, O_RDONLY | O_CLOEXEC);
    if (f < 0) return {};
    Fd file(f);
    std::string text;
    while (true) {
      ssize_t n = ::read(f, buf_.data(), buf_.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      text.append(buf_.data(), size_t(n));
    }
    return text;
  }

  // Merkle hash of a directory: its non-empty subdirectories and files, by name.
  void finish(DirNode* node) {
    std::string canon;
    node->count = node->files.size();
    std::vector<std::pair<std::string_view, std::pair<char, std::string_view>>> items;
    for (const auto& d : node->dirs) {
      node->count += d.count;
      items.push_back({d.name, {'d', d.hash}});
    }
    for (const auto& f : node->files) items.push_back({f.first, {'f', f.second}});
    std::sort(items.begin(), items.end());
    for (const auto& [name, kind] : items) {
      canon += kind.first;
      canon += ' ';
      canon += name;
      canon += '\0';
      canon += kind.second;
      canon += '\n';
    }
    node->hash = sha256_hex(canon);
  }

  std::string root_;
  const ScanConfig& cfg_;
  BaseRules base_;
  const std::unordered_map<std::string, FileEntry>& prev_;
  int64_t scan_start_ns_ = 0;
  EVP_MD_CTX* ctx_ = nullptr;
  std::vector<char> buf_;
};

std::unordered_map<std::string, FileEntry> previous_entries(const PlainJson& req, bool* present) {
  std::unordered_map<std::string, FileEntry> out;
  *present = false;
  auto it = req.find("previous_stat_cache");
  if (it == req.end() || !it->is_object()) return out;
  auto ver = it->find("version");
  auto files = it->find("files");
  // A cache in another format is ignored: the scan then hashes everything.
  if (ver == it->end() || *ver != 1 || files == it->end() || !files->is_array()) return out;
  *present = true;
  out.reserve(files->size());
  for (const auto& e : *files) {
    if (!e.is_array() || e.size() != 6 || !e[0].is_string() || !e[5].is_string()) continue;
    if (!e[1].is_number_integer() || !e[2].is_number_integer() || !e[3].is_number_integer() || !e[4].is_number_integer()) continue;
    FileEntry f;
    f.size = e[1].get<int64_t>();
    f.mtime_ns = e[2].get<int64_t>();
    f.ctime_ns = e[3].get<int64_t>();
    f.ino = e[4].get<uint64_t>();
    f.hash = e[5].get<std::string>();
    out.emplace(e[0].get<std::string>(), std::move(f));
  }
  return out;
}

void append_list(std::string& out, const std::vector<std::string>& items) {
  out += '[';
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    append_json_string(out, items[i]);
  }
  out += ']';
}

void append_trie(std::string& out, const DirNode& node) {
  out += "{\"h\":\"";
  out += node.hash;
  out += "\",\"n\":";
  append_int(out, int64_t(node.count));
  out += ",\"d\":{";
  for (size_t i = 0; i < node.dirs.size(); ++i) {
    if (i) out += ',';
    append_json_string(out, node.dirs[i].name);
    out += ':';
    append_trie(out, node.dirs[i]);
  }
  out += "}}";
}

}  // namespace

std::string detect_changes_from_repo(std::string_view request_text) {
  PlainJson req;
  try {
    req = PlainJson::parse(request_text.begin(), request_text.end());
  } catch (const nlohmann::json::parse_error& e) {
    throw ValueError(std::string("Invalid detect_changes_from_repo request JSON: ") + e.what());
  }
  if (!req.is_object()) throw ValueError("detect_changes_from_repo request must be a JSON object");
  auto sc = req.find("scan_config");
  if (sc == req.end()) throw ValueError("detect_changes_from_repo request needs 'scan_config'");
  ScanConfig cfg = parse_scan_config(Json::parse(sc->dump()));
  Json small = Json::object();
  for (const char* k : {"repo", "repo_path", "previous_root_hash"})
    if (req.contains(k)) small[k] = Json::parse(req[k].dump());
  std::string repo_path = get_string(small, "repo_path");
  if (repo_path.empty()) repo_path = cfg.repo_root;
  if (repo_path.empty()) throw ValueError("detect_changes_from_repo request needs 'repo_path'");
  const std::string previous_root = get_string(small, "previous_root_hash");

  std::error_code ec;
  fs::path root = fs::canonical(fs::absolute(repo_path), ec);
  if (ec || !fs::is_directory(root)) throw std::runtime_error("Repository path is not a directory: " + repo_path);

  bool have_prev = false;
  auto prev = previous_entries(req, &have_prev);
  req = PlainJson();  // release the request before the walk

  Scanner scanner(root.string(), cfg, prev);
  DirNode trie;
  scanner.run(&trie);

  std::vector<std::string> added, modified, deleted;
  const bool same_tree = !previous_root.empty() && previous_root == trie.hash;
  if (!same_tree) {
    if (!have_prev) {
      for (const auto& f : scanner.files) added.push_back(f.first);
    } else {
      for (const auto& [rel, entry] : scanner.files) {
        auto it = prev.find(rel);
        if (it == prev.end()) added.push_back(rel);
        else {
          if (it->second.hash != entry.hash) modified.push_back(rel);
          prev.erase(it);
        }
      }
      for (const auto& [rel, entry] : prev) deleted.push_back(rel);
      std::sort(deleted.begin(), deleted.end());
    }
  }
  std::sort(added.begin(), added.end());
  std::sort(modified.begin(), modified.end());

  std::string out;
  out.reserve(scanner.files.size() * 140 + 1024);
  out += "{\"repo\":";
  append_json_string(out, get_string(small, "repo"));
  out += ",\"root_hash\":\"" + trie.hash + "\"";
  out += ",\"scan_config_fingerprint\":\"" + scan_config_fingerprint(cfg) + "\"";
  out += ",\"diff\":{\"added\":";
  append_list(out, added);
  out += ",\"modified\":";
  append_list(out, modified);
  out += ",\"deleted\":";
  append_list(out, deleted);
  out += "},\"stats\":{\"files\":";
  append_int(out, int64_t(scanner.files.size()));
  out += ",\"hashed\":";
  append_int(out, int64_t(scanner.hashed));
  out += ",\"reused\":";
  append_int(out, int64_t(scanner.reused));
  out += "},\"stat_cache\":{\"version\":1,\"files\":[";
  bool first = true;
  for (const auto& [rel, e] : scanner.files) {
    if (!first) out += ',';
    first = false;
    out += '[';
    append_json_string(out, rel);
    out += ',';
    append_int(out, e.size);
    out += ',';
    append_int(out, e.mtime_ns);
    out += ',';
    append_int(out, e.ctime_ns);
    out += ',';
    out += std::to_string(e.ino);
    out += ",\"";
    out += e.hash;
    out += "\"]";
  }
  out += "]},\"trie\":";
  append_trie(out, trie);
  out += '}';
  return out;
}

}  // namespace kcore
