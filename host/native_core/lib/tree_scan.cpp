#include "lib/tree_scan.hpp"

#include "lib/json_writer.hpp"
#include "lib/path_filter.hpp"
#include "lib/util.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <exception>
#include <filesystem>
#include <mutex>
#include <thread>

namespace kcore {
namespace {

namespace fs = std::filesystem;

// A file modified this close to the scan may change again within the same
// timestamp tick, leaving size and mtime equal; its stat entry is stored as
// untrusted so that the next scan hashes it again.
constexpr int64_t kRacyWindowNs = 2'000'000'000;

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

// The ignore rules in force in one directory; frames share their parents'
// rule sets.
struct Frame {
  std::shared_ptr<const Frame> parent;
  std::vector<std::unique_ptr<RuleSet>> own;
  RuleStack stack;
};

struct Task {
  TrieNode* node;
  std::string rel;
  std::shared_ptr<const Frame> frame;  // rules of the parent directory
};

// Per-thread scratch: a digest context and a read buffer.
struct Worker {
  Worker() = default;
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::vector<char> buf = std::vector<char>(1 << 16);
  std::vector<std::pair<std::string, FileEntry>> files;
  ~Worker() { EVP_MD_CTX_free(ctx); }

  bool hash_fd(int fd, std::string* out) {
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    while (true) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (n == 0) break;
      EVP_DigestUpdate(ctx, buf.data(), size_t(n));
    }
    unsigned char md[32];
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx, md, &len);
    *out = to_hex(md, len);
    return true;
  }

  // Ignore files are read only when they are regular files, as git reads them.
  std::string read_at(int dirfd, const char* name) {
    int f = ::openat(dirfd, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (f < 0) return {};
    Fd file(f);
    std::string text;
    while (true) {
      ssize_t n = ::read(f, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      text.append(buf.data(), size_t(n));
    }
    return text;
  }
};

class Walk {
 public:
  Walk(const std::string& root, const ScanConfig& cfg, const StatMap& prev)
      : root_(root), cfg_(cfg), base_(cfg), prev_(prev) {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    scan_start_ns_ = ns(now);
  }

  void run(TrieNode* root_node, unsigned threads, TreeScan* out) {
    root_fd_ = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root_fd_ < 0) throw std::runtime_error("Cannot read repository directory '" + root_ + "': " + std::strerror(errno));
    Fd root_fd(root_fd_);
    auto frame = std::make_shared<Frame>();
    frame->stack = {&base_.builtin, &base_.extra};
    queue_.push_back(Task{root_node, "", frame});
    pending_ = 1;

    std::vector<Worker> workers(std::max(1u, threads));
    std::vector<std::thread> pool;
    for (size_t i = 1; i < workers.size(); ++i) pool.emplace_back([this, &workers, i] { work(workers[i]); });
    work(workers[0]);
    for (auto& t : pool) t.join();
    if (error_) std::rethrow_exception(error_);
    for (auto& w : workers)
      for (auto& f : w.files) out->files.push_back(std::move(f));
    out->hashed = hashed_;
    out->reused = reused_;
  }

 private:
  void work(Worker& w) {
    while (true) {
      Task task;
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [&] { return !queue_.empty() || pending_ == 0; });
        if (queue_.empty()) return;
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      try {
        if (!error_flag_) visit(w, task);
      } catch (...) {
        std::lock_guard<std::mutex> lock(mu_);
        if (!error_) error_ = std::current_exception();
        error_flag_ = true;
      }
      std::lock_guard<std::mutex> lock(mu_);
      if (--pending_ == 0) cv_.notify_all();
    }
  }

  void push(Task t) {
    std::lock_guard<std::mutex> lock(mu_);
    queue_.push_back(std::move(t));
    ++pending_;
    cv_.notify_one();
  }

