/*
 * Tests how JSON requests are read. The first part feeds stat caches to parse_scan_request and
 * checks which entries survive: an entry of the wrong shape is left out alone, while a wrong
 * version or container drops the whole cache. The second part covers parse_request, its handling
 * of duplicate members and its error messages.
 */
#include "lib/scan_request.hpp"
#include "lib/util.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ScanRequest, OnlyEntriesOfTheCurrentShapeAreKept) {
  struct Case { const char* cache; const char* kept; };  // kept: "" for none, "-" when the cache is dropped
  const Case cases[] = {
      {R"({"version": 1, "files": [["a", 1, 2, 3, 4, "h"]]})", "a"},
      {R"({"files": [["a", 1, 2, 3, 4, "h"]], "version": 1})", "a"},
      {R"({"version": 1, "files": [["a", [1], 2, 3, 4, "h"], ["b", {}, 2, 3, 4, "h"]]})", ""},
      {R"({"version": 1, "files": [["a", 1, 2, 3, 4, "h", 7], ["b", 1, 2, 3, 4], ["c", 1.5, 2, 3, 4, "h"]]})", ""},
      {R"({"version": 1, "files": [["a", 1, 2, 3, 4, null], [1, 1, 2, 3, 4, "h"], ["b", true, 2, 3, 4, "h"]]})", ""},
      {R"({"version": 1, "files": [["a", -99999999999999999999, 2, 3, 4, "h"], null, {"x": ["y"]}, "z"]})", ""},
      {R"({"version": 1, "files": [["big", 18446744073709551615, 2, 3, 4, "h"]]})", "big"},
      {R"({"version": 1.0, "files": [["a", 1, 2, 3, 4, "h"]]})", "-"},
      {R"({"version": [1], "files": [["a", 1, 2, 3, 4, "h"]]})", "-"},
      {R"({"version": 1, "files": {"a": [1, 2, 3, 4, "h"]}})", "-"},
      {R"([["a", 1, 2, 3, 4, "h"]])", "-"},
      {R"({})", "-"},
  };
  for (const auto& c : cases) {
    std::string text = R"({"previous_stat_cache": )";
    text += c.cache;
    text += '}';
    auto req = kcore::parse_scan_request(text);
    // A dropped cache starts the string with a dash, so entries that stayed behind after a drop
    // would read as -a and fail the comparison.
    std::string kept = req.have_previous ? "" : "-";
    for (const auto& entry : req.previous) kept += entry.path;
    EXPECT_EQ(kept, c.kept) << c.cache;
  }
  auto big = kcore::parse_scan_request(R"({"previous_stat_cache": {"version": 1, "files": [["big", 18446744073709551615, 2, 3, 4, "h"]]}})");
  // 18446744073709551615 is 2^64 - 1, whose 64 bits read as a signed number are -1; the entry is
  // kept with that size.
  EXPECT_EQ(big.previous.at("big").size, -1);
  // A second stat cache is judged on its own.
  auto twice = kcore::parse_scan_request(R"({"previous_stat_cache": {"version": 1, "files": [["a", 1, 2, 3, 4, "h"]]},
                                            "previous_stat_cache": {"version": 2}})");
  // The later member has version 2, so the entries accepted from the first one must not count any
  // more.
  EXPECT_FALSE(twice.have_previous);
  // Valid JSON is not enough: the request itself has to be an object.
  for (const char* not_object : {"[]", "1", "\"x\"", "null"})
    EXPECT_THROW(kcore::parse_scan_request(not_object), kcore::ValueError) << not_object;
}

}  // namespace

namespace {

TEST(ParseRequest, ReadsWithTheSharedReaderAndNamesTheRequestOnError) {
  auto doc = kcore::parse_request(R"({"b": 1, "a": [2.5, "x"], "b": 3})", "test");
  EXPECT_EQ(doc.dump(), R"({"b":3,"a":[2.5,"x"]})");  // member order kept, the last duplicate wins

  struct Case { std::string text; const char* says; };
  // The last text has 1001 balanced brackets on each side, so its depth is the only thing to
  // complain about.
  const Case cases[] = {
      {"", "Invalid test JSON: "},
      {"{\"a\": }", "Invalid test JSON: "},
      {"[1] x", "Invalid test JSON: "},
      {std::string(1001, '[') + std::string(1001, ']'), "nested too deeply"},
  };
  for (const auto& c : cases) {
    try {
      kcore::parse_request(c.text, "test");
      // Cut to 20 characters, since the nested text is 2002 long.
      ADD_FAILURE() << c.text.substr(0, 20);
    } catch (const kcore::ValueError& e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
    }
  }
}

}  // namespace
