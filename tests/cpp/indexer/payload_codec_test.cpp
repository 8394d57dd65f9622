// The stored form of a baseline's text: zlib level 3 in Base64, and back.
#include "kestrune/indexer/payload_codec.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cctype>
#include <random>
#include <string>

namespace {

using namespace kestrune::indexer;

// Builds zlib streams without going through PayloadEncoder, so the failure cases below can damage
// the raw bytes before they become Base64. compressBound gives the worst-case size for the input,
// which leaves compress2 enough room; size then holds the real length and the string is cut to it.
std::string zlib_level3(const std::string& data) {
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  std::string out(size, '\0');
  EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(out.data()), &size,
                      reinterpret_cast<const Bytef*>(data.data()), static_cast<uLong>(data.size()), 3),
            Z_OK);
  out.resize(size);
  return out;
}

TEST(PayloadCodec, EncodesAsZlibLevel3InStandardBase64) {
  // Each expected string begins with eF, from the zlib header bytes 0x78 0x5E. Even empty text
  // gives a full stream of 8 bytes: header, an empty block and the Adler-32 value 1.
  PayloadEncoder encoder;
  // Python's base64.b64encode(zlib.compress(text, 3)) of the same bytes.
  EXPECT_EQ(encoder.encode(""), "eF4DAAAAAAE=");
  EXPECT_EQ(encoder.encode("hello\n"), "eF7LSM3JyecCAAhLAh8=");
  EXPECT_EQ(encoder.encode("caf\xc3\xa9\r\n\t\xf0\x9f\x98\x80"), "eF5LTkw7vJKXi/PD/BkNACELBV4=");
}

TEST(PayloadCodec, RoundTripsWithOneEncoderAcrossSizes) {
  // A single encoder serves every size, and 5 comes after 3000000 so that anything left over from
  // a large text would show up in a small one.
  PayloadEncoder encoder;
  std::mt19937 rng(7);
  // Whole pieces are appended, so a text may run a few bytes past its target but never ends inside
  // a UTF-8 sequence.
  std::string pieces[] = {"def f(x):\r\n", "\treturn x  # caf\xc3\xa9\n", "\xf0\x9f\x98\x80",
                          "\xe2\x82\xac", "plain text ", "\n"};
  for (size_t target : {size_t{0}, size_t{1}, size_t{100}, size_t{70000}, size_t{3000000}, size_t{5}}) {
    std::string text;
    while (text.size() < target) text += pieces[rng() % 6];
    std::string payload = encoder.encode(text);
    // The payload has to stay on one line, even when the text itself is full of line breaks.
    EXPECT_EQ(payload.find_first_of("\r\n"), std::string::npos);
    DecodedPayload back = decode_payload(payload);
    ASSERT_TRUE(back.ok) << back.error;
    EXPECT_EQ(back.text, text) << "size " << target;
  }
}

TEST(PayloadCodec, IncompressibleInputGrowsTheBuffer) {
  PayloadEncoder encoder;
  std::mt19937 rng(11);
  std::string noise(1 << 20, '\0');
  // Seven random bits per byte leave at best about 917504 of the 1048576 bytes after compression,
  // so output buffers sized for ordinary text have to grow.
  for (char& c : noise) c = static_cast<char>(rng() % 128);  // ASCII, hardly compressible
  std::string compressed;
  std::string error;
  // The two decoding steps are called one by one here, so a failure shows which of them broke.
  ASSERT_TRUE(base64_decode_lenient(encoder.encode(noise), compressed, error)) << error;
  std::string inflated;
  ASSERT_TRUE(inflate_zlib(compressed, inflated, error)) << error;
  EXPECT_EQ(inflated, noise);
}

// For a row with ok false, out is not compared; the test then asks only for a non-empty error.
struct Base64Case {
  const char* in;
  bool ok;
  std::string out;
};

class LenientBase64 : public ::testing::TestWithParam<Base64Case> {};

// The same answers as Python's base64.b64decode(s) without validation.
TEST_P(LenientBase64, SkipsForeignCharactersAndRequiresPadding) {
  const Base64Case& c = GetParam();
  std::string out, error;
  EXPECT_EQ(base64_decode_lenient(c.in, out, error), c.ok) << c.in;
  if (c.ok) {
    EXPECT_EQ(out, c.out) << c.in;
  } else {
    EXPECT_FALSE(error.empty());
  }
}

// Foreign characters drop out before grouping, so Q!Q== reads as QQ== and gives A. A lone = in the
// middle does not end the data: in QQ=x= the x still counts as the third character, 16, 16, 49
// giving 0x41 0x0C. Decoding ends at the first completed padding, which is why QQ==QQ== yields a
// single A.
INSTANTIATE_TEST_SUITE_P(
    Table, LenientBase64,
    ::testing::Values(Base64Case{"", true, ""}, Base64Case{"QUJD", true, "ABC"},
                      Base64Case{"QU\nJD", true, "ABC"}, Base64Case{"Q!Q==", true, "A"},
                      Base64Case{"=QQ==", true, "A"}, Base64Case{"Q=Q==", true, "A"},
                      Base64Case{"QQ===", true, "A"}, Base64Case{"QQ==QQ==", true, "A"},
                      Base64Case{"QUI=junk", true, "AB"}, Base64Case{"QQ=x=", true, std::string("A\x0c")},
                      Base64Case{"QQ=", false, ""}, Base64Case{"QQ", false, ""},
                      Base64Case{"QUI", false, ""}, Base64Case{"Q", false, ""},
                      Base64Case{"QUJDQ", false, ""}));

