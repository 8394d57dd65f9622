#include <gtest/gtest.h>

#include <cmath>
#include <iterator>
#include <limits>

#include "kestrune/core/json/scan.hpp"
#include "kestrune/core/json/text.hpp"
#include "kestrune/core/py/json.hpp"

using kestrune::py::dumps_python;
using kestrune::py::float_repr;
using kestrune::py::Json;

TEST(FloatRepr, MatchesPython) {
  struct Case { double value; const char* repr; };
  const Case cases[] = {
      {1.0, "1.0"},           {0.1, "0.1"},          {-2.5, "-2.5"},
      {1e16, "1e+16"},        {1e15, "1000000000000000.0"},
      {1e-5, "1e-05"},        {0.0001, "0.0001"},    {123456.789, "123456.789"},
      {1.5e300, "1.5e+300"},  {5e-324, "5e-324"},    {0.0, "0.0"},
      {-0.0, "-0.0"},         {1.0 / 3, "0.3333333333333333"},
      {12345678901234567.0, "1.2345678901234568e+16"},
  };
  for (const auto& c : cases) EXPECT_EQ(float_repr(c.value), c.repr) << c.repr;
}

TEST(DumpsPython, SeparatorsEscapesAndSpecials) {
  Json v = Json::object();
  v["b"] = Json::array({1, 2.0, nullptr, true});
  v["a"] = "caf\xc3\xa9 \xf0\x9f\x98\x80\n\"";
  v["n"] = std::numeric_limits<double>::quiet_NaN();
  v["i"] = -std::numeric_limits<double>::infinity();
  EXPECT_EQ(dumps_python(v),
            R"({"b": [1, 2.0, null, true], "a": "caf\u00e9 \ud83d\ude00\n\"", "n": NaN, "i": -Infinity})");
  EXPECT_EQ(dumps_python(v, true),
            R"({"a": "caf\u00e9 \ud83d\ude00\n\"", "b": [1, 2.0, null, true], "i": -Infinity, "n": NaN})");
}

TEST(StringLiterals, WireAndAsciiForms) {
  // Escapes before, inside and after the eight-byte words the writers scan.
  struct Case { const char* text; const char* utf8; const char* ascii; };
  const Case cases[] = {
      {"", R"("")", R"("")"},
      {"plain text longer than a word", R"("plain text longer than a word")",
       R"("plain text longer than a word")"},
      {"def f(x):\n    return \"x\"\t\\", R"("def f(x):\n    return \"x\"\t\\")",
       R"("def f(x):\n    return \"x\"\t\\")"},
      {"12345678\x01\x1f\x7f\b\f\r", "\"12345678\\u0001\\u001f\x7f\\b\\f\\r\"",
       R"("12345678\u0001\u001f\u007f\b\f\r")"},
      {"caf\xc3\xa9 na\xc3\xafve \xf0\x9f\x98\x80!", "\"caf\xc3\xa9 na\xc3\xafve \xf0\x9f\x98\x80!\"",
       R"("caf\u00e9 na\u00efve \ud83d\ude00!")"},
  };
  for (const auto& c : cases) {
    std::string utf8, ascii;
    kestrune::json::append_utf8_string(utf8, c.text);
    kestrune::json::append_ascii_string(ascii, c.text);
    EXPECT_EQ(utf8, c.utf8) << c.text;
    EXPECT_EQ(ascii, c.ascii) << c.text;
  }
}

TEST(PlainRun, EndsWhereTheByteByByteRuleEndsIt) {
  // Every byte value at every place of a text that takes two 16-byte blocks,
  // a word and a byte, after plain bytes: each step of the scan must stop
  // exactly where the rule does.
  using kestrune::json::Run;
  auto by_rule = [](const std::string& s, bool ascii) {
    std::size_t i = 0;
    for (; i < s.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      if (c < 0x20 || c == '"' || c == '\\' || (ascii && c >= 0x7F)) break;
    }
    return i;
  };
  for (int byte = 0; byte < 256; ++byte) {
    for (std::size_t at = 0; at < 41; ++at) {
      // Bytes before it that sit next to the borrow and carry edges.
      for (char filler : {'a', ' ', '\x7e', '\x80', '\x9f', '\xa0'}) {
        std::string s(41, filler);
        s[at] = static_cast<char>(byte);
        EXPECT_EQ(kestrune::json::plain_run<Run::kUtf8>(s.data(), s.size()), by_rule(s, false))
            << byte << " at " << at << " after " << int(static_cast<unsigned char>(filler));
        EXPECT_EQ(kestrune::json::plain_run<Run::kAscii>(s.data(), s.size()), by_rule(s, true))
            << byte << " at " << at << " after " << int(static_cast<unsigned char>(filler));
      }
    }
  }
}

