#include <gtest/gtest.h>

#include "kestrune/core/net/redact.hpp"

using kestrune::net::redact;

TEST(Redact, RemovesCredentials) {
  struct Case { const char* in; const char* out; };
  const Case cases[] = {
      {"redis://user:s3cret@127.0.0.1:6379/0", "redis://user:***@127.0.0.1:6379/0"},
      {"redis://:s3cret@host/1", "redis://:***@host/1"},
      {"connect to http://root:pw@db:8529 failed: refused",
       "connect to http://root:***@db:8529 failed: refused"},
      {"GET /v1/x?key=abc123&q=1", "GET /v1/x?key=***&q=1"},
      {"https://h/p?a=1&token=tok-9&api_key=zz", "https://h/p?a=1&token=***&api_key=***"},
      {"Authorization: Bearer sk-live-abcdef", "Authorization: Bearer ***"},
      {"header basic dXNlcjpwYXNz", "header basic ***"},
      {"no secrets here: http://host:8529/_api", "no secrets here: http://host:8529/_api"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact(c.in), c.out) << c.in;
}

TEST(Redact, KnownSecretEverywhere) {
  EXPECT_EQ(redact("key sk-abcdef leaked twice: sk-abcdef", "sk-abcdef"),
            "key *** leaked twice: ***");
  EXPECT_EQ(redact("short x", "x"), "short x");
}
