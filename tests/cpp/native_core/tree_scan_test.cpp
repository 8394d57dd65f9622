/*
 * Runs whole scans over temporary trees and compares the replies across thread counts, then tests
 * the scan object and the stat map directly. Each tree lives in a TempDir, request() describes it
 * to the scanner, and stat_paths() unpacks the paths from the parsed reply. Passing an earlier
 * reply back to request() turns a cold scan into a warm one, which is how reuse and diffs are
 * exercised.
 */
#include "lib/change_detect.hpp"
#include "lib/scan_config.hpp"
#include "lib/stat_map.hpp"
#include "lib/stat_text.hpp"
#include "lib/tree_scan.hpp"
#include "lib/util.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>

namespace {

namespace fs = std::filesystem;
using kcore::Json;

// A temporary directory, removed with everything below it.
class TempDir {
 public:
  // mkdtemp writes the chosen name into its argument, hence the array. Failure throws because a
  // constructor cannot use gtest's ASSERT macros.
  TempDir() {
    char tmpl[] = "/tmp/ktreeXXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    root_ = fs::canonical(tmpl);
  }
  // Permissions come back first, since an ordinary user cannot list, and so cannot empty, a
  // directory that has none. The error_code overloads keep the destructor from throwing.
  ~TempDir() {
    std::error_code ec;
    for (const auto& p : locked_) fs::permissions(p, fs::perms::owner_all, ec);
    fs::remove_all(root_, ec);
  }
  const fs::path& root() const { return root_; }

  // Writes a file whose mtime lies `age` seconds in the past.
  void write(const std::string& rel, const std::string& text, int age = 100) {
    const fs::path p = root_ / rel;
    fs::create_directories(p.parent_path());
    // The temporary stream is closed at the end of this statement, before set_age runs; a later
    // flush would overwrite the chosen mtime.
    std::ofstream(p, std::ios::binary) << text;
    set_age(rel, age);
  }
  void set_age(const std::string& rel, int age) {
    struct timeval now;
    gettimeofday(&now, nullptr);
    struct timeval times[2] = {{now.tv_sec - age, 0}, {now.tv_sec - age, 0}};
    ASSERT_EQ(utimes((root_ / rel).c_str(), times), 0) << rel;
  }
  void lock(const std::string& rel) {
    fs::permissions(root_ / rel, fs::perms::none);
    locked_.push_back(root_ / rel);
  }

