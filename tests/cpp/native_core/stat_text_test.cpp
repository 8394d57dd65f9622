#include "lib/scan_request.hpp"
#include "lib/stat_text.hpp"
#include "lib/util.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

using kcore::Json;

struct Entry {
  std::string path;
  int64_t size, mtime_ns, ctime_ns;
  uint64_t ino;
  std::string hash;
};

std::string write(const std::vector<Entry>& entries) {
  std::string text;
  kcore::StatTextWriter w(text);
  for (const Entry& e : entries) w.add(e.path, e.size, e.mtime_ns, e.ctime_ns, e.ino, e.hash);
  return text;
}

TEST(StatText, EntriesComeBackAsWritten) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min(), kMax = std::numeric_limits<int64_t>::max();
  const std::vector<std::vector<Entry>> cases = {
      {},
      {{"a.py", 6, 1700000000123456789, 1700000000123456789, 42, std::string(64, 'f')}},
      {{"src/pkg/a.py", 1, 2, 3, 4, "h"}, {"src/pkg/b.py", 0, -1, 5, 0, ""}, {"src/pkh", 7, 8, 9, 10, "x y"}},
      // Names with separators, escapes and characters of several bytes;
      // "\xC3\xA9" and "\xC3\xA8" share a first byte but no character.
      {{"tab\tname.py", 1, 1, 1, 1, "h"}, {"new\nline 9 .py", 1, 1, 1, 1, "h"},
       {"quote\"back\\slash.py", 1, 1, 1, 1, "h"}, {"\xC3\xA9", 1, 1, 1, 1, "h"}, {"\xC3\xA8", 1, 1, 1, 1, "h"},
       {"\xC3\xA8/\xE2\x98\x83 na\xC3\xAFve.py", 1, 1, 1, 1, "h"}, {"\xF0\x9F\x98\x80", 1, 1, 1, 1, "h"}},
      {{"dir/file", 1, 2, 3, 4, "h"}, {"dir", 5, 6, 7, 8, "h"}},  // all of a path shared
      {{"x", kMax, kMin, kMax, std::numeric_limits<uint64_t>::max(), "h"}, {"y", kMin, kMax, kMin, 0, "h"}},
  };
  for (const auto& entries : cases) {
    const std::string text = write(entries);
    kcore::StatMap map;
    ASSERT_TRUE(kcore::read_stat_text(text, map)) << text;
    ASSERT_EQ(map.size(), entries.size()) << text;
    size_t i = 0;
    for (const kcore::StatEntry& got : map) {
      const Entry& e = entries[i++];
      EXPECT_EQ(got.path, e.path);
      EXPECT_EQ(got.size, e.size) << e.path;
      EXPECT_EQ(got.mtime_ns, e.mtime_ns) << e.path;
      EXPECT_EQ(got.ctime_ns, e.ctime_ns) << e.path;
      EXPECT_EQ(got.ino, e.ino) << e.path;
      EXPECT_EQ(got.hash, e.hash) << e.path;
    }
  }
  // Paths that share a directory keep only what differs; times and inodes
  // are differences, from 0 again after a path that shares nothing.
  EXPECT_EQ(write({{"src/a.py", 1, 20, 20, 30, "h"}, {"src/b.py", 1, 25, 24, 31, "h"}, {"t", 1, 26, 26, 32, "h"}}),
            "0 8 src/a.py 1 20 0 30 1 h 4 4 b.py 1 5 -1 1 1 h 0 1 t 1 26 0 32 1 h ");
}

TEST(StatText, TextThatIsNotWellFormedIsRefused) {
  const std::string good = write({{"src/a.py", 1, 2, 3, 4, "hash"}, {"src/b.py", 5, 6, 7, 8, "hash"}});
  const size_t first = write({{"src/a.py", 1, 2, 3, 4, "hash"}}).size();
  std::vector<std::string> bad;
  for (size_t n = 1; n < good.size(); ++n)  // every cut but between the entries
    if (n != first) bad.push_back(good.substr(0, n));
  for (const char* text : {
           "x",                                  // not a number
           "0 1 a 1 2 0 3 1 h",                  // no space after the last field
           "0 1 a  1 2 0 3 1 h ",                // two spaces
           "0 5 a 1 2 0 3 1 h ",                 // a length past the entry
           "0 1 a 1 2 0 3 9 h ",                 // a hash length past the end
           "1 1 a 1 2 0 3 1 h ",                 // sharing more than the previous path has
           "0 1 a 1 2 0 3 -1 h ",                // a negative length
           "0 1 a 1 2 0 3 1 h 0 1 b 1.5 2 0 3 1 h ",
           "0 1 a 1 2 0 3 1 h 0 1 b 99999999999999999999 2 0 3 1 h ",
           "+0 1 a 1 2 0 3 1 h ",
       })
    bad.emplace_back(text);
  for (const std::string& text : bad) {
    kcore::StatMap map;
    EXPECT_FALSE(kcore::read_stat_text(text, map)) << text;
  }
}

// The cache's version says what "files" holds; anything else drops it.
TEST(ScanRequest, ReadsTheStatCacheOfEitherVersion) {
  const std::string text = Json(write({{"a\t\"\\\xC3\xA9", 1, 2, 3, 4, "h"}, {"a\t\"b", 5, 6, 7, 8, "g"}})).dump();
  struct Case { std::string cache; bool kept; };
  const Case cases[] = {
      {R"({"version": 2, "files": )" + text + "}", true},
      {R"({"files": )" + text + R"(, "version": 2})", true},
      {R"({"version": 1, "files": [["a\t\"\\é", 1, 2, 3, 4, "h"], ["a\t\"b", 5, 6, 7, 8, "g"]]})", true},
      {R"({"version": 1, "files": )" + text + "}", false},
      {R"({"version": 2, "files": [["a", 1, 2, 3, 4, "h"]]})", false},
      {R"({"version": 2, "files": "0 1 a 1 2 0 3 1 h 0 1 b"})", false},
      {R"({"version": 2, "files": ""})", true},
      {R"({"version": 3, "files": )" + text + "}", false},
  };
  for (const Case& c : cases) {
    auto req = kcore::parse_scan_request(R"({"previous_stat_cache": )" + c.cache + "}");
    EXPECT_EQ(req.have_previous, c.kept) << c.cache;
    if (!c.kept || req.previous.empty()) {
      EXPECT_TRUE(req.previous.empty()) << c.cache;
      continue;
    }
    ASSERT_EQ(req.previous.size(), 2u) << c.cache;
    const kcore::StatEntry& e = req.previous.at("a\t\"\\\xC3\xA9");
    EXPECT_EQ(e.size, 1);
    EXPECT_EQ(e.ctime_ns, 3);
    EXPECT_EQ(e.ino, 4u);
    EXPECT_EQ(e.hash, "h");
    EXPECT_EQ(req.previous.at("a\t\"b").hash, "g");
  }
}

}  // namespace
