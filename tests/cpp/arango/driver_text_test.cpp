// Pure text rules of the ArangoDB driver and the graph store's key rule.
#include <gtest/gtest.h>

#include <stdexcept>

#include "kestrune/storage/arango/client.hpp"
#include "kestrune/storage/arango/driver/client.hpp"
#include "kestrune/storage/arango/driver/transport.hpp"

namespace drv = kestrune::arango::driver;
using kestrune::arango::ArangoClient;

// Lengths one to four walk through the padding: one leftover byte gives "==", two give "=", a full
// group of three gives none.
TEST(Base64, RfcVectors) {
  EXPECT_EQ(drv::base64(""), "");
  EXPECT_EQ(drv::base64("f"), "Zg==");
  EXPECT_EQ(drv::base64("fo"), "Zm8=");
  EXPECT_EQ(drv::base64("foo"), "Zm9v");
  EXPECT_EQ(drv::base64("foob"), "Zm9vYg==");
  EXPECT_EQ(drv::base64("user:pass"), "dXNlcjpwYXNz");
}

TEST(EncodeKey, PercentEncodesAndRefusesIds) {
  // The percent sign is itself encoded, so a key that already holds "%3A" stays distinct from one
  // holding ":".
  EXPECT_EQ(drv::encode_key("a%b:c(d)"), "a%25b%3Ac%28d%29");
  EXPECT_EQ(drv::encode_key("plain-key_1"), "plain-key_1");
  // A slash is refused rather than encoded.
  EXPECT_THROW(drv::encode_key("coll/key"), std::invalid_argument);
  EXPECT_THROW(drv::encode_key(""), std::invalid_argument);
}

TEST(SplitHosts, CommaSeparatedText) {
  // The blank before the second host is trimmed and the empty piece after the last comma dropped.
  EXPECT_EQ(drv::split_hosts("http://a:1, http://b:2 ,"),
            (std::vector<std::string>{"http://a:1", "http://b:2"}));
  EXPECT_EQ(drv::split_hosts("http://a:1"), (std::vector<std::string>{"http://a:1"}));
}

TEST(KeyRule, CountsCodePointsNotBytes) {
  // Each two-byte character yields one underscore; "_t_" then gains a leading "e", while "a_-b"
  // below needs none.
  EXPECT_EQ(ArangoClient::sanitize_key("\xc3\xa9t\xc3\xa9"), "e_t_");            // é t é
  EXPECT_EQ(ArangoClient::sanitize_key("\xf0\x9f\xa5\x91"), "e_");               // one 4-byte character
  EXPECT_EQ(ArangoClient::sanitize_key("a\xe2\x80\x94-b"), "a_-b");              // em dash
  EXPECT_EQ(ArangoClient::sanitize_key(std::string(300, 'a')).size(), 254u);
}

TEST(BaseEntityName, StripsUnicodeWhitespaceAndOneSuffix) {
  // The literal is split because "E" is a hex digit and would otherwise extend the \xa0 escape.
  EXPECT_EQ(ArangoClient::base_entity_name("\xc2\xa0" "Exec[3]\xe3\x80\x80"), "Exec");  // NBSP, ideographic space
  EXPECT_EQ(ArangoClient::base_entity_name("a[1][2]"), "a[1]");
  EXPECT_EQ(ArangoClient::base_entity_name("x[]"), "x[]");
  EXPECT_EQ(ArangoClient::base_entity_name("]"), "]");
}
