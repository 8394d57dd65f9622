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
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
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
 private:
  int fd_;
};

// Orders the names of one directory as the paths below it order: a
// directory compares as its name followed by '/'. Names are never empty and
// never equal within one directory.
bool path_less(std::string_view a, bool a_dir, std::string_view b, bool b_dir) {
  const size_t n = std::min(a.size(), b.size());
  if (int c = std::memcmp(a.data(), b.data(), n)) return c < 0;
  auto next = [n](std::string_view s, bool dir) {
    return s.size() > n ? int(static_cast<unsigned char>(s[n])) : dir ? int('/') : -1;
  };
  return next(a, a_dir) < next(b, b_dir);
}

bool path_order(const DirEntry& a, const DirEntry& b) {
  return path_less(a.name, a.dir != nullptr, b.name, b.dir != nullptr);
}

bool name_less(const DirEntry* a, const DirEntry* b) { return a->name < b->name; }

// Calls fn(entry) for the files and non-empty subdirectories of `dir` in
// order of their names.
template <class Fn>
void for_each_by_name(const ScannedDir& dir, Fn&& fn) {
  auto counts = [](const DirEntry& e) { return !e.dir || e.dir->count > 0; };
  if (dir.name_order) {
    for (const DirEntry& e : dir.entries)
      if (counts(e)) fn(e);
    return;
  }
  std::vector<const DirEntry*> sorted;
  sorted.reserve(dir.entries.size());
  for (const DirEntry& e : dir.entries)
    if (counts(e)) sorted.push_back(&e);
  std::sort(sorted.begin(), sorted.end(), name_less);
  for (const DirEntry* e : sorted) fn(*e);
}

// The ignore rules in force in one directory; frames share their parents'
// rule sets.
struct Frame {
  std::shared_ptr<const Frame> parent;
  std::vector<std::unique_ptr<RuleSet>> own;
  RuleStack stack;
};

struct Task {
  ScannedDir* dir;
  std::shared_ptr<const Frame> frame;  // rules of the parent directory
};

// A name as read from the directory, before it is classified.
struct Listed {
  std::string_view name;
  unsigned char type;
};

// Per-thread state: what the thread allocates, a digest context and
// scratch buffers reused from one directory to the next.
struct Worker {
  Worker(ScanStorage* s, const EVP_MD* md) : store(s), sha256(md) {}
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  ~Worker() { EVP_MD_CTX_free(ctx); }

  ScanStorage* store;
  const EVP_MD* sha256;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::vector<char> buf = std::vector<char>(1 << 16);
  std::vector<char> dents = std::vector<char>(1 << 15);  // directory entries as the kernel gives them
  std::vector<Listed> listed;
  std::string path;   // the entry being looked at, relative to the root
  std::string canon;  // a directory's hash input
  const StatEntry* last_found = nullptr;  // the previous entry of the last file that had one
  size_t hashed = 0, reused = 0, matched = 0;

  // Hex SHA-256 of the file's content, in the arena; empty on a read error.
  std::string_view hash_fd(int fd) {
    EVP_DigestInit_ex(ctx, sha256, nullptr);
    while (true) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return {};
      }
      if (n == 0) break;
      EVP_DigestUpdate(ctx, buf.data(), size_t(n));
    }
    char* hex = store->text.alloc(64);
    finish_hex(hex);
    return {hex, 64};
  }

  // Hex SHA-256 of `data`, written at `hex`.
  void hash_text(std::string_view data, char* hex) {
    EVP_DigestInit_ex(ctx, sha256, nullptr);
    EVP_DigestUpdate(ctx, data.data(), data.size());
    finish_hex(hex);
  }

  void finish_hex(char* hex) {
    unsigned char md[32];
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx, md, &len);
    write_hex(md, len, hex);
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

  void set_path(std::string_view dir_rel, std::string_view name) {
    path.assign(dir_rel);
    if (!dir_rel.empty()) path += '/';
    path += name;
  }
};

class Walk {
 public:
  Walk(const std::string& root, const ScanConfig& cfg, const StatMap& prev)
      : root_(root), cfg_(cfg), base_(cfg), prev_(prev) {
    if (!sha256_) throw std::runtime_error("SHA-256 is not available");
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    scan_start_ns_ = ns(now);
  }

  // Walks the tree below `root_dir`, which lives in storage[0]; each thread
  // allocates from its own storage.
  void run(ScannedDir* root_dir, std::vector<std::unique_ptr<ScanStorage>>& storage) {
    root_fd_ = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root_fd_ < 0) throw std::runtime_error("Cannot read repository directory '" + root_ + "': " + std::strerror(errno));
    Fd root_fd(root_fd_);
    auto frame = std::make_shared<Frame>();
    frame->stack = {&base_.builtin, &base_.extra};
    tasks_.push_back(Task{root_dir, frame});
    active_ = 1;

