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

void append_list(std::string& out, const std::vector<std::string>& items) {
  out += '[';
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    append_json_string(out, items[i]);
  }
  out += ']';
}

}  // namespace

std::string detect_changes_from_repo(std::string_view request_text) {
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

  TreeScan scan = scan_tree(root.string(), cfg, req.previous, scan_threads());

  std::vector<std::string> added, modified, deleted;
  const bool same_tree = !previous_root.empty() && previous_root == scan.root.hash;
  if (!same_tree) {
    if (!req.have_previous) {
      for (const auto& file : scan.files) added.push_back(file.first);
    } else {
      StatMap& prev = req.previous;
      for (const auto& [rel, entry] : scan.files) {
        auto it = prev.find(rel);
        if (it == prev.end()) {
          added.push_back(rel);
        } else {
          if (it->second.hash != entry.hash) modified.push_back(rel);
          prev.erase(it);
        }
      }
      for (const auto& [rel, entry] : prev) deleted.push_back(rel);
      std::sort(deleted.begin(), deleted.end());
    }
  }

  std::string out;
  out.reserve(scan.files.size() * 160 + 1024);
  out += "{\"repo\":";
  append_json_string(out, get_string(f, "repo"));
  out += ",\"root_hash\":\"" + scan.root.hash + "\"";
  out += ",\"scan_config_fingerprint\":\"" + scan_config_fingerprint(cfg) + "\"";
  out += ",\"diff\":{\"added\":";
  append_list(out, added);
  out += ",\"modified\":";
  append_list(out, modified);
  out += ",\"deleted\":";
  append_list(out, deleted);
  out += "},\"stats\":{\"files\":";
  append_int(out, int64_t(scan.files.size()));
  out += ",\"hashed\":";
  append_int(out, int64_t(scan.hashed));
  out += ",\"reused\":";
  append_int(out, int64_t(scan.reused));
  out += "},\"stat_cache\":{\"version\":1,\"files\":[";
  bool first = true;
  for (const auto& [rel, e] : scan.files) {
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
    append_int(out, e.ino);
    out += ",\"";
    out += e.hash;
    out += "\"]";
  }
  out += "]},\"trie\":";
  append_trie(out, scan.root);
  out += '}';
  return out;
}

}  // namespace kcore
