/*
 * Feeds URL strings to parse_url and checks the fields it returns, the text display() builds from
 * them, and the std::invalid_argument raised for malformed input. Accepted and refused URLs sit in
 * tables walked by a loop, so a failing row is reported with its URL and the rest still run.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "kestrune/storage/redis/url.hpp"

using kestrune::redis::parse_url;
using kestrune::redis::RedisUrl;

TEST(RedisUrl, ParsesTcpAndUnixForms) {
  struct Case {
    const char* url;
    bool unix_socket;
    const char* host_or_path;
    int port;
    const char* user;
    const char* password;
    int db;
  };
  // A slash or an escape may occur inside the password: "alice:pa/ss@h:6379/5" yields password
  // "pa/ss" and db 5, and "p%40ss%2Fw" decodes to "p@ss/w". Omitted parts take localhost, 6379 and
  // 0.
  const Case cases[] = {
      {"redis://127.0.0.1:6380/3", false, "127.0.0.1", 6380, "", "", 3},
      {"redis://localhost", false, "localhost", 6379, "", "", 0},
      {"redis://", false, "localhost", 6379, "", "", 0},
      {"redis://h/", false, "h", 6379, "", "", 0},
      {"REDIS://h:1/2", false, "h", 1, "", "", 2},
      {"redis://:s3cret@h:7000/1", false, "h", 7000, "", "s3cret", 1},
      {"redis://alice:p%40ss%2Fw@h/0", false, "h", 6379, "alice", "p@ss/w", 0},
      {"redis://alice:pa/ss@h:6379/5", false, "h", 6379, "alice", "pa/ss", 5},
      {"redis://bob@h", false, "h", 6379, "bob", "", 0},
      {"redis://[::1]:6390/4", false, "::1", 6390, "", "", 4},
      {"redis://h?db=9&socket_timeout=2.5", false, "h", 6379, "", "", 9},
      {"unix:///tmp/redis.sock", true, "/tmp/redis.sock", 6379, "", "", 0},
      {"unix://:pw@/run/r.sock?db=2", true, "/run/r.sock", 6379, "", "pw", 2},
  };
  for (const auto& c : cases) {
    RedisUrl u = parse_url(c.url);
    EXPECT_EQ(u.unix_socket, c.unix_socket) << c.url;
    EXPECT_EQ(c.unix_socket ? u.path : u.host, c.host_or_path) << c.url;
    // Unix rows carry 6379 only to fill the column, since a socket path has no port to compare.
    if (!c.unix_socket) {
      EXPECT_EQ(u.port, c.port) << c.url;
    }
    EXPECT_EQ(u.username, c.user) << c.url;
    EXPECT_EQ(u.password, c.password) << c.url;
    EXPECT_EQ(u.db, c.db) << c.url;
  }
  RedisUrl opts = parse_url("redis://h?socket_timeout=2.5&socket_connect_timeout=1&max_connections=2");
  EXPECT_DOUBLE_EQ(opts.socket_timeout, 2.5);
  EXPECT_DOUBLE_EQ(opts.connect_timeout, 1.0);
  EXPECT_EQ(opts.max_connections, 2);
}

TEST(RedisUrl, DisplayNeverShowsThePassword) {
  EXPECT_EQ(parse_url("redis://alice:topsecret@h:7000/2").display(), "redis://alice:***@h:7000/2");
  EXPECT_EQ(parse_url("redis://:topsecret@[::1]/0").display(), "redis://:***@[::1]:6379/0");
  EXPECT_EQ(parse_url("unix://:topsecret@/tmp/s?db=3").display(), "unix://:***@/tmp/s?db=3");
  EXPECT_EQ(parse_url("redis://h").display(), "redis://h:6379/0");
}

TEST(RedisUrl, RejectsBadUrlsWithoutLeakingThePassword) {
  struct Case { const char* url; const char* says; };
  const Case cases[] = {
      {"rediss://u:topsecret@h:6380/0", "TLS"},
      {"http://u:topsecret@h", "unsupported scheme"},
      {"h:6379", "expected redis://"},
      {"redis://u:topsecret@h:notaport/0", "bad port"},
      {"redis://u:topsecret@h:70000", "bad port"},
      {"redis://u:topsecret@h/abc", "database number"},
      {"redis://u:top/secret@h/x", "database number"},
      {"redis://u:topsecret@h/0?db=-1", "db must be"},
      {"redis://u:topsecret@h/0?bogus=1", "unknown option 'bogus'"},
      {"redis://u:topsecret@h/0?socket_timeout=soon", "socket_timeout"},
      {"redis://u:top%zzsecret@h", "percent-encoding"},
      {"unix://:topsecret@relative/path", "absolute"},
      {"redis://[::1:6379", "unclosed"},
  };
  for (const auto& c : cases) {
    try {
      parse_url(c.url);
      // Reached only when nothing was thrown; it records a failure without leaving the loop.
      ADD_FAILURE() << "accepted " << c.url;
    } catch (const std::invalid_argument& e) {
      std::string msg = e.what();
      EXPECT_NE(msg.find(c.says), std::string::npos) << c.url << " -> " << msg;
      // Searching for "secret" rather than "topsecret" also catches a message quoting just the
      // tail, as a split of "top/secret" at its slash would produce.
      EXPECT_EQ(msg.find("secret"), std::string::npos) << c.url << " -> " << msg;
    }
  }
}