  void visit(Worker& w, const Task& task) {
    const std::string& rel = task.rel;
    int fd0 = ::openat(root_fd_, rel.empty() ? "." : rel.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd0 < 0) return;  // vanished or unreadable: not part of this scan
    Fd dir_fd(fd0);
    DIR* d = ::fdopendir(dir_fd.get());
    if (!d) return;
    dir_fd.release();
    std::unique_ptr<DIR, int (*)(DIR*)> dir(d, ::closedir);
    const int fd = ::dirfd(d);
    std::vector<std::pair<std::string, unsigned char>> entries;
    while (struct dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.' && (e->d_name[1] == 0 || (e->d_name[1] == '.' && e->d_name[2] == 0))) continue;
      entries.emplace_back(e->d_name, e->d_type);
    }
    std::sort(entries.begin(), entries.end());

    // This directory's own ignore files, read fresh on every scan.
    std::shared_ptr<const Frame> frame = task.frame;
    std::shared_ptr<Frame> own;
    auto load = [&](const char* file, bool wanted) {
      if (!wanted) return;
      auto it = std::lower_bound(entries.begin(), entries.end(), std::make_pair(std::string(file), (unsigned char)0));
      if (it == entries.end() || it->first != file) return;
      auto set = std::make_unique<RuleSet>(RuleSet::from_text(rel, w.read_at(fd, file)));
      if (set->empty()) return;
      if (!own) {
        own = std::make_shared<Frame>();
        own->parent = task.frame;
        own->stack = task.frame->stack;
      }
      own->stack.push_back(set.get());
      own->own.push_back(std::move(set));
    };
    load(".gitignore", cfg_.use_gitignore);
    load(".kestruneignore", cfg_.use_kestruneignore);
    if (own) frame = own;
    const RuleStack& stack = frame->stack;

    TrieNode* node = task.node;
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
        auto sub = std::make_unique<TrieNode>();
        sub->name = name;
        TrieNode* raw = sub.get();
        node->dirs.push_back(std::move(sub));
        push(Task{raw, std::move(child), frame});
      } else if (t == DT_REG) {
        if (is_ignored(stack, child, false)) continue;
        if (!have_stat && ::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        add_file(w, child, name, st, [&] { return ::openat(fd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW); }, node);
      } else if (t == DT_LNK) {
        if (is_ignored(stack, child, false)) continue;
        std::error_code ec;
        fs::path target = fs::canonical(fs::path(root_) / child, ec);
        if (ec) continue;
        const std::string r = target.string();
        if (r.size() <= root_.size() || r.compare(0, root_.size(), root_) != 0 || r[root_.size()] != '/') continue;
        if (::stat(r.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        add_file(w, child, name, st, [&] { return ::open(r.c_str(), O_RDONLY | O_CLOEXEC); }, node);
      }
    }
  }

  template <class Open>
  void add_file(Worker& w, const std::string& rel, const std::string& name, const struct stat& st, Open open_file,
                TrieNode* node) {
    FileEntry cur;
    cur.size = st.st_size;
    cur.mtime_ns = ns(st.st_mtim);
    cur.ctime_ns = ns(st.st_ctim);
    cur.ino = st.st_ino;
    auto it = prev_.find(rel);
    if (it != prev_.end() && !it->second.hash.empty() && it->second.mtime_ns >= 0 && it->second.size == cur.size &&
        it->second.mtime_ns == cur.mtime_ns && it->second.ctime_ns == cur.ctime_ns && it->second.ino == cur.ino) {
      cur.hash = it->second.hash;
      ++reused_;
    } else {
      int f = open_file();
      if (f < 0) return;
      Fd file(f);
      if (!w.hash_fd(file.get(), &cur.hash)) return;
      ++hashed_;
    }
    if (cur.mtime_ns + kRacyWindowNs > scan_start_ns_) cur.mtime_ns = -1;
    node->files.emplace_back(name, cur.hash);
    w.files.emplace_back(rel, std::move(cur));
  }

  const std::string root_;
  const ScanConfig& cfg_;
  BaseRules base_;
  const StatMap& prev_;
  int64_t scan_start_ns_ = 0;
  int root_fd_ = -1;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Task> queue_;
  size_t pending_ = 0;  // queued or being visited
  std::exception_ptr error_;
  std::atomic<bool> error_flag_{false};
  std::atomic<size_t> hashed_{0}, reused_{0};
};

// Post-order: hashes every directory and drops the empty ones.
void finish(TrieNode* node) {
  for (auto& d : node->dirs) finish(d.get());
  node->dirs.erase(std::remove_if(node->dirs.begin(), node->dirs.end(), [](const auto& d) { return d->count == 0; }),
                   node->dirs.end());
  std::sort(node->dirs.begin(), node->dirs.end(), [](const auto& a, const auto& b) { return a->name < b->name; });
  std::sort(node->files.begin(), node->files.end());
  node->count = node->files.size();
  std::vector<std::pair<std::string_view, std::pair<char, std::string_view>>> items;
  for (const auto& d : node->dirs) {
    node->count += d->count;
    items.push_back({d->name, {'d', d->hash}});
  }
  for (const auto& f : node->files) items.push_back({f.first, {'f', f.second}});
  std::sort(items.begin(), items.end());
  std::string canon;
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

}  // namespace

TreeScan scan_tree(const std::string& root, const ScanConfig& cfg, const StatMap& previous, unsigned threads) {
  TreeScan out;
  Walk walk(root, cfg, previous);
  walk.run(&out.root, threads, &out);
  finish(&out.root);
  std::sort(out.files.begin(), out.files.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

void append_trie(std::string& out, const TrieNode& node) {
  out += "{\"h\":\"";
  out += node.hash;
  out += "\",\"n\":";
  append_int(out, int64_t(node.count));
  out += ",\"d\":{";
  for (size_t i = 0; i < node.dirs.size(); ++i) {
    if (i) out += ',';
    append_json_string(out, node.dirs[i]->name);
    out += ':';
    append_trie(out, *node.dirs[i]);
  }
  out += "}}";
}

}  // namespace kcore