TEST(DigitRun, EndsAtTheFirstByteThatIsNoDigit) {
  // Every byte value at every place of a two-word text, after digits at
  // the edges ('0', '9') and after other bytes, which must stay unread.
  for (int byte = 0; byte < 256; ++byte) {
    for (std::size_t at = 0; at < 17; ++at) {
      for (char filler : {'0', '9', '5'}) {
        std::string s(17, filler);
        s[at] = static_cast<char>(byte);
        std::size_t expected = byte >= '0' && byte <= '9' ? s.size() : at;
        EXPECT_EQ(kestrune::json::digit_run(s.data(), s.size()), expected)
            << byte << " at " << at << " after " << filler;
        // Whatever follows the first non-digit does not matter.
        std::string tail = s.substr(0, at + 1) + std::string(16, static_cast<char>(byte ^ 0x80));
        if (expected == at) {
          EXPECT_EQ(kestrune::json::digit_run(tail.data(), tail.size()), at);
        }
      }
    }
  }
}

TEST(Dump, CompactUtf8WithReprFloatsNullForNonFiniteAndRepairedText) {
  Json v = Json::object();
  v["s"] = "caf\xc3\xa9\n\"\x01";
  v["bad"] = "a\xff\xc3";
  v["n"] = Json::array({1, -2, 18446744073709551615ULL, 2.0, 0.1, 1e16, 1e-05});
  v["x"] = Json::array({std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()});
  v["e"] = Json::object();
  EXPECT_EQ(kestrune::json::dump(v),
            "{\"s\":\"caf\xc3\xa9\\n\\\"\\u0001\",\"bad\":\"a\xef\xbf\xbd\xef\xbf\xbd\","
            "\"n\":[1,-2,18446744073709551615,2.0,0.1,1e+16,1e-05],\"x\":[null,null],\"e\":{}}");
}

TEST(DumpsPython, EmptyContainers) {
  EXPECT_EQ(dumps_python(Json::object()), "{}");
  EXPECT_EQ(dumps_python(Json::array()), "[]");
}

#include "kestrune/core/json/ordered_parse.hpp"

TEST(ParseOrdered, KeepsOrderAndSettlesDuplicatesLikeJsonLoads) {
  struct Case { const char* text; const char* expected; };
  const Case cases[] = {
      {R"({"b":1,"a":2})", R"({"b": 1, "a": 2})"},
      {R"({"a":1,"b":2,"a":3})", R"({"a": 3, "b": 2})"},
      {R"([{"x":{"y":[1,{"z":null}]}},"s",1.5,-2,18446744073709551615])",
       R"([{"x": {"y": [1, {"z": null}]}}, "s", 1.5, -2, 18446744073709551615])"},
      {R"("\u00e9")", R"("\u00e9")"},
  };
  for (const auto& c : cases) {
    Json out;
    ASSERT_TRUE(kestrune::json::parse_ordered(c.text, out)) << c.text;
    EXPECT_EQ(dumps_python(out), c.expected) << c.text;
  }
}

TEST(ParseOrdered, LargeObjectWithDuplicatesBeyondTheLinearCheck) {
  std::string text = "{";
  for (int i = 0; i < 1000; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  text += "\"k5\":\"last\",\"k999\":null}";
  Json out;
  ASSERT_TRUE(kestrune::json::parse_ordered(text, out));
  ASSERT_EQ(out.size(), 1000u);
  EXPECT_EQ(out.begin().key(), "k0");
  EXPECT_EQ(out["k5"], "last");
  EXPECT_TRUE(out["k999"].is_null());
  EXPECT_EQ(std::next(out.begin(), 5).key(), "k5");
}

TEST(ParseOrdered, MalformedTextIsRefused) {
  for (const char* text : {"", "{", R"({"a":})", "[1,]", "nul", R"({"a":1}x)"}) {
    Json out;
    std::string error;
    EXPECT_FALSE(kestrune::json::parse_ordered(text, out, &error)) << text;
    EXPECT_FALSE(error.empty()) << text;
  }
}
