// Expressions, operators and functions: each case is a statement and the
// JSON text of its result.
#include <gtest/gtest.h>

#include "database.hpp"

namespace graphdb {
namespace {

struct Case {
  const char* query;
  const char* expected;
};

void run_cases(const std::vector<Case>& cases) {
  Engine engine;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    try {
      QueryResult r = engine.query("_system", c.query);
      EXPECT_EQ(r.result, Json::parse(c.expected)) << r.result.dump();
    } catch (const ArangoError& e) {
      ADD_FAILURE() << "error " << e.code() << ": " << e.what();
    }
  }
}

TEST(AqlValues, TypeOrderAndComparison) {
  run_cases({
      {"FOR x IN [1,\"1\",null,[],{}] SORT x RETURN x", "[null,1,\"1\",[],{}]"},
      {"RETURN [null < false, false < true, true < 0, 99 < \"\", \"z\" < [], [] < {}]",
       "[[true,true,true,true,true,true]]"},
      {"RETURN [[] < [0], [1] < [2], [1,2] < [2], [99,99] < [100], [false,1] < [false,\"\"]]",
       "[[true,true,true,true,true]]"},
      {"RETURN [{} == {a:null}, {} < {a:1}, {b:1} < {a:0}, {a:1,b:2} == {b:2,a:1}]", "[[true,true,true,true]]"},
      {"RETURN [0 == null, 0 == \"0\", 1 == [1], false == null, 65 != \"65\", 1 == 1.0, \"abc\" == \"ABC\", null == null]",
       "[[false,false,false,false,true,true,false,true]]"},
      {"RETURN [\"line\" >= 1, \"line\" <= 100, 7 < 7.5]", "[[true,false,true]]"},
      {"RETURN [1 IN [1,2], \"1\" IN [1,2], \"foo\" IN null, \"foo\" NOT IN null, 3 NOT IN [1,2]]",
       "[[true,false,false,true,true]]"},
      {"RETURN [[1,2,3] ANY == 2, [1,2,3] ALL > 0, [1,2,3] NONE IN [23]]", "[[true,true,true]]"},
  });
}

TEST(AqlValues, TruthinessAndLogic) {
  run_cases({
      {"RETURN [ [] ? 1 : 0, {} ? 1 : 0, \"\" ? 1 : 0, \"0\" ? 1 : 0, 0 ? 1 : 0, null ? 1 : 0 ]",
       "[[1,1,0,1,0,0]]"},
      {"RETURN [1 || 7, null || \"foo\", null && true, true && 23, !null, NOT []]",
       "[[1,\"foo\",null,23,true,false]]"},
      {"RETURN [0 ?: \"x\", 5 ?: \"x\"]", "[[\"x\",5]]"},
      {"RETURN [1 AND 0 OR 2, true AND false]", "[[2,false]]"},
  });
}

TEST(AqlValues, ArithmeticAndAccess) {
  run_cases({
      {"RETURN [1 + \"2\", \"a\" + \"b\", null + 1]", "[[3,0,1]]"},
      {"RETURN [1 + \"a\", 1 + \"99\", 3 + [], 24 + [2], 24 + [2,4], 17 - true, 23 * {}, 5 * [7], 24 / \"12\"]",
       "[[1,100,3,26,24,16,0,35,2]]"},
      {"RETURN [1 / 0, 7 % 3, 1 / 4, -(2), - \"3\"]", "[[null,1,0.25,-2,-3]]"},
      {"RETURN {a:1}.b.c", "[null]"},
      {"RETURN [null.x, [{x:1}].x, {a:{b:2}}.a.b, {a:1}[\"a\"], [1,2,3][-1], [1,2,3][5]]",
       "[[null,null,2,1,3,null]]"},
      {"RETURN [{x:1},{x:2},{y:3}][*].x", "[[1,2,null]]"},
      {"RETURN 1..3", "[[1,2,3]]"},
      {"RETURN 3..1", "[[3,2,1]]"},
      {"LET v = 1 LET n = 2 RETURN {v, n, \"q\": 3, [CONCAT(\"k\", v)]: 4}", "[{\"v\":1,\"n\":2,\"q\":3,\"k1\":4}]"},
      {"RETURN [\"abc\" LIKE \"a%\", \"abc\" LIKE \"a_c\", \"abc\" LIKE \"A%\", \"a%c\" LIKE \"a\\\\%c\", \"abc\" NOT LIKE \"b%\"]",
       "[[true,true,false,true,true]]"},
      {"RETURN [\"foo\" =~ \"^f\", \"foo\" !~ \"o$\"]", "[[true,false]]"},
      {"RETURN 'single' == \"single\"", "[true]"},
      {"/* c */ RETURN 1 // trailing", "[1]"},
  });
}

TEST(AqlOperations, WorkedExamples) {
  run_cases({
      {"FOR x IN [3,1,2] SORT x DESC LIMIT 1, 2 RETURN x", "[2,1]"},
      {"FOR x IN [1,1,2] RETURN DISTINCT x", "[1,2]"},
      {"FOR x IN [[1],[1],[2,2]] RETURN DISTINCT x", "[[1],[2,2]]"},
      {"FOR x IN [\"b\",\"a\",\"b\"] COLLECT v = x WITH COUNT INTO n RETURN {v,n}",
       "[{\"v\":\"a\",\"n\":1},{\"v\":\"b\",\"n\":2}]"},
      {"FOR x IN [] COLLECT WITH COUNT INTO n RETURN n", "[0]"},
      {"FOR x IN [1,2,3] COLLECT WITH COUNT INTO n RETURN n", "[3]"},
      {"FOR x IN [] COLLECT v = x WITH COUNT INTO n RETURN n", "[]"},
      {"FOR x IN [1,\"1\",null,1] COLLECT v = x WITH COUNT INTO n RETURN [v, n]", "[[null,1],[1,2],[\"1\",1]]"},
      {"FOR x IN [{a:1,b:\"x\"},{a:1,b:\"y\"},{a:1,b:\"x\"}] COLLECT a = x.a, b = x.b WITH COUNT INTO n RETURN {a,b,n}",
       "[{\"a\":1,\"b\":\"x\",\"n\":2},{\"a\":1,\"b\":\"y\",\"n\":1}]"},
      {"FOR x IN [1,2,3,4] COLLECT odd = x % 2 AGGREGATE m = MAX(x), s = SUM(x) RETURN [odd, m, s]",
       "[[0,4,6],[1,3,4]]"},
      {"FOR x IN [1,2,3] COLLECT odd = x % 2 INTO g RETURN [odd, g[*].x]", "[[0,[2]],[1,[1,3]]]"},
      {"FOR x IN [1,2,3] LIMIT 0 RETURN x", "[]"},
      {"FOR x IN [1,2,3] LIMIT 1, null RETURN x", "[2,3]"},
      {"FOR x IN [1,2,3] FILTER x > 1 FILTER x < 3 RETURN x", "[2]"},
      {"FOR x IN [1,2] FOR y IN [\"a\",\"b\"] RETURN CONCAT(x, y)", "[\"1a\",\"1b\",\"2a\",\"2b\"]"},
      {"LET o = (FOR i IN 1..3 RETURN i*2) RETURN LENGTH(o)", "[3]"},
      {"RETURN (RETURN 1)", "[[1]]"},
      {"RETURN FIRST(RETURN 1)", "[1]"},
      {"RETURN LENGTH(FOR i IN 1..4 FILTER i > 2 RETURN 1)", "[2]"},
      {"RETURN NOT_NULL((RETURN \"ok\"), \"fallback\")", "[[\"ok\"]]"},
      {"FOR x IN [1,2,3] LET y = x * 10 FILTER y != 20 SORT y DESC RETURN y", "[30,10]"},
      {"FOR x IN [{a:2,b:1},{a:1,b:2},{a:1,b:1}] SORT x.a, x.b DESC RETURN [x.a, x.b]", "[[1,2],[1,1],[2,1]]"},
      {"FOR x IN [{t:1},{},{t:3}] SORT x.t DESC RETURN x.t", "[3,1,null]"},
      {"LET a = 1 FOR x IN [1,2] COLLECT WITH COUNT INTO n RETURN [a, n]", "[[1,2]]"},
  });
}

TEST(AqlFunctions, Documented) {
  run_cases({
      {"RETURN [HAS({name:null},\"name\"), HAS({name:\"\"},\"name\"), HAS({},\"name\"), HAS({a:{b:1}},\"a.b\"), HAS(null, \"a\")]",
       "[[true,true,false,false,false]]"},
      {"RETURN [TO_NUMBER(\" 12 \"), TO_NUMBER(\"12abc\"), TO_NUMBER([\"5\"]), TO_NUMBER([1,2]), TO_NUMBER(null), "
       "TO_NUMBER(true), TO_NUMBER({}), TO_NUMBER([]), TO_NUMBER(\"-1.5\"), TO_NUMBER(\"1e3\")]",
       "[[12,0,5,0,0,1,0,0,-1.5,1000]]"},
      {"RETURN [TO_STRING(null), TO_STRING(true), TO_STRING(123), TO_STRING(1.23), TO_STRING(0.0000002), "
       "TO_STRING([1,2,3]), TO_STRING({foo:\"bar\",baz:null}), TO_STRING(7.0)]",
       "[[\"\",\"true\",\"123\",\"1.23\",\"2e-7\",\"[1,2,3]\",\"{\\\"foo\\\":\\\"bar\\\",\\\"baz\\\":null}\",\"7\"]]"},
      {"RETURN [MERGE({a:1,b:1},{b:2}), MERGE({u:{n:\"J\"}},{u:{m:\"T\"}}), MERGE([{a:1},{b:2}])]",
       "[[{\"a\":1,\"b\":2},{\"u\":{\"m\":\"T\"}},{\"a\":1,\"b\":2}]]"},
      {"RETURN [UNSET({a:1,b:2},\"b\",\"z\"), UNSET({_key:\"k\",a:1},\"_key\"), UNSET({a:1,b:2,c:3},[\"a\",\"c\"])]",
       "[[{\"a\":1},{\"a\":1},{\"b\":2}]]"},
      {"RETURN [DATE_ISO8601(0), DATE_ISO8601(1399472349522), DATE_ISO8601(2014,5,7), "
       "DATE_ISO8601(\"2014-05-07T14:19:09.522+02:00\"), DATE_ISO8601(\"2014-05-07 14:19\")]",
       "[[\"1970-01-01T00:00:00.000Z\",\"2014-05-07T14:19:09.522Z\",\"2014-05-07T00:00:00.000Z\","
       "\"2014-05-07T12:19:09.522Z\",\"2014-05-07T14:19:00.000Z\"]]"},
      {"RETURN [DATE_ISO8601(\"nope\"), DATE_ISO8601(2014,13,1), IS_ARRAY(DATE_NOW()), DATE_NOW() > 1600000000000]",
       "[[null,null,false,true]]"},
      {"RETURN [STARTS_WITH(\"foobar\",\"foo\"), STARTS_WITH(\"foobar\",\"baz\"), STARTS_WITH(\"foobar\",[\"bar\",\"foo\"]), "
       "STARTS_WITH(\"x\",\"\"), STARTS_WITH(null,\"a\"), STARTS_WITH(\"foobar\",[\"f\",\"fo\",\"x\"],2)]",
       "[[true,false,true,true,false,true]]"},
      {"RETURN [CONCAT(\"foo\",\"bar\",\"baz\"), CONCAT(1,2,3), CONCAT(null,false,0,true,\"\"), "
       "CONCAT([5,6],{foo:\"bar\"}), CONCAT([\"a\",null,\"b\"])]",
       "[[\"foobarbaz\",\"123\",\"false0true\",\"[5,6]{\\\"foo\\\":\\\"bar\\\"}\",\"ab\"]]"},
      {"RETURN [CONCAT_SEPARATOR(\", \",\"foo\",\"bar\",\"baz\"), CONCAT_SEPARATOR(\", \",1,2,3), "
       "CONCAT_SEPARATOR(\", \",null,false,0,true,\"\"), CONCAT_SEPARATOR(\", \",[\"a\",null,\"b\"]), "
       "CONCAT_SEPARATOR(\" \", \"msg\", null)]",
       "[[\"foo, bar, baz\",\"1, 2, 3\",\"false, 0, true, \",\"a, b\",\"msg\"]]"},
      {"RETURN [LEFT(\"foobar\",3), LEFT(\"foobar\",10), RIGHT(\"foobar\",3), LEFT(null, 4), RIGHT(\"äöü\", 2), LEFT(12345, 2)]",
       "[[\"foo\",\"foobar\",\"bar\",\"\",\"öü\",\"12\"]]"},
      {"LET s = \"Holy Guacamole!\" RETURN [SUBSTRING(s,5), SUBSTRING(s,10,4), SUBSTRING(s,-5,4), SUBSTRING(s,20), SUBSTRING(s, 0, 4)]",
       "[[\"Guacamole!\",\"mole\",\"mole\",\"\",\"Holy\"]]"},
      {"RETURN [LENGTH(\"🥑\"), LENGTH(1234), LENGTH([1,2]), LENGTH({a:1}), LENGTH(true), LENGTH(false), LENGTH(null), LENGTH(\"abc\")]",
       "[[1,4,2,1,1,0,0,3]]"},
      {"RETURN [LOWER(\"AVOcado\"), LOWER(null), LOWER(\"ÄÖÜ Σ Ж\"), UPPER(\"abcäß\")]",
       "[[\"avocado\",\"\",\"äöü σ ж\",\"ABCÄß\"]]"},
      {"RETURN [CONTAINS(\"foobarbaz\",\"bar\"), CONTAINS(\"foobarbaz\",\"horse\"), CONTAINS(\"foobarbaz\",\"bar\",true), "
       "CONTAINS(\"foobarbaz\",\"horse\",true), CONTAINS(null, \"\")]",
       "[[true,false,3,-1,true]]"},
      {"RETURN [IS_ARRAY([]), IS_ARRAY({}), IS_ARRAY(null), FIRST([]), FIRST([7,8]), FIRST(null)]",
       "[[true,false,false,null,7,null]]"},
      {"RETURN [REGEX_TEST(\"the quick brown fox\",\"the.*fox\"), REGEX_TEST(\"Fox\",\"fox\"), REGEX_TEST(\"Fox\",\"fox\",true), "
       "REGEX_TEST(\"a1\",\"^\\\\d\"), REGEX_TEST(\"C:\\\\x\", \"^[A-Za-z]:[\\\\\\\\/]\"), REGEX_TEST(\"a\", \"(\")]",
       "[[true,false,true,false,true,null]]"},
      {"RETURN [DOCUMENT(\"nope/x\"), DOCUMENT(\"malformed\"), DOCUMENT(\"\"), DOCUMENT(null)]", "[[null,null,null,null]]"},
      {"RETURN [PARSE_IDENTIFIER(\"c/k\").key, NOT_NULL(null, 2), TO_BOOL([]), TO_BOOL(\"\")]", "[[\"k\",2,true,false]]"},
      {"RETURN [MIN([3,null,1]), MAX([3,1]), SUM([1,2]), AVERAGE([1,2]), UNIQUE([1,1,2]), COUNT_DISTINCT([1,\"1\",1])]",
       "[[1,3,3,1.5,[1,2],2]]"},
  });
}

TEST(AqlFunctions, WarningsDoNotFail) {
  Engine engine;
  QueryResult r = engine.query("_system", "RETURN [1/0, MERGE(1), REGEX_TEST(\"a\", \"(\")]");
  EXPECT_EQ(r.result, Json::parse("[[null,null,null]]"));
  ASSERT_EQ(r.extra["warnings"].size(), 3u);
  EXPECT_EQ(r.extra["warnings"][0]["code"], 1562);
  EXPECT_EQ(r.extra["warnings"][1]["code"], 1542);
  QueryOptions strict;
  strict.fail_on_warning = true;
  try {
    engine.query("_system", "RETURN 1/0", Json::object(), strict);
    FAIL() << "expected an error";
  } catch (const ArangoError& e) {
    EXPECT_EQ(e.code(), 1562);
  }
}

}  // namespace
}  // namespace graphdb
