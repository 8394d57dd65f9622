/*
 * Checks that request text is parsed into fields plus a previous stat cache, and that a scan's
 * reply can be fed back as the next request. The parser tests need no disk. The last test builds a
 * temporary tree, scans it, then puts the returned stat cache into a second request so that the
 * diff has something to compare with.
 */
#include "lib/change_detect.hpp"
#include "lib/scan_request.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

// Of the five rows only two are kept: a string where a number belongs, a row with too few items
// and a bare 5 are each skipped without failing the request. The version stands after the rows
// here, so the result must not depend on seeing it first.
TEST(ScanRequest, ReadsFieldsAndStatCacheEntries) {
  const char* text = R"({"repo": "r\u00e9", "scan_config": {"repo_root": "/x", "extra_patterns": ["a"]},
    "previous_trie": {"h": "x", "d": {"a": {"d": [1, {"deep": [true, null]}]}}},
    "previous_stat_cache": {"files": [["p\"q\\n\n", 1, -1, 3, 18446744073709551615, "h1"],
                                      ["bad", "x", 0, 0, 0, "h"], ["short", 1], 5,
                                      ["\ud83d\ude00.py", 0, 0, 0, 0, "h2"]], "version": 1},
    "previous_root_hash": null})";
  kcore::ScanRequest req = kcore::parse_scan_request(text);
  EXPECT_EQ(req.fields["repo"], "r\xC3\xA9");
  EXPECT_EQ(req.fields["scan_config"]["extra_patterns"][0], "a");
  EXPECT_TRUE(req.fields["previous_root_hash"].is_null());
  EXPECT_FALSE(req.fields.contains("previous_trie"));
  ASSERT_TRUE(req.have_previous);
  ASSERT_EQ(req.previous.size(), 2u);
  const auto& e = req.previous.at("p\"q\\n\n");
  EXPECT_EQ(e.mtime_ns, -1);
  EXPECT_EQ(e.ino, 18446744073709551615ull);
  EXPECT_EQ(e.hash, "h1");
  EXPECT_EQ(req.previous.count("\xF0\x9F\x98\x80.py"), 1u);
}

TEST(ScanRequest, OtherCacheVersionsAreDropped) {
  auto req = kcore::parse_scan_request(R"({"previous_stat_cache": {"version": 2, "files": [["a", 1, 1, 1, 1, "h"]]}})");
  EXPECT_FALSE(req.have_previous);
  EXPECT_TRUE(req.previous.empty());
}

TEST(ScanRequest, SyntaxErrors) {
  for (const char* bad : {"", "{", "[]", "{\"a\":}", "{\"a\":1,}", "{\"a\":\"\\x\"}", "{\"a\":tru}", "{} {}",
                          "{\"a\":\"\x01\"}", "{\"a\":-}", "{\"a\":1.}"}) {
    EXPECT_THROW(kcore::parse_scan_request(bad), kcore::ValueError) << bad;
  }
  // The brackets balance, so depth alone is what gets this text refused.
  std::string deep = "{\"a\":" + std::string(1000, '[') + std::string(1000, ']') + "}";
  EXPECT_THROW(kcore::parse_scan_request(deep), kcore::ValueError);
}

TEST(TreeScan, ScansAndDiffsATree) {
  char tmpl[] = "/tmp/kscanXXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  fs::path root(tmpl);
  for (int d = 0; d < 12; ++d) {
    fs::create_directories(root / ("d" + std::to_string(d)) / "sub");
    for (int f = 0; f < 5; ++f) std::ofstream(root / ("d" + std::to_string(d)) / "sub" / ("f" + std::to_string(f) + ".py")) << f;
  }
  std::ofstream(root / ".gitignore") << "d1/\n";
  const std::string req = R"({"repo": "t", "repo_path": ")" + root.string() +
                          R"(", "scan_config": {"repo_root": ")" + root.string() + R"("}})";
  auto first = kcore::Json::parse(kcore::detect_changes_from_repo(req));
  // Twelve directories of five files lose d1 to the ignore file, and .gitignore counts as a file
  // itself: 11 * 5 + 1 = 56.
  EXPECT_EQ(first["diff"]["added"].size(), 11u * 5 + 1);
  EXPECT_EQ(first["trie"]["n"], 56);

  std::string again = req;
  // Dropping the closing brace lets the cache be spliced in as one more member before the brace is
  // put back.
  again.pop_back();
  again += ",\"previous_stat_cache\":" + first["stat_cache"].dump() + "}";
  fs::remove(root / "d2" / "sub" / "f0.py");
  auto second = kcore::Json::parse(kcore::detect_changes_from_repo(again));
  EXPECT_EQ(second["diff"]["deleted"], kcore::Json::array({"d2/sub/f0.py"}));
  EXPECT_TRUE(second["diff"]["added"].empty());
  fs::remove_all(root);
}

}  // namespace
