/*
 * Tests both directions of the Redis wire protocol: commands appended to a byte string, and
 * replies parsed from bytes that arrive in arbitrary pieces. feed() adds bytes, and next() hands
 * out one complete reply, returns false while a reply is unfinished, or throws ConnectionError on
 * malformed input.
 */
#include <gtest/gtest.h>

#include <string>

#include "kestrune/storage/redis/errors.hpp"
#include "kestrune/storage/redis/resp.hpp"

using kestrune::redis::append_command;
using kestrune::redis::ConnectionError;
using kestrune::redis::Reply;
using kestrune::redis::ReplyParser;

namespace {

// A compact rendering of a reply, for table comparisons.
std::string show(const Reply& r) {
  // The leading mark keeps look-alikes apart: an empty bulk string shows as "$", a null as "nil"
  // and an empty array as "[]".
  switch (r.type) {
    case Reply::Type::kStatus: return "+" + r.str;
    case Reply::Type::kError: return "-" + r.str;
    case Reply::Type::kInteger: return ":" + std::to_string(r.integer);
    case Reply::Type::kBulk: return "$" + r.str;
    case Reply::Type::kNil: return "nil";
    case Reply::Type::kArray: {
      std::string s = "[";
      for (size_t i = 0; i < r.elements.size(); ++i) s += (i ? "," : "") + show(r.elements[i]);
      return s + "]";
    }
  }
  return "?";
}

}  // namespace

TEST(Resp, EncodesCommandsAsBulkArrays) {
  std::string out;
  append_command(out, {"SET", "k", "", "EX", "30"});
  // The explicit length 6 keeps the NUL inside the argument; a plain literal would end there.
  append_command(out, {"GET", std::string("a\r\nb\0c", 6)});
  static const char kWire[] =
      "*5\r\n$3\r\nSET\r\n$1\r\nk\r\n$0\r\n\r\n$2\r\nEX\r\n$2\r\n30\r\n"
      "*2\r\n$3\r\nGET\r\n$6\r\na\r\nb\0c\r\n";
  // sizeof also counts the terminating NUL, hence the - 1.
  EXPECT_EQ(out, std::string(kWire, sizeof kWire - 1));
}

TEST(Resp, ParsesEveryReplyKindWholeAndByteByByte) {
  struct Case { std::string wire; std::string shown; };
  const Case cases[] = {
      {"+OK\r\n", "+OK"},
      {"-ERR unknown command 'X'\r\n", "-ERR unknown command 'X'"},
      {":-42\r\n", ":-42"},
      {"$5\r\nhello\r\n", "$hello"},
      {"$0\r\n\r\n", "$"},
      {"$4\r\na\r\nb\r\n", "$a\r\nb"},
      {"$-1\r\n", "nil"},
      {"*-1\r\n", "nil"},
      {"*0\r\n", "[]"},
      {"*2\r\n:1\r\n:7\r\n", "[:1,:7]"},
      {"*2\r\n$1\r\n0\r\n*3\r\n$1\r\na\r\n$-1\r\n+x\r\n", "[$0,[$a,nil,+x]]"},
  };
  for (const auto& c : cases) {
    ReplyParser whole;
    whole.feed(c.wire);
    Reply r;
    ASSERT_TRUE(whole.next(r)) << c.wire;
    EXPECT_EQ(show(r), c.shown);
    EXPECT_FALSE(whole.next(r));
    EXPECT_EQ(whole.buffered(), 0u);

    ReplyParser split;
    int complete = 0;
    for (char ch : c.wire) {
      // Runs before each further byte, so a reply that completes early fails here.
      ASSERT_EQ(complete, 0) << "reply completed before its last byte: " << c.wire;
      split.feed(&ch, 1);
      if (split.next(r)) ++complete;
    }
    EXPECT_EQ(complete, 1) << c.wire;
    EXPECT_EQ(show(r), c.shown);
  }
}

TEST(Resp, KeepsPipelinedRepliesInOrder) {
  ReplyParser p;
  // The trailing ":1" could still grow into ":12", so the integer is held back until its line end
  // arrives.
  p.feed("+OK\r\n$3\r\nabc\r\n:1");
  Reply r;
  ASSERT_TRUE(p.next(r));
  EXPECT_EQ(show(r), "+OK");
  ASSERT_TRUE(p.next(r));
  EXPECT_EQ(show(r), "$abc");
  EXPECT_FALSE(p.next(r));
  p.feed("\r\n*1\r\n$2\r\nxy");
  ASSERT_TRUE(p.next(r));
  EXPECT_EQ(show(r), ":1");
  EXPECT_FALSE(p.next(r));
  p.feed("\r\n");
  ASSERT_TRUE(p.next(r));
  EXPECT_EQ(show(r), "[$xy]");
}

TEST(Resp, LargeBulkArrivingInPieces) {
  std::string body(200000, 'x');
  // Appended piece by piece: GCC 12 reports a false -Wrestrict for
  // "literal" + std::string temporaries.
  std::string wire = "$";
  wire += std::to_string(body.size());
  wire += "\r\n";
  wire += body;
  wire += "\r\n";
  ReplyParser p;
  Reply r;
  // The wire is 200011 bytes long, so the last of 201 pieces holds 11. next() is asked before each
  // piece and must keep answering false without losing what is buffered.
  for (size_t i = 0; i < wire.size(); i += 1000) {
    EXPECT_FALSE(p.next(r));
    p.feed(wire.substr(i, 1000));
  }
  ASSERT_TRUE(p.next(r));
  EXPECT_EQ(r.str.size(), body.size());
}

TEST(Resp, RejectsMalformedStreams) {
  const char* bad[] = {
      "?what\r\n",            // unknown type byte
      ":12x\r\n",             // not an integer
      ":\r\n",                // empty integer
      "$-5\r\n",              // negative length other than -1
      "$3\r\nabcde\r\n",      // bulk not terminated where its length says
      "$999999999999\r\n",    // beyond the bulk limit
      "*-2\r\n",
  };
  // The oversized bulk is refused from its header alone, since no body is ever fed.
  for (const char* wire : bad) {
    ReplyParser p;
    p.feed(wire);
    Reply r;
    EXPECT_THROW(p.next(r), ConnectionError) << wire;
  }
  ReplyParser deep;
  // Forty nested one-element arrays are well formed; only their depth gets them refused.
  for (int i = 0; i < 40; ++i) deep.feed("*1\r\n");
  deep.feed(":1\r\n");
  Reply r;
  EXPECT_THROW(deep.next(r), ConnectionError);
}
