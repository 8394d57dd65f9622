// URL decoding, query parameters, Basic credentials and request screening of the
// graph server.
#include <gtest/gtest.h>

#include "api.hpp"
#include "auth.hpp"
#include "http_message.hpp"

using namespace graphdb::server;
using namespace local_http;

// Checks the steps between the text of a request and the API: undoing percent escapes, reading a
// query string, decoding Base64, comparing Basic credentials and refusing methods by path. The
// lenient decoder keeps malformed escapes as they are, while the strict one returns no value and
// QueryParams sets its malformed flag. BasicAuth takes a pointer to the header value, null when
// there is none. Api::screen() needs just the method and path here and returns a response only to
// refuse the request.
TEST(PercentDecode, Table) {
  struct Case {
    const char* in;
    bool plus_is_space;
    const char* out;
  } cases[] = {
      {"abc", false, "abc"},
      {"a%2Fb", false, "a/b"},
      {"%41%62", false, "Ab"},
      {"a+b", false, "a+b"},
      {"a+b", true, "a b"},
      {"100%", false, "100%"},     // dangling escape kept
      {"%zz%4", false, "%zz%4"},   // malformed escapes kept
      {"%28k%29%3A1", false, "(k):1"},
      {"%E2%9C%93", false, "\xE2\x9C\x93"},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_decode(c.in, c.plus_is_space), c.out) << c.in;
}

// One bad escape refuses the whole text. In "%%41" the first percent sign is followed by "%4",
// which is not two hex digits, so the valid "%41" after it does not help.
TEST(PercentDecodeStrict, RefusesMalformedEscapes) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: refused
  } cases[] = {
      {"abc", "abc"}, {"a%2Fb", "a/b"}, {"%E2%9C%93", "\xE2\x9C\x93"}, {"%zz", nullptr},
      {"100%", nullptr}, {"%4", nullptr}, {"a%4g", nullptr}, {"%%41", nullptr},
  };
  for (const auto& c : cases) {
    std::optional<std::string> got = percent_decode_strict(c.in);
    if (c.out) {
      ASSERT_TRUE(got) << c.in;
      EXPECT_EQ(*got, c.out) << c.in;
    } else {
      EXPECT_FALSE(got) << c.in;
    }
  }
  EXPECT_TRUE(QueryParams("a=%zz&b=1").malformed);
  EXPECT_FALSE(QueryParams("a=%41&b=1").malformed);
}

TEST(QueryParams, DecodesAndReadsFlags) {
  QueryParams p("collection=a%20b&returnNew=true&keepNull=false&flag&x=1&x=2&silent=maybe");
  ASSERT_NE(p.get("collection"), nullptr);
  EXPECT_EQ(*p.get("collection"), "a b");
  EXPECT_TRUE(p.flag("returnNew", false));
  EXPECT_FALSE(p.flag("keepNull", true));
  EXPECT_TRUE(p.flag("flag", false));          // present without value
  EXPECT_TRUE(p.flag("missing", true));        // default when absent
  EXPECT_FALSE(p.flag("silent", false));       // default when not a boolean
  EXPECT_EQ(*p.get("x"), "1");                 // first occurrence wins
}

TEST(Base64, Table) {
  EXPECT_EQ(base64_decode("dXNlcjpwYXNz"), "user:pass");
  EXPECT_EQ(base64_decode("YQ=="), "a");
  EXPECT_EQ(base64_decode("YQ"), "a");
  EXPECT_EQ(base64_decode(""), "");
  // One character carries 6 bits, too few for a byte, whereas "YQ" carries 12 and gives one byte
  // even without its padding.
  EXPECT_EQ(base64_decode("Y"), std::nullopt);
  EXPECT_EQ(base64_decode("dXN*"), std::nullopt);
}

TEST(BasicAuth, AcceptsOnlyTheConfiguredPair) {
  EXPECT_TRUE(BasicAuth().accepts(nullptr));  // no credentials configured
  BasicAuth auth("user", "pass");
  std::string good = "Basic dXNlcjpwYXNz";
  // These two differ from the right password only in length, so a comparison that stops at the
  // shorter text would accept them.
  std::string prefix_only = "Basic dXNlcjpwYXM=";       // "user:pas"
  std::string longer = "Basic dXNlcjpwYXNzeA==";       // "user:passx"
  std::string bearer = "Bearer dXNlcjpwYXNz";
  std::string garbage = "Basic !!!";
  EXPECT_TRUE(auth.accepts(&good));
  for (const auto* h : {&prefix_only, &longer, &bearer, &garbage}) EXPECT_FALSE(auth.accepts(h)) << *h;
  EXPECT_FALSE(auth.accepts(nullptr));
}

TEST(ApiScreen, OnlyTheMethodsOfAnAreaPass) {
  graphdb::Engine engine;
  Api api(engine, BasicAuth{});
  // The odd methods catch a loose match: "post" one that ignores case, "OST" and "POST PUT" one
  // that searches inside a joined list of names.
  struct Case {
    const char* method;
    int status;  // 0: passes the screen
  } cases[] = {
      {"POST", 0}, {"PUT", 0}, {"GET", 405}, {"post", 405}, {"", 405}, {"POST PUT", 405}, {"OST", 405},
  };
  for (const auto& c : cases) {
    HttpRequest head;
    head.method = c.method;
    head.path = "/_api/cursor";
    std::optional<HttpResponse> refused = api.screen(head);
    EXPECT_EQ(refused ? refused->status : 0, c.status) << '"' << c.method << '"';
  }
}
