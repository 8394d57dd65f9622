#include <gtest/gtest.h>

#include <cmath>
#include <limits>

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

TEST(DumpsPython, EmptyContainers) {
  EXPECT_EQ(dumps_python(Json::object()), "{}");
  EXPECT_EQ(dumps_python(Json::array()), "[]");
}