 private:
  fs::path root_;
  std::vector<fs::path> locked_;
};

// The previous argument is a whole earlier reply, whose root hash, stat cache and trie are passed
// on. Null gives a cold scan.
std::string request(const fs::path& root, const Json* previous = nullptr) {
  Json req = {{"repo", "r"}, {"repo_path", root.string()}, {"scan_config", {{"repo_root", root.string()}}}};
  if (previous) {
    req["previous_root_hash"] = (*previous)["root_hash"];
    req["previous_stat_cache"] = (*previous)["stat_cache"];
    req["previous_trie"] = (*previous)["trie"];
  }
  return req.dump();
}

// A tree with nested ignore files (negations, directory-only and anchored
// patterns), names that order differently as names and as paths, names
// that need escaping, symlinks in and out of the tree, an unreadable
// directory (unless run as root), a FIFO and empty or wholly ignored
// directories.
void build_tree(TempDir& t, unsigned seed) {
  // A fixed seed makes the tree repeatable, so a failing seed can be run again.
  std::mt19937 rng(seed);
  const std::vector<std::string> names = {"a", "a.txt", "a-b", "a b", "ab", "B", "z.py", "x.log", "keep.log",
                                          "build", "q\"uote", "tab\tname", "naïve", "deep", ".hidden"};
  std::function<void(const std::string&, int)> fill = [&](const std::string& dir, int depth) {
    std::vector<std::string> pick = names;
    std::shuffle(pick.begin(), pick.end(), rng);
    // Leaves 4 to 11 of the 15 names. As they are distinct, none can be both a file and a
    // directory in one place.
    pick.resize(4 + rng() % 8);
    for (const auto& name : pick) {
      const std::string rel = dir.empty() ? name : dir + "/" + name;
      // Roughly one name in three becomes a directory, until three levels below the root
      // everything is a file.
      if (depth < 3 && rng() % 3 == 0) fill(rel, depth + 1);
      else t.write(rel, std::string(rng() % 40, char('a' + rng() % 26)), 100 + int(rng() % 1000));
    }
  };
  fill("", 0);
  t.write(".gitignore", "*.log\n!keep.log\nbuild/\n/ab\n");
  // By gitignore rules the nearer file wins: x.log comes back here despite the root's *.log, while
  // z.py is ignored only under nest.
  t.write("nest/.gitignore", "!*.log\nz.py\n");
  t.write("nest/x.log", "kept");
  t.write("nest/z.py", "ignored");
  t.write("nest/sub/.kestruneignore", "a*\n!a.txt\n");
  t.write("only_ignored/x.log", "x");
  fs::create_directories(t.root() / "empty" / "nested");
  t.write("locked/inner.py", "x");
  // Locked only once its file is in place, since an ordinary user could create nothing inside
  // afterwards.
  t.lock("locked");
  fs::create_symlink(t.root() / "z.py", t.root() / "alias.py");
  fs::create_symlink("/etc/hostname", t.root() / "outside.py");
  fs::create_symlink(t.root() / "missing", t.root() / "dangling.py");
  // Following this link would lead back to the root without end.
  fs::create_directory_symlink(t.root(), t.root() / "loop");
  // Opening a FIFO for reading blocks while it has no writer, so a scan that opened this one would
  // hang.
  ASSERT_EQ(mkfifo((t.root() / "pipe").c_str(), 0600), 0);
}

// Paths keep the order of the cache text, so callers can test that order. The checks are EXPECT
// because ASSERT needs a void function.
std::vector<std::string> stat_paths(const Json& reply) {
  const Json& cache = reply["stat_cache"];
  EXPECT_EQ(cache["version"], 2);
  kcore::StatMap entries;
  EXPECT_TRUE(kcore::read_stat_text(cache["files"].get<std::string>(), entries));
  std::vector<std::string> out;
  for (const auto& e : entries) out.emplace_back(e.path);
  return out;
}

// The trie lists each directory's subdirectories in order of their names.
void expect_trie_in_name_order(const Json& node) {
  std::string last;
  for (const auto& [name, child] : node["d"].items()) {
    EXPECT_LT(last, name);
    last = name;
    expect_trie_in_name_order(child);
  }
}

TEST(ParallelWalk, GivesTheSerialWalksReplyAtEveryStep) {
  for (unsigned seed : {1u, 2u, 3u}) {
    TempDir t;
    build_tree(t, seed);
    // Replies are compared as text, so even the order of entries must not depend on the thread
    // count. The run with 1 thread sets the reference.
    auto both = [&](const std::string& req) {
      const std::string serial = kcore::detect_changes_from_repo(req, 1);
      for (unsigned threads : {2u, 8u}) EXPECT_EQ(kcore::detect_changes_from_repo(req, threads), serial);
      return Json::parse(serial);
    };
    const Json cold = both(request(t.root()));
    const Json warm = both(request(t.root(), &cold));
    EXPECT_EQ(warm["stats"]["hashed"], 0);
    EXPECT_EQ(warm["diff"], Json::parse(R"({"added": [], "modified": [], "deleted": []})"));

    // Changes of every kind: size, mtime only, content under a restored
    // mtime, deletion, new files and directories.
    std::vector<std::string> files;
    // Links are left out because writing through one would change its target, which is a different
    // path.
    for (const auto& rel : stat_paths(warm))
      if (!fs::is_symlink(t.root() / rel)) files.push_back(rel);
    ASSERT_GE(files.size(), 4u);
    std::ofstream(t.root() / files[0], std::ios::app) << "more";
    t.set_age(files[0], 50);
    t.set_age(files[1], 60);
    struct stat st;
    ASSERT_EQ(stat((t.root() / files[2]).c_str(), &st), 0);
    // Opening with in and out overwrites the first byte without truncating, so "aaa" becomes "Qaa"
    // at the same size; an empty file grows to one byte.
    std::ofstream(t.root() / files[2], std::ios::in | std::ios::out) << "Q";
    struct timespec keep[2] = {st.st_atim, st.st_mtim};
    // Putting the mtime back still moves the ctime on, which is the only stat field left to betray
    // the edit when the size did not change.
    ASSERT_EQ(utimensat(AT_FDCWD, (t.root() / files[2]).c_str(), keep, 0), 0);
    fs::remove(t.root() / files[3]);
    t.write("new/dir/file.py", "n");
    t.write("a.new", "n");
    t.write("bad\xff.py", "n");  // reported under a repaired name
    const Json changed = both(request(t.root(), &warm));
    EXPECT_NE(changed["root_hash"], warm["root_hash"]);
    EXPECT_EQ(changed["diff"]["deleted"], Json::array({files[3]}));
    // Searched for one by one, not compared as a whole list, because the file with the repaired
    // name is new as well.
    for (const char* added : {"a.new", "new/dir/file.py"})
      EXPECT_NE(std::find(changed["diff"]["added"].begin(), changed["diff"]["added"].end(), added),
                changed["diff"]["added"].end());
    expect_trie_in_name_order(changed["trie"]);
  }
}

// '-' (0x2D) and '.' (0x2E) sort before '/' (0x2F), so a-b and a.txt precede everything inside
// directory a, and ab follows it. Visiting names in order and descending at once would list a/x
// too early.
TEST(ParallelWalk, ListsFilesInByteOrderOfTheirPaths) {
  TempDir t;
  for (const char* rel : {"a/x", "a.txt", "a-b", "a b", "ab", "a/b/c", "a/b.c", "A", "\xc3\xa9", "b/"}) {
    if (std::string(rel).back() == '/') fs::create_directories(t.root() / rel);
    else t.write(rel, rel);
  }
  const Json reply = Json::parse(kcore::detect_changes_from_repo(request(t.root()), 4));
  const std::vector<std::string> expected = {"A", "a b", "a-b", "a.txt", "a/b.c", "a/b/c", "a/x", "ab", "\xc3\xa9"};
  EXPECT_EQ(stat_paths(reply), expected);
  EXPECT_EQ(reply["diff"]["added"], Json(expected));
  expect_trie_in_name_order(reply["trie"]);

  TempDir big;
  build_tree(big, 7);
  const std::vector<std::string> paths = stat_paths(Json::parse(kcore::detect_changes_from_repo(request(big.root()), 8)));
  EXPECT_TRUE(std::is_sorted(paths.begin(), paths.end()));
  // In a sorted list duplicates are neighbours, so this finds any path listed twice.
  EXPECT_EQ(std::adjacent_find(paths.begin(), paths.end()), paths.end());
}

TEST(ParallelWalk, WritesTheStatCacheOfAManyFileTreeInPathOrder) {
  // Enough files for the stat cache to be written in several runs: a flat
  // directory larger than a run, nested ones, and files between them.
  TempDir t;
  for (int i = 0; i < 2500; ++i) t.write("flat/f" + std::to_string(i), "");
  // The remainders by 7 and 3 spread these files over 21 directories. With the flat files and the
  // four below, the tree holds 2500 + 3000 + 4 = 5504.
  for (int i = 0; i < 3000; ++i) t.write("n/d" + std::to_string(i % 7) + "/s" + std::to_string(i % 3) + "/f" + std::to_string(i), "");
  for (const char* rel : {"a", "n.txt", "n/x", "z"}) t.write(rel, "");
  for (unsigned threads : {1u, 8u}) {
    const Json reply = Json::parse(kcore::detect_changes_from_repo(request(t.root()), threads));
    const std::vector<std::string> paths = stat_paths(reply);
    ASSERT_EQ(paths.size(), 5504u);
    EXPECT_EQ(reply["diff"]["added"], Json(paths));  // written in one pass, without runs
    EXPECT_TRUE(std::is_sorted(paths.begin(), paths.end()));
    // Read back whole: every file's entry is trusted again.
    const Json again = Json::parse(kcore::detect_changes_from_repo(request(t.root(), &reply), threads));
    EXPECT_EQ(again["stats"]["reused"], 5504);
    EXPECT_EQ(again["diff"], Json::parse(R"({"added": [], "modified": [], "deleted": []})"));
  }
}

TEST(TreeScan, ContainsOnlyThePathsOfItsFiles) {
  TempDir t;
  for (const char* rel : {"a/b.py", "a.py", "a-b/c.py", "top.py"}) t.write(rel, "x");
  const kcore::ScanConfig cfg = kcore::parse_scan_config(Json{{"repo_root", t.root().string()}});
  const kcore::TreeScan scan(t.root().string(), cfg, kcore::StatMap(), 2);
  EXPECT_EQ(scan.files(), 4u);
  const std::vector<std::pair<std::string, bool>> cases = {
      {"a/b.py", true}, {"a.py", true}, {"a-b/c.py", true}, {"top.py", true},  {"a", false},
      {"a/", false},    {"a//b.py", false}, {"/top.py", false}, {"a/b.py/", false}, {"", false},
      {"top", false},   {"a/b", false},  {"b.py", false},    {"a-b", false},
  };
  // The lookup takes the exact path of a file: extra slashes are not normalised away, and
  // directories such as "a" are not found.
  for (const auto& [rel, found] : cases) EXPECT_EQ(scan.contains(rel), found) << rel;
}

TEST(StatMap, FindsReplacesAndGrows) {
  kcore::StatMap map;
  EXPECT_EQ(map.find("a"), nullptr);
  auto entry = [](int64_t size, const char* hash) {
    kcore::FileEntry e;
    e.size = size;
    e.hash = hash;
    return e;
  };
  map.insert_or_assign("a", entry(1, "h1"));
  map.insert_or_assign("", entry(2, "h2"));
  map.insert_or_assign("a", entry(3, "h3"));  // replaces
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map.at("a").size, 3);
  EXPECT_EQ(map.at("a").hash, "h3");
  EXPECT_EQ(map.at("").hash, "h2");
  EXPECT_THROW(map.at("b"), std::out_of_range);

  // Grows without a reservation; every entry stays reachable.
  for (int i = 0; i < 5000; ++i) map.insert_or_assign("dir/f" + std::to_string(i), entry(i, "h"));
  ASSERT_EQ(map.size(), 5002u);
  for (int i = 0; i < 5000; ++i) {
    const kcore::StatEntry* e = map.find("dir/f" + std::to_string(i));
    ASSERT_NE(e, nullptr) << i;
    EXPECT_EQ(e->size, i);
  }
  EXPECT_EQ(map.count("dir/f5000"), 0u);
  // Neither the replacement nor the growth moved "a" from the front.
  EXPECT_EQ(map.begin()->path, "a");  // first inserted first
  // Clearing must also reset lookups: "a" may not be found until it is inserted again.
  map.clear();
  EXPECT_TRUE(map.empty());
  EXPECT_EQ(map.find("a"), nullptr);
  map.insert_or_assign("a", entry(4, "h4"));
  EXPECT_EQ(map.at("a").size, 4);
}

}  // namespace