// name becomes part of the generated test name, so names must stay distinct after the replacement
// done at the end of the table.
struct DecodeFailure {
  const char* name;
  std::string payload;
};

class DecodeFails : public ::testing::TestWithParam<DecodeFailure> {};

TEST_P(DecodeFails, GivesAReasonThatDoesNotQuoteThePayload) {
  DecodedPayload d = decode_payload(GetParam().payload);
  EXPECT_FALSE(d.ok) << GetParam().name;
  EXPECT_FALSE(d.error.empty());
  // An empty payload is found in any string, and a very short one could occur in a message by
  // chance, so only longer payloads are searched for.
  if (GetParam().payload.size() > 4) {
    EXPECT_EQ(d.error.find(GetParam().payload), std::string::npos);
  }
}

// Plain Base64 encoder with padding, kept apart from the codec under test. Three bytes form a
// 24-bit number that is read as four 6-bit indexes.
std::string b64(const std::string& bytes) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    // The casts matter: a signed char above 0x7F would otherwise be sign-extended and overwrite
    // the neighbouring bits.
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                 (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
    for (int s : {18, 12, 6, 0}) out += t[(v >> s) & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest) {
    // One byte left gives two characters and two pads: A is 0x41, v is 0x410000, the indexes are
    // 16 and 16, and the result is QQ==. Two bytes left give three characters and one pad.
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += t[(v >> 18) & 63];
    out += t[(v >> 12) & 63];
    out += rest == 2 ? t[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string truncated_stream() {
  std::string z = zlib_level3(std::string(5000, 'x') + "tail");
  // The stream ends in a four-byte checksum, so dropping three bytes keeps all of the compressed
  // text but leaves the stream unfinished.
  return b64(z.substr(0, z.size() - 3));
}

std::string bad_checksum() {
  std::string z = zlib_level3("checked text");
  // Only the lowest bit of the stored checksum changes; the compressed data before it still
  // inflates to the full text.
  z.back() = static_cast<char>(z.back() ^ 1);
  return b64(z);
}

// The rows go through the stages in turn: Base64 padding, the zlib stream, then UTF-8. An empty
// payload is valid Base64 but no zlib stream, so it fails here although the Base64 table accepts
// it. The UTF-8 rows are sound streams whose text is ill-formed.
INSTANTIATE_TEST_SUITE_P(
    Table, DecodeFails,
    ::testing::Values(DecodeFailure{"empty", ""}, DecodeFailure{"short padding", "eF4DAAAAAAE"},
                      DecodeFailure{"one char too many", "eF4DAAAAAAEAA"},
                      DecodeFailure{"not zlib", b64("plain text, not a zlib stream")},
                      DecodeFailure{"raw deflate", b64(zlib_level3("abc").substr(2))},
                      DecodeFailure{"truncated", truncated_stream()},
                      DecodeFailure{"checksum", bad_checksum()},
                      DecodeFailure{"invalid start byte", b64(zlib_level3("ok \xff"))},
                      DecodeFailure{"surrogate", b64(zlib_level3("\xed\xa0\x80"))},
                      DecodeFailure{"overlong", b64(zlib_level3("\xc0\xaf"))},
                      DecodeFailure{"beyond U+10FFFF", b64(zlib_level3("\xf4\x90\x80\x80"))},
                      DecodeFailure{"cut sequence", b64(zlib_level3("euro \xe2\x82"))}),
    [](const auto& info) {
      // GoogleTest allows only letters, digits and underscores in parameter names, so "beyond
      // U+10FFFF" becomes beyond_U_10FFFF.
      std::string n = info.param.name;
      for (char& c : n)
        if (!isalnum(static_cast<unsigned char>(c))) c = '_';
      return n;
    });

TEST(PayloadCodec, BytesAfterTheStreamAreIgnored) {
  // A zlib stream marks its own end, so the decoder can tell the text from what follows it.
  DecodedPayload d = decode_payload(b64(zlib_level3("kept") + "trailing junk"));
  ASSERT_TRUE(d.ok) << d.error;
  EXPECT_EQ(d.text, "kept");
}

TEST(PayloadCodec, Utf8CheckAcceptsEveryPlane) {
  std::string error;
  // These sit on the edges of the valid ranges: U+0080, U+07FF, U+0800, U+D7FF and U+E000 on
  // either side of the surrogates, U+FFFF, U+10000 and U+10FFFF.
  for (const char* ok : {"", "ascii", "\xc2\x80", "\xdf\xbf", "\xe0\xa0\x80", "\xed\x9f\xbf",
                         "\xee\x80\x80", "\xef\xbf\xbf", "\xf0\x90\x80\x80", "\xf4\x8f\xbf\xbf"})
    EXPECT_TRUE(check_utf8(ok, error)) << error;
  // Just outside the same edges: a stray continuation byte, overlong forms of U+007F, U+07FF and
  // U+FFFF, the surrogate U+DFFF, a lead byte past the last plane, and a sequence cut short.
  for (const char* bad : {"\x80", "\xc1\xbf", "\xe0\x9f\xbf", "\xed\xbf\xbf", "\xf5\x80\x80\x80",
                          "\xf0\x8f\xbf\xbf", "\xc2"})
    EXPECT_FALSE(check_utf8(bad, error)) << bad;
}

}  // namespace