    std::vector<std::unique_ptr<Worker>> workers;
    for (auto& s : storage) workers.push_back(std::make_unique<Worker>(s.get(), sha256_.get()));
    std::vector<std::thread> pool;
    for (size_t i = 1; i < workers.size(); ++i) pool.emplace_back([this, w = workers[i].get()] { work(*w); });
    work(*workers[0]);
    for (auto& t : pool) t.join();
    if (error_) std::rethrow_exception(error_);
    for (const auto& w : workers) {
      hashed += w->hashed;
      reused += w->reused;
      matched += w->matched;
    }
  }

  size_t hashed = 0, reused = 0, matched = 0;

 private:
  void work(Worker& w) {
    while (true) {
      Task task;
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [&] { return !tasks_.empty() || active_ == 0; });
        if (tasks_.empty()) return;
        task = std::move(tasks_.back());
        tasks_.pop_back();
      }
      try {
        if (!failed_) {
          visit(w, task);
          finish(w, task.dir);
        }
      } catch (...) {
        std::lock_guard<std::mutex> lock(mu_);
        if (!error_) error_ = std::current_exception();
        failed_ = true;
      }
      std::lock_guard<std::mutex> lock(mu_);
      if (--active_ == 0) cv_.notify_all();
    }
  }

  void push(Task t) {
    std::lock_guard<std::mutex> lock(mu_);
    tasks_.push_back(std::move(t));
    ++active_;
    cv_.notify_one();
  }

  // Lists one directory: its own ignore files first, then every entry that
  // is not ignored, in path order. Subdirectories go to the queue.
  void visit(Worker& w, const Task& task) {
    ScannedDir* dir = task.dir;
    const std::string_view rel = dir->rel;
    w.path.assign(rel.empty() ? std::string_view(".") : rel);
    const int fd0 = ::openat(root_fd_, w.path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd0 < 0) return;  // vanished or unreadable: not part of this scan
    const Fd dir_fd(fd0);
    const int fd = dir_fd.get();

    // The names, read in large batches; a read error ends the listing.
    w.listed.clear();
    bool has_gitignore = false, has_kestruneignore = false;
    ssize_t got;
    while ((got = ::getdents64(fd, w.dents.data(), w.dents.size())) > 0) {
      for (ssize_t at = 0; at < got;) {
        const auto* e = reinterpret_cast<const struct dirent64*>(w.dents.data() + at);
        at += e->d_reclen;
        const char* n = e->d_name;
        if (n[0] == '.') {
          if (n[1] == 0 || (n[1] == '.' && n[2] == 0)) continue;
          has_gitignore |= std::strcmp(n, ".gitignore") == 0;
          has_kestruneignore |= std::strcmp(n, ".kestruneignore") == 0;
        }
        w.listed.push_back({w.store->text.copy(n), e->d_type});
      }
    }

    // In order of names, files meet their previous entries one after the other.
    std::sort(w.listed.begin(), w.listed.end(), [](const Listed& a, const Listed& b) { return a.name < b.name; });

    // This directory's own ignore files, read fresh on every scan.
    std::shared_ptr<const Frame> frame = task.frame;
    std::shared_ptr<Frame> own;
    auto load = [&](const char* file, bool present) {
      if (!present) return;
      auto set = std::make_unique<RuleSet>(RuleSet::from_text(std::string(rel), w.read_at(fd, file)));
      if (set->empty()) return;
      if (!own) {
        own = std::make_shared<Frame>();
        own->parent = task.frame;
        own->stack = task.frame->stack;
      }
      own->stack.push_back(set.get());
      own->own.push_back(std::move(set));
    };
    load(".gitignore", has_gitignore && cfg_.use_gitignore);
    load(".kestruneignore", has_kestruneignore && cfg_.use_kestruneignore);
    if (own) frame = own;
    const RuleStack& stack = frame->stack;

    dir->entries.reserve(w.listed.size());
    for (const Listed& item : w.listed) {
      const std::string_view name = item.name;
      w.set_path(rel, name);
      unsigned char t = item.type;
      struct stat st;
      bool have_stat = false;
      if (t == DT_UNKNOWN) {
        if (::fstatat(fd, name.data(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        have_stat = true;
        t = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : S_ISLNK(st.st_mode) ? DT_LNK : DT_UNKNOWN;
      }
      if (t == DT_DIR) {
        if (is_ignored(stack, w.path, true)) continue;
        ScannedDir& sub = w.store->dirs.emplace_back();
        sub.name = name;
        sub.rel = w.store->text.copy(w.path);
        sub.plain = dir->plain && json_plain(name);
        sub.parent = dir;
        dir->entries.push_back(DirEntry{name, &sub, sub.plain, {}});
        dir->pending.fetch_add(1, std::memory_order_relaxed);
        push(Task{&sub, frame});
      } else if (t == DT_REG) {
        if (is_ignored(stack, w.path, false)) continue;
        if (!have_stat && ::fstatat(fd, name.data(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        add_file(w, dir, name, st, [&] { return ::openat(fd, name.data(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW); });
      } else if (t == DT_LNK) {
        if (is_ignored(stack, w.path, false)) continue;
        std::error_code ec;
        fs::path target = fs::canonical(fs::path(root_) / w.path, ec);
        if (ec) continue;
        const std::string r = target.string();
        if (r.size() <= root_.size() || r.compare(0, root_.size(), root_) != 0 || r[root_.size()] != '/') continue;
        if (::stat(r.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        add_file(w, dir, name, st, [&] { return ::open(r.c_str(), O_RDONLY | O_CLOEXEC); });
      }
    }
    std::sort(dir->entries.begin(), dir->entries.end(), path_order);
    dir->name_order = std::is_sorted(dir->entries.begin(), dir->entries.end(),
                                     [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  }

  // Adds the file whose path is in w.path, reusing the previous hash when
  // its stat entry still matches. Files that cannot be read are left out.
  template <class Open>
  void add_file(Worker& w, ScannedDir* dir, std::string_view name, const struct stat& st, Open open_file) {
    ScannedFile cur;
    cur.size = st.st_size;
    cur.mtime_ns = ns(st.st_mtim);
    cur.ctime_ns = ns(st.st_ctim);
    cur.ino = st.st_ino;
    const StatEntry* prev = prev_.find_after(w.last_found, w.path);
    if (prev) w.last_found = prev;
    if (prev && !prev->hash.empty() && prev->mtime_ns >= 0 && prev->size == cur.size &&
        prev->mtime_ns == cur.mtime_ns && prev->ctime_ns == cur.ctime_ns && prev->ino == cur.ino) {
      cur.hash = prev->hash;
      ++w.reused;
    } else {
      int f = open_file();
      if (f < 0) return;
      Fd file(f);
      cur.hash = w.hash_fd(file.get());
      if (cur.hash.empty()) return;
      ++w.hashed;
    }
    if (prev) {
      ++w.matched;
      cur.change = prev->hash == cur.hash ? FileChange::kSame : FileChange::kModified;
    }
    if (cur.mtime_ns + kRacyWindowNs > scan_start_ns_) cur.mtime_ns = -1;
    dir->entries.push_back(DirEntry{name, nullptr, json_plain(name), cur});
  }

  // Marks one listing or subdirectory of `dir` done; the last one to finish
  // hashes the directory and passes the news on to its parent.
  void finish(Worker& w, ScannedDir* dir) {
    while (dir && dir->pending.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      seal(w, dir);
      dir = dir->parent;
    }
  }

  static void seal(Worker& w, ScannedDir* dir) {
    std::string& canon = w.canon;
    canon.clear();
    size_t count = 0;
    for_each_by_name(*dir, [&](const DirEntry& e) {
      canon += e.dir ? 'd' : 'f';
      canon += ' ';
      canon += e.name;
      canon += '\0';
      canon += e.dir ? e.dir->hash_hex() : e.file.hash;
      canon += '\n';
      count += e.dir ? e.dir->count : 1;
    });
    dir->count = count;
    w.hash_text(canon, dir->hash);
  }

  // Fetched once: the implicit fetch of EVP_sha256() takes a lock that
  // threads hashing many small inputs contend for.
  const std::unique_ptr<EVP_MD, void (*)(EVP_MD*)> sha256_{EVP_MD_fetch(nullptr, "SHA256", nullptr), EVP_MD_free};
  const std::string root_;
  const ScanConfig& cfg_;
  BaseRules base_;
  const StatMap& prev_;
  int64_t scan_start_ns_ = 0;
  int root_fd_ = -1;

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Task> tasks_;  // taken last in, first out: the walk stays deep, the queue short
  size_t active_ = 0;        // queued or being visited
  std::exception_ptr error_;
  std::atomic<bool> failed_{false};
};

}  // namespace

TreeScan::TreeScan(const std::string& root, const ScanConfig& cfg, const StatMap& previous, unsigned threads) {
  for (unsigned i = 0; i < std::max(1u, threads); ++i) storage_.push_back(std::make_unique<ScanStorage>());
  root_ = &storage_[0]->dirs.emplace_back();
  root_->plain = true;
  Walk walk(root, cfg, previous);
  walk.run(root_, storage_);
  hashed_ = walk.hashed;
  reused_ = walk.reused;
  matched_ = walk.matched;
}

bool TreeScan::contains(std::string_view rel) const {
  const ScannedDir* dir = root_;
  while (true) {
    const size_t slash = rel.find('/');
    const bool last = slash == std::string_view::npos;
    const std::string_view name = rel.substr(0, slash);
    auto it = std::lower_bound(dir->entries.begin(), dir->entries.end(), name, [last](const DirEntry& e, std::string_view n) {
      return path_less(e.name, e.dir != nullptr, n, !last);
    });
    if (it == dir->entries.end() || it->name != name || (it->dir != nullptr) == last) return false;
    if (last) return true;
    dir = it->dir;
    rel.remove_prefix(slash + 1);
  }
}

void append_trie(std::string& out, const ScannedDir& dir) {
  out += "{\"h\":\"";
  out += dir.hash_hex();
  out += "\",\"n\":";
  append_int(out, dir.count);
  out += ",\"d\":{";
  bool first = true;
  for_each_by_name(dir, [&](const DirEntry& e) {
    if (!e.dir) return;
    if (!first) out += ',';
    first = false;
    append_json_string(out, e.name);
    out += ':';
    append_trie(out, *e.dir);
  });
  out += "}}";
}

}  // namespace kcore
