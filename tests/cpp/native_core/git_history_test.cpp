/*
 * Compares the hand-written JSON string writer with the JSON library, byte for byte. One helper
 * produces the library's text and the other the writer's, and both tests demand equality, first on
 * chosen strings and then on random ones.
 */
#include "lib/git_history.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

std::string dumped(const std::string& s) {
  // With the replace handler, ill-formed UTF-8 becomes U+FFFD instead of throwing, so broken input
  // has an expected result too.
  return kcore::Json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string written(const std::string& s) {
  std::string out;
  kcore::append_dump_string(out, s);
  return out;
}

// The history scan writes its reply by hand; every string must come out
// exactly as the JSON library's dump would write it.
TEST(GitHistory, StringsAreWrittenAsDumpWritesThem) {
  const std::string cases[] = {
      "", "plain", "quote \" backslash \\ slash /", std::string("nul\0x", 5),
      "\b\f\n\r\t\x01\x1f\x7f", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
      "\xE9" "c", "\xE2\x82 ", "\xE2\x82", "\xF0\x9F\x98", "\x80" "A", "\xC0\xAF", "\xED\xA0\x80",
      "\xF4\x90\x80\x80", "\xE0\x80\x80", "\xF5\x80", "\xFF\xFE", "\xC2", "ok\xC3",
  };
  for (const std::string& s : cases) EXPECT_EQ(written(s), dumped(s)) << testing::PrintToString(s);
}

TEST(GitHistory, RandomBytesAreWrittenAsDumpWritesThem) {
  std::mt19937 rng(20261217);
  // Mostly bytes at the edges of UTF-8 lead and continuation ranges, plus characters JSON must
  // escape, so short random strings often hit broken sequences.
  const unsigned char alphabet[] = {0x00, 0x0a, 0x22, 0x41, 0x5c, 0x7f, 0x80, 0x8f, 0x90, 0x9f, 0xa0,
                                    0xbf, 0xc0, 0xc2, 0xdf, 0xe0, 0xe1, 0xed, 0xef, 0xf0, 0xf4, 0xf5, 0xff};
  std::uniform_int_distribution<size_t> pick(0, sizeof alphabet - 1), length(0, 12);
  for (int round = 0; round < 20000; ++round) {
    std::string s;
    for (size_t n = length(rng); n > 0; --n) s += static_cast<char>(alphabet[pick(rng)]);
    ASSERT_EQ(written(s), dumped(s)) << testing::PrintToString(s);
  }
}

}  // namespace
