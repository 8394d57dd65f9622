#include "lib/change_detect.hpp"

#include "lib/json_writer.hpp"
#include "lib/scan_request.hpp"
#include "lib/tree_scan.hpp"

#include <algorithm>
#include <filesystem>
#include <thread>

namespace kcore {
namespace {

namespace fs = std::filesystem;

// Directory reads and stats run on a few threads; more gain little on one disk.
unsigned scan_threads() { return std::clamp(std::thread::hardware_concurrency() / 2, 1u, 4u); }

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

void append_stat_cache(std::string& out, const TreeScan& scan, std::string& scratch) {
  out += "{\"version\":1,\"files\":[";
  bool first = true;
  scan.for_each_file([&](const ScannedDir& dir, const DirEntry& e) {
    if (!first) out += ',';
    first = false;
    out += '[';
    append_path(out, dir, e, scratch);
    const ScannedFile& f = e.file;
    out += ',';
    append_int(out, f.size);
    out += ',';
    append_int(out, f.mtime_ns);
    out += ',';
    append_int(out, f.ctime_ns);
    out += ',';
    append_int(out, f.ino);
    out += ',';
    append_json_string(out, f.hash);
    out += ']';
  });
  out += "]}";
}

}  // namespace

std::string detect_changes_from_repo(std::string_view request_text) {
  return detect_changes_from_repo(request_text, scan_threads());
}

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

  // Without a stat cache in the current format every file is new.
  static const StatMap kNone;
  const StatMap& previous = req.have_previous ? req.previous : kNone;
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
  append_stat_cache(out, scan, scratch);
  out += ",\"trie\":";
  append_trie(out, scan.root());
  out += '}';
  return out;
}

}  // namespace kcore
