// Readers and a writing statement: reads never wait for a running AQL
// write and see the database before it or after it, never a part of it;
// the statement itself sees its own writes (keys, unique indexes, UPSERT).
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "database.hpp"

namespace graphdb {
namespace {

using namespace std::chrono_literals;

constexpr auto kDeadline = 60s;  // generous: the machine may be busy

TEST(SnapshotReads, ReadersGoOnWhileAStatementWrites) {
  Engine engine;
  engine.create_database("db");
  engine.create_collection("db", "c", CollectionType::kDocument);
  engine.create_collection("db", "other", CollectionType::kDocument);
  for (int i = 0; i < 100; ++i) {
    std::string key = "k";
    key += std::to_string(i);
    engine.insert("db", "c", Json{{"_key", key}, {"i", i}});
  }
  engine.insert("db", "other", Json{{"_key", "o"}});

  // The statement is held at its commit (the journal) until the readers are done.
  std::promise<void> committing, release;
  std::shared_future<void> released = release.get_future().share();
  engine.set_commit_hook([&, released](const std::vector<Mutation>& ms) {
    if (ms.size() < 1000) return;
    committing.set_value();
    released.wait();
  });
  // k1 changes, w1..w5000 are added.
  auto writer = std::async(std::launch::async, [&] {
    engine.query("db", "FOR k IN APPEND(['k1'], (FOR i IN 1..5000 RETURN CONCAT('w', i))) "
                       "UPSERT {_key: k} INSERT {_key: k} UPDATE {changed: true} IN c");
  });
  ASSERT_EQ(committing.get_future().wait_for(kDeadline), std::future_status::ready);

  auto reads = std::async(std::launch::async, [&] {
    EXPECT_EQ(engine.count("db", "c"), 100u);
    EXPECT_FALSE(engine.get("db", "c", "w1"));
    EXPECT_FALSE(engine.get("db", "c", "k1")->contains("changed"));
    EXPECT_EQ(engine.query("db", "FOR d IN c COLLECT WITH COUNT INTO n RETURN n").result, Json::array({100}));
    EXPECT_EQ(engine.query("db", "RETURN DOCUMENT('c/w1')").result, Json::array({nullptr}));
    EXPECT_TRUE(engine.get("db", "other", "o"));
  });
  bool done = reads.wait_for(kDeadline) == std::future_status::ready;
  release.set_value();
  writer.get();
  ASSERT_TRUE(done) << "reads waited for the writing statement";
  reads.get();
  EXPECT_EQ(engine.count("db", "c"), 5100u);
  EXPECT_TRUE(engine.get("db", "c", "k1")->at("changed").get<bool>());
}

TEST(SnapshotReads, AStatementSeesItsOwnWrites) {
  struct Case {
    const char* text;
    Json result;  // or null when it fails
    int error;
    Json names;   // the collection afterwards: _key -> name
  };
  Json initial = {{"a", "x"}, {"b", "y"}};
  std::vector<Case> cases = {
      {"FOR k IN ['n', 'n'] INSERT {_key: k, name: k} INTO u", nullptr, 1210, initial},
      {"FOR n IN ['p', 'p'] INSERT {name: n} INTO u", nullptr, 1210, initial},
      // a gives up "x" before c takes it; the other way round c conflicts with a.
      {"FOR d IN [{k: 'a', n: 'z'}, {k: 'c', n: 'x'}] UPSERT {_key: d.k} INSERT {_key: d.k, name: d.n} "
       "UPDATE {name: d.n} IN u RETURN NEW.name",
       Json::array({"z", "x"}), 0, {{"a", "z"}, {"b", "y"}, {"c", "x"}}},
      {"FOR d IN [{k: 'c', n: 'x'}, {k: 'a', n: 'z'}] UPSERT {_key: d.k} INSERT {_key: d.k, name: d.n} "
       "UPDATE {name: d.n} IN u RETURN NEW.name",
       nullptr, 1210, initial},
      {"FOR i IN 1..3 UPSERT {_key: 'a'} INSERT {_key: 'a'} UPDATE {name: CONCAT(OLD.name, i)} IN u RETURN NEW.name",
       Json::array({"x1", "x12", "x123"}), 0, {{"a", "x123"}, {"b", "y"}}},
      {"FOR i IN [1, 1] UPSERT {name: 'q'} INSERT {_key: 'q', name: 'q', n: 1} UPDATE {n: OLD.n + 1} IN u RETURN NEW.n",
       Json::array({1, 2}), 0, {{"a", "x"}, {"b", "y"}, {"q", "q"}}},
      {"FOR k IN ['a', 'a'] REMOVE k IN u", nullptr, 1202, initial},
      {"FOR k IN ['a', 'b'] REMOVE k IN u", Json::array(), 0, Json::object()},
  };
  for (const auto& c : cases) {
    Engine engine;
    engine.create_database("db");
    engine.create_collection("db", "u", CollectionType::kDocument);
    IndexSpec unique;
    unique.fields = {"name"};
    unique.unique = true;
    unique.sparse = true;
    engine.ensure_index("db", "u", unique);
    for (const auto& [key, name] : initial.items()) engine.insert("db", "u", Json{{"_key", key}, {"name", name}});
    int error = 0;
    Json result;
    try {
      result = engine.query("db", c.text).result;
    } catch (const ArangoError& e) {
      error = e.code();
    }
    EXPECT_EQ(error, c.error) << c.text;
    if (!c.result.is_null()) {
      EXPECT_EQ(result, c.result) << c.text;
    }
    Json names = Json::object();
    for (const auto& row : engine.query("db", "FOR d IN u RETURN [d._key, d.name]").result)
      names[row[0].get<std::string>()] = row[1];
    EXPECT_EQ(names, c.names) << c.text;
  }
}

}  // namespace
}  // namespace graphdb
