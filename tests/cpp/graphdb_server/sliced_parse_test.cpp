// Large bodies read in slices give what one read gives, or are left to it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestrune/core/json/ordered_parse.hpp"
#include "sliced_parse.hpp"

namespace graphdb::server {
namespace {

// An array of `n` documents whose texts hold what could confuse a cut:
// brackets, commas and quotes inside strings, nested arrays, escapes.
std::string documents(int n, const std::string& odd = "") {
  std::string out = "[";
  for (int i = 0; i < n; ++i) {
    if (i) out += ",\n ";
    out += R"({"_key":"k)" + std::to_string(i) + R"(","text":"a, [b] {c} \"q\" \\ \u00e9 )" +
           std::to_string(i) + R"(","list":[1,[2,{"x":[]}],"]"],"n":)" + std::to_string(i * 7) + "}";
    if (i == n / 2) out += odd;
  }
  return out + "]";
}

struct Case {
  const char* name;
  std::string text;
  bool sliced;  // read in slices (else left to the whole read)
};

TEST(SlicedParse, GivesWhatOneReadGives) {
  const std::string big = documents(30000);
  std::vector<Case> cases = {
      {"statement", R"({"query":"FOR d IN @docs INSERT d INTO c","bindVars":{"docs":)" + big + R"(,"n":1},"batchSize":5})",
       true},
      {"the body is the array", big, true},
      {"small arrays around", R"({"a":[1,2],"bindVars":{"docs":)" + big + R"(},"b":[[]]})", true},
      // the later of two equal keys gives the value, in the first one's place
      {"array overridden", R"({"bindVars":{"docs":)" + big + R"(,"docs":[1]}})", false},
      {"array overriding", R"({"bindVars":{"docs":[1],"docs":)" + big + R"(}})", true},
      {"stand-in text in the body", R"({"s":"\u0001graphdb sliced array\u0001","docs":)" + big + "}", false},
      {"malformed element", R"({"docs":)" + documents(30000, ",}") + "}", false},
      {"trailing comma", R"({"docs":)" + big.substr(0, big.size() - 1) + ",]}", false},
      {"unclosed", R"({"docs":)" + big, false},
      {"deeply nested element", R"({"docs":)" + documents(30000, "," + std::string(70, '[') + std::string(70, ']')) + "}",
       false},
      {"one long element", R"({"docs":[")" + std::string(3 << 20, 'x') + R"("]})", false},
  };
  for (const auto& c : cases) {
    nlohmann::ordered_json whole;
    std::string error;
    bool ok = kestrune::json::parse_ordered(c.text, whole, &error, 1000);
    std::optional<Json> sliced = parse_sliced(c.text, 1000);
    EXPECT_EQ(sliced.has_value(), c.sliced) << c.name;
    if (sliced) {
      ASSERT_TRUE(ok) << c.name;
      EXPECT_EQ(*sliced, whole) << c.name;
      EXPECT_EQ(sliced->dump(), whole.dump()) << c.name;  // member order too
    }
  }
}

// The nesting limit holds for the slices as for the whole body.
TEST(SlicedParse, KeepsTheNestingLimit) {
  std::string text = R"({"a":{"docs":)" + documents(30000) + "}}";
  // Elements reach five levels ({ { [ { [ [ { [ ): at least eight are needed.
  EXPECT_TRUE(parse_sliced(text, 8).has_value());
  EXPECT_FALSE(parse_sliced(text, 7).has_value());
  nlohmann::ordered_json whole;
  EXPECT_FALSE(kestrune::json::parse_ordered(text, whole, nullptr, 7));
}

}  // namespace
}  // namespace graphdb::server
