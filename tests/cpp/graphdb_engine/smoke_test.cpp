/*
 * Checks that a new engine answers a constant expression on _system without any setup.
 */
#include <gtest/gtest.h>
#include "database.hpp"
using namespace graphdb;
TEST(Smoke, Return) {
  Engine e;
  auto r = e.query("_system", "RETURN 1 + 1");
  EXPECT_EQ(r.result.dump(), "[2]");
}
