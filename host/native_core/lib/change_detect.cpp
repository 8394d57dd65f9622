#include "lib/change_detect.hpp"

#include "lib/json_writer.hpp"
#include "lib/scan_request.hpp"
#include "lib/stat_text.hpp"
#include "lib/tree_scan.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <exception>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <thread>

namespace kcore {
namespace {

namespace fs = std::filesystem;

// Directory reads and stats are system calls that scale with cores while the
// tree is in the page cache; past eight threads the queue's lock and the
// kernel's gain little. A warm scan of a small tree (its size known from the
// previous stat cache) takes a thread per 250 files: below that, starting one
// costs more than the stats it takes over.
unsigned scan_threads(const StatMap& previous) {
  const unsigned most = std::clamp(std::thread::hardware_concurrency(), 2u, 8u);
  if (previous.empty()) return most;  // every file is read and hashed
  return unsigned(std::clamp<size_t>(previous.size() / 250, 2, most));
}

// Appends a file's path as a JSON string.
void append_path(std::string& out, const ScannedDir& dir, const DirEntry& file, std::string& scratch) {
  if (dir.plain && file.plain) {
    out += '"';
    if (!dir.rel.empty()) {
      out += dir.rel;
      out += '/';
    }
    out += file.name;
    out += '"';
    return;
  }
  scratch.assign(dir.rel);
  if (!dir.rel.empty()) scratch += '/';
  scratch += file.name;
  append_json_string(out, scratch);
}

// The paths of the files whose change is `change`, in path order.
void append_changed(std::string& out, const TreeScan& scan, FileChange change, std::string& scratch) {
  out += '[';
  bool first = true;
  scan.for_each_file([&](const ScannedDir& dir, const DirEntry& e) {
    if (e.file.change != change) return;
    if (!first) out += ',';
    first = false;
    append_path(out, dir, e, scratch);
  });
  out += ']';
}

// The previous entries that name no file of the scan, in path order.
void append_deleted(std::string& out, const TreeScan& scan, const StatMap& previous) {
  std::vector<std::string_view> deleted;
  if (scan.matched() < previous.size()) {
    for (const StatEntry& entry : previous)
      if (!scan.contains(entry.path)) deleted.push_back(entry.path);
    std::sort(deleted.begin(), deleted.end());
  }
  out += '[';
  for (size_t i = 0; i < deleted.size(); ++i) {
    if (i) out += ',';
    append_json_string(out, deleted[i]);
  }
  out += ']';
}

// Adds a file's entry to the stat cache's text; `path` and `repaired` are
// scratch.
void add_stat_entry(StatTextWriter& w, const ScannedDir& dir, const DirEntry& file, std::string& path,
                    std::string& repaired) {
  path.assign(dir.rel);
  if (!dir.rel.empty()) path += '/';
  path += file.name;
  std::string_view text = path;
  if (!dir.plain || !file.plain) {
    repaired.clear();
    append_valid_utf8(repaired, path);
    text = repaired;
  }
  const ScannedFile& f = file.file;
  w.add(text, f.size, f.mtime_ns, f.ctime_ns, f.ino, f.hash);
}

// A stretch of the file list in path order: files and whole subtrees.
struct Run {
  std::vector<std::pair<const ScannedDir*, const DirEntry*>> items;
  size_t files = 0;
};

// Cuts the files below `dir` into runs of at most `limit` files, entering
// the directories that hold more.
void cut_runs(const ScannedDir& dir, size_t limit, std::vector<Run>& runs) {
  for (const DirEntry& e : dir.entries) {
    const size_t files = e.dir ? e.dir->count : 1;
    if (files == 0) continue;
    if (files > limit) {  // a directory: only they hold more than one file
      cut_runs(*e.dir, limit, runs);
      continue;
    }
    if (runs.empty() || runs.back().files + files > limit) runs.emplace_back();
    runs.back().items.emplace_back(&dir, &e);
    runs.back().files += files;
  }
}

// The run's entries as a JSON string literal.
void append_run(std::string& out, const Run& run) {
  std::string text, path, repaired;
  text.reserve(run.files * 128);
  StatTextWriter w(text);
  for (const auto& [dir, e] : run.items) {
    if (!e->dir) {
      add_stat_entry(w, *dir, *e, path, repaired);
      continue;
    }
    TreeScan::for_each_file_below(*e->dir, [&](const ScannedDir& d, const DirEntry& file) {
      add_stat_entry(w, d, file, path, repaired);
    });
  }
  append_json_string(out, text);
}

// {"version": 2, "files": text} (lib/stat_text.hpp). Writing a large tree's
// entries is a good part of a warm scan: runs of them are written by several
// threads, each starting from an empty previous path, and joined in order.
void append_stat_cache(std::string& out, const TreeScan& scan, unsigned threads) {
  constexpr size_t kMinRunFiles = 2048;
  std::vector<Run> runs;
  cut_runs(scan.root(), std::max(kMinRunFiles, scan.files() / (4 * threads) + 1), runs);
  std::vector<std::string> literals(runs.size());
  std::atomic<size_t> next{0};
  std::mutex mu;
  std::exception_ptr error;
  auto work = [&] {
    try {
      for (size_t i; (i = next.fetch_add(1)) < runs.size();) append_run(literals[i], runs[i]);
    } catch (...) {
      std::lock_guard<std::mutex> lock(mu);
      if (!error) error = std::current_exception();
    }
  };
  {
    std::vector<std::jthread> pool;
    for (size_t t = 1; t < std::min<size_t>(threads, runs.size()); ++t) pool.emplace_back(work);
    work();
  }
  if (error) std::rethrow_exception(error);
  out += "{\"version\":2,\"files\":\"";
  for (const std::string& literal : literals) out.append(literal, 1, literal.size() - 2);  // without its quotes
  out += "\"}";
}

}  // namespace

std::string detect_changes_from_repo(std::string_view request_text, unsigned threads) {
  ScanRequest req = parse_scan_request(request_text);
  const Json& f = req.fields;
  auto sc = f.find("scan_config");
  if (sc == f.end()) throw ValueError("detect_changes_from_repo request needs 'scan_config'");
  const ScanConfig cfg = parse_scan_config(*sc);
  std::string repo_path = get_string(f, "repo_path");
  if (repo_path.empty()) repo_path = cfg.repo_root;
  if (repo_path.empty()) throw ValueError("detect_changes_from_repo request needs 'repo_path'");
  const std::string previous_root = get_string(f, "previous_root_hash");

  std::error_code ec;
  fs::path root = fs::canonical(fs::absolute(repo_path), ec);
  if (ec || !fs::is_directory(root)) throw std::runtime_error("Repository path is not a directory: " + repo_path);

  // Without a stat cache in a known format every file is new.
  static const StatMap kNone;
  const StatMap& previous = req.have_previous ? req.previous : kNone;
  if (threads == 0) threads = scan_threads(previous);
  const TreeScan scan(root.string(), cfg, previous, threads);
  const bool same_tree = !previous_root.empty() && previous_root == scan.root().hash_hex();

  std::string out;
  std::string scratch;
  out.reserve(scan.files() * 160 + 1024);
  out += "{\"repo\":";
  append_json_string(out, get_string(f, "repo"));
  out += ",\"root_hash\":\"";
  out += scan.root().hash_hex();
  out += "\",\"scan_config_fingerprint\":\"" + scan_config_fingerprint(cfg) + "\"";
  out += ",\"diff\":{\"added\":";
  if (same_tree) {
    out += "[],\"modified\":[],\"deleted\":[]";
  } else {
    append_changed(out, scan, FileChange::kAdded, scratch);
    out += ",\"modified\":";
    append_changed(out, scan, FileChange::kModified, scratch);
    out += ",\"deleted\":";
    append_deleted(out, scan, previous);
  }
  out += "},\"stats\":{\"files\":";
  append_int(out, scan.files());
  out += ",\"hashed\":";
  append_int(out, scan.hashed());
  out += ",\"reused\":";
  append_int(out, scan.reused());
  out += "},\"stat_cache\":";
  append_stat_cache(out, scan, threads);
  out += ",\"trie\":";
  append_trie(out, scan.root());
  out += '}';
  return out;
}

}  // namespace kcore
