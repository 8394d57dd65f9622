// Batching, ownership and lifetime of server-side cursors.
#include <gtest/gtest.h>

#include <thread>

#include "cursor_store.hpp"

using namespace graphdb;
using namespace graphdb::server;

// Checks how a cursor store splits a result into batches, who may read on and when a cursor goes
// away. open() returns the first batch together with an id for the rest; next() takes the database
// name and that id and returns the following batch, until has_more is false. An id is given out
// only while rows remain, so a result that fits in one batch leaves nothing to fetch later. The
// last test compares the reply text built from a batch.
TEST(CursorStore, HandsOutBatchesThenForgetsTheCursor) {
  CursorStore store;
  CursorBatch first = store.open("db", Json::array({1, 2, 3, 4, 5}), 2, true, 30, Json::object());
  EXPECT_EQ(first.result(), Json::array({1, 2}));
  ASSERT_TRUE(first.has_more);
  EXPECT_EQ(first.count, 5u);
  // The first batch is already delivered, so the number names the one that next() will return.
  EXPECT_EQ(first.next_batch_id, 2u);
  // The refused call must not use up a batch: the next call still starts at 3.
  EXPECT_FALSE(store.next("other_db", first.id).has_value());  // cursors belong to one database
  auto second = store.next("db", first.id);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->result(), Json::array({3, 4}));
  EXPECT_EQ(second->id, first.id);
  EXPECT_TRUE(second->extra.is_null());  // extras only with the first batch
  auto last = store.next("db", first.id);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->result(), Json::array({5}));
  EXPECT_FALSE(last->has_more);
  EXPECT_TRUE(last->id.empty());
  EXPECT_FALSE(store.next("db", first.id).has_value());
}

TEST(CursorStore, WholeResultInOneBatchKeepsNoCursor) {
  CursorStore store;
  CursorBatch b = store.open("db", Json::array({1}), 1000, false, 30, Json::object());
  EXPECT_FALSE(b.has_more);
  EXPECT_TRUE(b.id.empty());
  EXPECT_FALSE(b.count.has_value());
  CursorBatch empty = store.open("db", Json::array(), 10, true, 30, Json::object());
  EXPECT_FALSE(empty.has_more);
  // A count that was asked for is 0 on an empty result, not absent.
  EXPECT_EQ(empty.count, 0u);
}

TEST(CursorStore, DropAndExpiry) {
  CursorStore store;
  CursorBatch a = store.open("db", Json::array({1, 2}), 1, false, 30, Json::object());
  EXPECT_FALSE(store.drop("other", a.id));
  EXPECT_TRUE(store.drop("db", a.id));
  EXPECT_FALSE(store.drop("db", a.id));
  // The lifetime of 0.01 has run out by the end of the 30 ms sleep, while one row is still unread.
  CursorBatch b = store.open("db", Json::array({1, 2}), 1, false, 0.01, Json::object());
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  store.expire();
  EXPECT_FALSE(store.next("db", b.id).has_value());
}

// The reply is written straight from the shared rows; it must read as the
// batch object the cursor API has always sent, member order included.
TEST(CursorStore, ReplyBodyIsTheBatchObject) {
  CursorStore store;
  Json doc = Json::parse(R"({"_key":"a","text":"caf\u00e9","n":[1,2.5,null],"o":{"z":1,"a":2}})");
  Json extra = {{"warnings", Json::array()}, {"stats", {{"scannedFull", 2}}}};
  CursorBatch first = store.open("db", Json::array({doc, 7}), 1, true, 30, extra);
  // Parsing and dumping again lets é be written raw or escaped, while member order still counts.
  EXPECT_EQ(Json::parse(first.reply_body(201)).dump(),
            Json({{"result", Json::array({doc})}, {"hasMore", true}, {"id", first.id},
                  {"nextBatchId", "2"}, {"count", 2}, {"extra", extra}, {"cached", false},
                  {"error", false}, {"code", 201}}).dump());
  auto last = store.next("db", first.id);
  ASSERT_TRUE(last);
  // A later batch repeats the count but carries no extra, and the last one has neither id nor
  // nextBatchId.
  EXPECT_EQ(last->reply_body(200),
            R"({"result":[7],"hasMore":false,"count":2,"cached":false,"error":false,"code":200})");
  CursorBatch empty = store.open("db", Json::array(), 10, false, 30, Json());
  EXPECT_EQ(empty.reply_body(201), R"({"result":[],"hasMore":false,"cached":false,"error":false,"code":201})");
}
