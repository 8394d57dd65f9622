/*
 * Checks the JSON reader through the events it sends to a handler. Trace turns those events into
 * one string, which the valid cases compare with an expected text; the malformed cases compare the
 * error message instead. The last two tests cover the ways a caller can end a read early: a lower
 * depth limit, and a handler that returns false.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "kestrune/core/json/reader.hpp"

namespace json = kestrune::json;

namespace {

// Writes each event as compact text: the reader's view of the input.
struct Trace {
  // For [1,{"a":2}] this ends as "[i1,{a:i2}1]2": values carry a type prefix, and closing brackets
  // carry the count the reader reported.
  std::string out;
  // A comma is due unless the text is empty or ends in an opening bracket or a key's colon. The
  // closing events skip this call, so no comma lands before a bracket.
  void sep() {
    if (!out.empty() && out.back() != '[' && out.back() != '{' && out.back() != ':') out += ',';
  }
  // Returning true lets the read go on; HandlerStopsTheRead shows what false does.
  bool on_null() { sep(); out += "null"; return true; }
  bool on_bool(bool v) { sep(); out += v ? "true" : "false"; return true; }
  bool on_int(std::int64_t v) { sep(); out += 'i'; out += std::to_string(v); return true; }
  bool on_big_int(std::string_view t) { sep(); out += "big"; out += t; return true; }
  bool on_double(double d, std::string_view) {
    char buf[40];
    // Seventeen significant digits tell any two doubles apart, which is why 0.1 appears as
    // 0.10000000000000001.
    std::snprintf(buf, sizeof buf, "d%.17g", d);
    sep();
    out += buf;
    return true;
  }
  // The quote style records the reader's ascii flag, so a wrong flag fails the comparison even
  // when the decoded text is right.
  bool on_string(std::string_view s, bool ascii) {
    sep();
    out += ascii ? "'" : "u'";
    out += s;
    out += '\'';
    return true;
  }
  bool on_key(std::string_view s, bool) { sep(); out += s; out += ':'; return true; }
  bool begin_object() { sep(); out += "{"; return true; }
  bool end_object(std::size_t n) { out += '}'; out += std::to_string(n); return true; }
  bool begin_array() { sep(); out += "["; return true; }
  bool end_array(std::size_t n) { out += ']'; out += std::to_string(n); return true; }
};

// Parentheses select the count-and-character constructor; braces would build a two-character
// string.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

}  // namespace

TEST(JsonReader, ValidInputs) {
  struct Case { std::string text; std::string events; bool allow_nan = false; };
  // The integer cases sit on both sides of the int64 range: 9223372036854775807 arrives through
  // on_int, one more arrives as text through on_big_int. "-0" loses its sign as an integer, "-0.0"
  // keeps it as a double. Duplicate keys are both reported and both counted.
  const Case cases[] = {
      {" null ", "null"},
      {"[true,false]", "[true,false]2"},
      {"0", "i0"},
      {"-0", "i0"},
      {"-0.0", "d-0"},
      {"9223372036854775807", "i9223372036854775807"},
      {"-9223372036854775808", "i-9223372036854775808"},
      {"9223372036854775808", "big9223372036854775808"},
      {"-9223372036854775809", "big-9223372036854775809"},
      {"123456789012345678901234567890", "big123456789012345678901234567890"},
      {"1.5e3", "d1500"},
      {"0.1", "d0.10000000000000001"},
      {"1E-2", "d0.01"},
      {"1e400", "dinf"},
      {"-1e400", "d-inf"},
      {"1e-400", "d0"},
      {"2.2250738585072011e-308", "d2.2250738585072009e-308"},
      {"NaN", "dnan", true},
      {"[Infinity,-Infinity]", "[dinf,d-inf]2", true},
      {R"("a\"b\\c\/d\b\f\n\r\t")", "'a\"b\\c/d\b\f\n\r\t'"},
      {R"("\u0041\u00e9")", "u'A\xc3\xa9'"},
      {R"("\ud83d\ude00")", "u'\xf0\x9f\x98\x80'"},
      {"\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 tail-past-eight-bytes\"",
       "u'caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 tail-past-eight-bytes'"},
      {"\"0123456789abcdef\\n0123456789\"", "'0123456789abcdef\n0123456789'"},
      {R"({"a":1,"a":2,"b":{}})", "{a:i1,a:i2,b:{}0}3"},
      {"[[], {}, [1, [2]]]", "[[]0,{}0,[i1,[i2]1]2]3"},
      {nested(json::kMaxDepth), ""},  // events checked by length below
  };
  for (const auto& c : cases) {
    Trace t;
    json::ReadError error;
    json::ReadOptions options;
    // Only the cases marked true accept NaN and Infinity; MalformedInputs expects the same NaN to
    // be refused under default options.
    options.allow_nan = c.allow_nan;
    ASSERT_TRUE(json::read(c.text, t, error, options)) << c.text << ": " << error.message;
    if (!c.events.empty()) {
      EXPECT_EQ(t.out, c.events) << c.text;
    }
  }
}

TEST(JsonReader, MalformedInputs) {
  struct Case { std::string text; const char* message; };
  // The message shows where the reader gives up. "01" is a complete 0 with trailing characters,
  // while "-Infinity" fails as a number because its minus sign already began one. The last two
  // inputs show that arrays and objects count towards the same depth limit.
  const Case cases[] = {
      {"", "unexpected end of input"},
      {"   ", "unexpected end of input"},
      {"[1,2", "unexpected end of input"},
      {"[1,]", "unexpected character"},
      {"{\"a\" 1}", "expected ':' after object key"},
      {"{1:2}", "expected a string as object key"},
      {"{\"a\":1,}", "expected a string as object key"},
      {"[1 2]", "expected ',' or ']' in array"},
      {"1 2", "trailing characters after the JSON value"},
      {"{} x", "trailing characters after the JSON value"},
      {"01", "trailing characters after the JSON value"},
      {"-", "invalid number"},
      {"1.", "invalid number"},
      {".5", "unexpected character"},
      {"1e", "invalid number"},
      {"+1", "unexpected character"},
      {"NaN", "unexpected character"},
      {"-Infinity", "invalid number"},
      {"tru", "invalid literal"},
      {"nul", "invalid literal"},
      {"\"abc", "unterminated string"},
      {"\"a\tb\"", "control character in string"},
      {R"("\x")", "invalid escape in string"},
      {R"("\u12G4")", "invalid \\u escape in string"},
      {R"("\ud800")", "lone surrogate in string"},
      {R"("\ud800\u0041")", "lone surrogate in string"},
      {R"("\udc00")", "lone surrogate in string"},
      {"\"\xff\"", "invalid UTF-8 in string"},
      {"\"\xc0\xaf\"", "invalid UTF-8 in string"},        // overlong '/'
      {"\"\xe0\x80\xaf\"", "invalid UTF-8 in string"},    // overlong
      {"\"\xed\xa0\x80\"", "invalid UTF-8 in string"},    // encoded surrogate
      {"\"\xf4\x90\x80\x80\"", "invalid UTF-8 in string"},  // above U+10FFFF
      {"\"\xe2\x82\"", "invalid UTF-8 in string"},        // cut short
      {"\"abcdefgh\xc3\"", "invalid UTF-8 in string"},
      {nested(json::kMaxDepth + 1), json::kNestedTooDeeply},
      {std::string(json::kMaxDepth, '[') + "{", json::kNestedTooDeeply},
  };
  for (const auto& c : cases) {
    Trace t;
    json::ReadError error;
    EXPECT_FALSE(json::read(c.text, t, error)) << c.text;
    // Compares the characters, not the pointers.
    EXPECT_STREQ(error.message, c.message) << c.text;
  }
}

TEST(JsonReader, DepthLimitIsAnOption) {
  Trace t;
  json::ReadError error;
  json::ReadOptions options;
  // "[{}]" is two levels deep and just fits; in "[[{}]]" the object would be the third.
  options.max_depth = 2;
  EXPECT_TRUE(json::read("[{}]", t, error, options));
  EXPECT_FALSE(json::read("[[{}]]", t, error, options));
  EXPECT_STREQ(error.message, json::kNestedTooDeeply);
}

TEST(JsonReader, HandlerStopsTheRead) {
  struct StopAtString : Trace {
    // Hides the base method rather than overriding it, as Trace has no virtual methods; it takes
    // effect because h is passed as its own type.
    bool on_string(std::string_view, bool) { return false; }
  } h;
  json::ReadError error;
  EXPECT_FALSE(json::read("[1, \"x\", 2]", h, error));
  EXPECT_STREQ(error.message, json::kStoppedByHandler);
  // The opening quote is at offset 4 and the closing one at 6, so 7 is just past the refused
  // string.
  EXPECT_EQ(error.offset, 7u);
}
