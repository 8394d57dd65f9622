// Hash, line count, size limit and timestamp of a file baseline.
#include "kestrune/indexer/baseline_fields.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <cctype>
#include <string>

namespace {

using namespace kestrune::indexer;

// Checks the values recorded for a file: its SHA-256 in lowercase hex, its number of line feeds, a
// size limit turned from kilobytes into bytes, and a UTC timestamp made from microseconds since
// 1970. Tables of cases feed the parameterised tests, one test run for each entry. The last test
// runs encode_content(), which gives hash, line count and payload together, and decodes the
// payload to get the text back.
TEST(BaselineFields, Sha256HexOfExactBytes) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // No normalisation: a byte more is another hash.
  EXPECT_NE(sha256_hex("abc\n"), sha256_hex("abc"));
  EXPECT_NE(sha256_hex("a\r\nb"), sha256_hex("a\nb"));
}

struct LineCase {
  const char* text;
  size_t lines;
};

class LineCount : public ::testing::TestWithParam<LineCase> {};

// Counts line ends, not lines: "a\nb" has two lines but gives 1. A carriage return alone counts
// for nothing, and "\r\n" counts once.
TEST_P(LineCount, CountsLineFeedsOnly) {
  EXPECT_EQ(count_line_feeds(GetParam().text), GetParam().lines) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(Table, LineCount,
                         ::testing::Values(LineCase{"", 0}, LineCase{"one line", 0},
                                           LineCase{"a\nb", 1}, LineCase{"a\nb\n", 2},
                                           LineCase{"a\r\nb", 1}, LineCase{"a\rb", 0},
                                           LineCase{"\n\n\n", 3},
                                           LineCase{"caf\xc3\xa9\n\xf0\x9f\x98\x80\n\t", 2}));

// Zero and negative settings give 0, which exceeds_limit() takes as no limit. 2^53 kilobytes are
// exactly 2^63 bytes and still fit; the largest int64_t times 1024 does not, so the result stays
// at the uint64_t maximum instead of wrapping to a small limit.
struct LimitCase {
  int64_t kb;
  uint64_t bytes;
};

class SizeLimit : public ::testing::TestWithParam<LimitCase> {};

TEST_P(SizeLimit, KilobytesOf1024Bytes) { EXPECT_EQ(size_limit_bytes(GetParam().kb), GetParam().bytes); }

INSTANTIATE_TEST_SUITE_P(
    Table, SizeLimit,
    ::testing::Values(LimitCase{0, 0}, LimitCase{-1, 0},
                      LimitCase{std::numeric_limits<int64_t>::min(), 0}, LimitCase{1, 1024},
                      LimitCase{256, 262144},
                      LimitCase{int64_t{1} << 53, uint64_t{1} << 63},
                      LimitCase{std::numeric_limits<int64_t>::max(),
                                std::numeric_limits<uint64_t>::max()}));

TEST(BaselineFields, LimitIsInclusiveAndZeroMeansNone) {
  EXPECT_FALSE(exceeds_limit(262144, 262144));
  EXPECT_TRUE(exceeds_limit(262145, 262144));
  EXPECT_FALSE(exceeds_limit(std::numeric_limits<size_t>::max(), 0));
  EXPECT_FALSE(exceeds_limit(0, 1));
}

// The fraction has six digits and is left out on a whole second. Times before 1970 round down to
// the earlier second: -1 becomes second -1 plus 999999 microseconds, hence 23:59:59.999999.
struct TimeCase {
  int64_t micros;
  const char* text;
};

class Timestamp : public ::testing::TestWithParam<TimeCase> {};

TEST_P(Timestamp, IsoFormWithOffset) { EXPECT_EQ(utc_timestamp(GetParam().micros), GetParam().text); }

INSTANTIATE_TEST_SUITE_P(
    Table, Timestamp,
    ::testing::Values(TimeCase{0, "1970-01-01T00:00:00+00:00"},
                      TimeCase{1, "1970-01-01T00:00:00.000001+00:00"},
                      TimeCase{-1, "1969-12-31T23:59:59.999999+00:00"},
                      TimeCase{1766000000123456, "2025-12-17T19:33:20.123456+00:00"},
                      TimeCase{1766000000100000, "2025-12-17T19:33:20.100000+00:00"},
                      TimeCase{1766000000000000, "2025-12-17T19:33:20+00:00"},
                      TimeCase{253402300799999999, "9999-12-31T23:59:59.999999+00:00"}));

TEST(BaselineFields, TimestampOutsideFourDigitYearsIsRefused) {
  // One microsecond after the last table entry, the year would be 10000 and need a fifth digit.
  EXPECT_THROW(utc_timestamp(253402300800000000), std::out_of_range);
}

// True when `s` has the shape of `pattern`, where '9' stands for any digit.
bool shaped(const std::string& s, const std::string& pattern) {
  // Equal lengths are needed first, as the loop uses one index for both strings.
  if (s.size() != pattern.size()) return false;
  for (size_t i = 0; i < s.size(); ++i)
    if (pattern[i] == '9' ? !isdigit(static_cast<unsigned char>(s[i])) : s[i] != pattern[i])
      return false;
  return true;
}

TEST(BaselineFields, NowHasTheStoredForm) {
  std::string now = utc_timestamp_now();
  // Both forms are possible, because a clock read exactly on a whole second gives no fraction.
  EXPECT_TRUE(shaped(now, "9999-99-99T99:99:99.999999+00:00") ||
              shaped(now, "9999-99-99T99:99:99+00:00"))
      << now;
}

TEST(BaselineFields, EncodeContentComputesAllThreeFromTheSameBytes) {
  PayloadEncoder encoder;
  // Two line feeds with text after the last one, so the count is 2. The carriage return, the tab
  // and the four-byte character must come back from the payload unchanged.
  std::string text = "line one\r\nline\ttwo\n\xf0\x9f\x98\x80";
  EncodedContent e = encode_content(text, encoder);
  EXPECT_EQ(e.content_hash, sha256_hex(text));
  EXPECT_EQ(e.line_count, 2u);
  DecodedPayload back = decode_payload(e.payload);
  ASSERT_TRUE(back.ok) << back.error;
  EXPECT_EQ(back.text, text);
}

}  // namespace
