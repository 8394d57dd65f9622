#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <stdexcept>

#include "data_dir.hpp"

namespace vectordb::server {
namespace {

namespace fs = std::filesystem;

Json J(const char* text) { return Json::parse(text); }

std::vector<Json> ids_of(const Json& points) {
  std::vector<Json> out;
  for (const auto& p : points) out.push_back(p["id"]);
  return out;
}

class DataDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vectordb_data_dir_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { fs::remove_all(dir); }

  // Runs `writes` in a child process that then dies without any cleanup,
  // as a kill -9 would leave the directory. `writes` may return a nonzero
  // code: a check that failed in the child.
  template <typename Fn>
  void write_and_die(Fn writes) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      Engine engine;
      DataDir data(dir, engine, uint64_t(1) << 30);
      if constexpr (std::is_void_v<decltype(writes(engine))>) {
        writes(engine);
        ::_exit(0);
      } else {
        ::_exit(writes(engine));
      }
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "child died by a signal";
    ASSERT_EQ(WEXITSTATUS(status), 0) << "a check in the child failed";
  }

  off_t size_of(const std::string& file) {
    struct stat st {};
    return ::stat((dir + "/" + file).c_str(), &st) == 0 ? st.st_size : -1;
  }

  void append(const std::string& file, const std::string& bytes) {
    std::ofstream out(dir + "/" + file, std::ios::app | std::ios::binary);
    out << bytes;
  }

  std::string dir;
};

TEST_F(DataDirTest, AcknowledgedWritesSurviveACrashAndATornLastLine) {
  write_and_die([](Engine& e) {
    e.create_collection("c", J(R"({"vectors": {"d": {"size": 2, "distance": "Dot"}}})"));
    e.upsert("c", J(R"({"points": [{"id": 1, "vector": {"d": [1, 2]}, "payload": {"a": 1}},
                                   {"id": 2, "vector": {"d": [3, 4]}}]})"));
    e.set_payload("c", J(R"({"payload": {"b": 2}, "points": [1]})"), false);
    e.delete_points("c", J(R"({"points": [2]})"));
  });
  append("journal.jsonl", "0badc0de 99 {\"op\": \"upsert\", \"collecti");  // cut off mid-append
  {
    Engine engine;
    DataDir data(dir, engine, uint64_t(1) << 30);
    Json points = engine.scroll("c", J(R"({"with_vector": true})"))["points"];
    ASSERT_EQ(points.size(), 1u);
    EXPECT_EQ(points[0]["payload"], J(R"({"a": 1, "b": 2})"));
    EXPECT_EQ(points[0]["vector"]["d"], J("[1.0, 2.0]"));
    engine.upsert("c", J(R"({"points": [{"id": 3, "vector": {"d": [0, 1]}}]})"));
  }
  // Reopened after a clean stop: the snapshot holds everything.
  Engine engine;
  DataDir data(dir, engine, uint64_t(1) << 30);
  EXPECT_EQ(engine.count("c", J("{}"))["count"], 2);
}

TEST_F(DataDirTest, CorruptionBeforeTheLastLineRefusesToStart) {
  write_and_die([](Engine& e) {
    e.create_collection("c", J("{}"));
    e.upsert("c", J(R"({"points": [{"id": 1}]})"));
  });
  std::string journal = dir + "/journal.jsonl";
  std::string text;
  {
    std::ifstream in(journal, std::ios::binary);
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  ASSERT_GT(text.size(), 20u);
  text[12] ^= 0x01;  // a flipped bit in the first record
  std::ofstream(journal, std::ios::binary | std::ios::trunc) << text;
  Engine engine;
  EXPECT_THROW(DataDir(dir, engine, uint64_t(1) << 30), std::runtime_error);
}

TEST_F(DataDirTest, CompactionKeepsLaterWritesAndOneServerPerDirectory) {
  Engine engine;
  {
    DataDir data(dir, engine, 1);  // compacts after every write
    engine.create_collection("c", J("{}"));
    for (int i = 0; i < 20; ++i) engine.upsert("c", Json{{"points", Json::array({Json{{"id", i}}})}});
    Engine other;
    EXPECT_THROW(DataDir(dir, other, 1), std::runtime_error);
  }
  Engine reopened;
  DataDir data(dir, reopened, 1);
  EXPECT_EQ(reopened.count("c", J("{}"))["count"], 20);
}

// The file size limit stands in for a full disk: writes past it fail as
// they would with ENOSPC (SIGXFSZ ignored, as the server's default of
// SIGPIPE is).
void limit_file_size(rlim_t bytes) {
  struct rlimit limit {};
  ::getrlimit(RLIMIT_FSIZE, &limit);
  limit.rlim_cur = std::min(bytes, limit.rlim_max);
  ::setrlimit(RLIMIT_FSIZE, &limit);
}

TEST_F(DataDirTest, AFailedAppendIsCutOffAndNotApplied) {
  write_and_die([this](Engine& e) -> int {
    std::signal(SIGXFSZ, SIG_IGN);
    e.create_collection("c", J(R"({"vectors": {"d": {"size": 2, "distance": "Dot"}}})"));
    e.upsert("c", J(R"({"points": [{"id": 1, "vector": {"d": [1, 2]}}]})"));
    off_t before = size_of("journal.jsonl");
    limit_file_size(rlim_t(before) + 40);  // room for part of a line
    Json big = Json{{"points", Json::array({Json{{"id", 2}, {"vector", Json{{"d", {3, 4}}}},
                                                 {"payload", Json{{"text", std::string(500, 'x')}}}}})}};
    std::function<void()> failing[] = {
        [&] { e.upsert("c", big); },
        [&] { e.set_payload("c", J(R"({"payload": {"a": "a value long enough to overflow"}, "points": [1]})"), false); },
        [&] { e.delete_points("c", J(R"({"points": [1]})")); },
        [&] { e.create_collection("other", J("{}")); },
    };
    int code = 10;
    for (const auto& write : failing) {
      ++code;
      try {
        write();
        return code;  // acknowledged what was not stored
      } catch (const std::runtime_error&) {
      }
      if (size_of("journal.jsonl") != before) return code + 10;  // a partial line stayed
    }
    // Nothing of the failed writes is visible.
    if (e.count("c", J("{}"))["count"] != 1) return 31;
    if (e.retrieve("c", J(R"({"ids": [1]})"))[0]["payload"] != Json::object()) return 32;
    if (e.collection_exists("other")["exists"] != false) return 33;
    limit_file_size(RLIM_INFINITY);
    e.upsert("c", J(R"({"points": [{"id": 3, "vector": {"d": [5, 6]}}]})"));
    return 0;
  });
  // The directory loads, with exactly the acknowledged writes; it also
  // loads when the disk is still full (no snapshot is written then).
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::signal(SIGXFSZ, SIG_IGN);
    limit_file_size(1);
    Engine engine;
    DataDir data(dir, engine, uint64_t(1) << 30);
    ::_exit(engine.count("c", J("{}"))["count"] == 2 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  Engine engine;
  DataDir data(dir, engine, uint64_t(1) << 30);
  EXPECT_EQ(ids_of(engine.scroll("c", J("{}"))["points"]), (std::vector<Json>{1, 3}));
}

// Upsert bodies are journalled as received: line breaks in them (JSON
// whitespace) must not split the record, and floats come back exactly.
TEST_F(DataDirTest, UpsertTextWithLineBreaksReplaysExactly) {
  write_and_die([](Engine& e) {
    e.create_collection("c", J(R"({"vectors": {"d": {"size": 3, "distance": "Dot"}}})"));
    e.upsert_text("c", "{\"points\": [\n  {\"id\": 7,\r\n   \"vector\": {\"d\": [0.1, 1e-7, 3]},\n"
                       "   \"payload\": {\"text\": \"a\\nb\"}}\n]}\n", 64);
  });
  std::vector<float> want = {0.1f, 1e-7f, 3.0f};
  for (int reopen = 0; reopen < 2; ++reopen) {  // from the journal, then from the snapshot
    Engine engine;
    DataDir data(dir, engine, uint64_t(1) << 30);
    Json p = engine.retrieve("c", J(R"({"ids": [7], "with_vector": true})"))[0];
    EXPECT_EQ(p["payload"]["text"], "a\nb");
    for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(p["vector"]["d"][i].get<float>(), want[i]);
  }
}

// Upserts are journalled as binary points records, whose bytes hold line
// breaks (id 10 is one): a record cut short at the end is the crash of an
// unacknowledged append and is dropped; damage before the end refuses to
// start.
TEST_F(DataDirTest, PointsRecordsCutShortAreDroppedAndDamageRefusesToStart) {
  auto damaged = [this](const std::function<void(std::string&, size_t)>& damage) {
    fs::remove_all(dir);
    write_and_die([](Engine& e) {
      e.create_collection("c", J(R"({"vectors": {"d": {"size": 2, "distance": "Dot"}}})"));
      e.upsert("c", J(R"({"points": [{"id": 10, "vector": {"d": [10, 10]}, "payload": {"a": "x\ny"}}]})"));
      e.upsert("c", J(R"({"points": [{"id": 11, "vector": {"d": [1, 2]}}]})"));
    });
    std::string journal = dir + "/journal.jsonl", text;
    {
      std::ifstream in(journal, std::ios::binary);
      text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    size_t last = text.rfind('\n', text.size() - 2) + 1;  // the second upsert's entry
    ASSERT_NE(text.find('#'), std::string::npos);
    damage(text, last);
    std::ofstream(journal, std::ios::binary | std::ios::trunc) << text;
  };
  struct Case {
    const char* name;
    std::function<void(std::string&, size_t)> damage;
    std::vector<Json> ids;  // empty: refuses to start
  };
  const Case cases[] = {
      {"intact", [](std::string&, size_t) {}, {10, 11}},
      {"last cut in its bytes", [](std::string& t, size_t) { t.resize(t.size() - 6); }, {10}},
      {"last cut in its head", [](std::string& t, size_t last) { t.resize(last + 14); }, {10}},
      {"last without its line break", [](std::string& t, size_t) { t.pop_back(); }, {10}},
      {"first damaged", [](std::string& t, size_t last) { t[last - 10] ^= 0x01; }, {}},
      {"first's length past the end", [](std::string& t, size_t) { t.insert(t.find('#') + 1, "9999999"); }, {}},
  };
  for (const Case& c : cases) {
    damaged(c.damage);
    Engine engine;
    if (c.ids.empty()) {
      EXPECT_THROW(DataDir(dir, engine, uint64_t(1) << 30), std::runtime_error) << c.name;
      continue;
    }
    DataDir data(dir, engine, uint64_t(1) << 30);
    Json points = engine.scroll("c", J(R"({"with_vector": true})"))["points"];
    EXPECT_EQ(ids_of(points), c.ids) << c.name;
    EXPECT_EQ(points[0]["payload"], J(R"({"a": "x\ny"})")) << c.name;
    EXPECT_EQ(points[0]["vector"]["d"], J("[10.0, 10.0]")) << c.name;
  }
}

// Data directories written before upserts became points records hold
// them as JSON text lines: they still load.
TEST_F(DataDirTest, TextUpsertRecordsOfEarlierVersionsReplay) {
  auto line = [](uint64_t seq, const std::string& record) {
    std::string tail = std::to_string(seq) + " " + record;
    char crc[16];
    std::snprintf(crc, sizeof crc, "%08lx", crc32(0L, reinterpret_cast<const Bytef*>(tail.data()), static_cast<uInt>(tail.size())));
    return std::string(crc) + " " + tail + "\n";
  };
  append("journal.jsonl",
         line(1, R"({"op":"create_collection","collection":"c","body":{"vectors":{"d":{"size":2,"distance":"Dot"}}}})") +
             line(2, R"({"op":"upsert","collection":"c","body":{"points":[{"id":4,"vector":{"d":[0.5,2]},"payload":{"k":"v"}}]}})"));
  Engine engine;
  DataDir data(dir, engine, uint64_t(1) << 30);
  Json p = engine.retrieve("c", J(R"({"ids": [4], "with_vector": true})"))[0];
  EXPECT_EQ(p["payload"], J(R"({"k": "v"})"));
  EXPECT_EQ(p["vector"]["d"], J("[0.5, 2.0]"));
}

// After a clean stop the snapshot is current: the next start replays no
// journal and rewrites no snapshot.
TEST_F(DataDirTest, ACleanStopLeavesNothingToReplay) {
  {
    Engine engine;
    DataDir data(dir, engine, uint64_t(1) << 30);
    engine.create_collection("c", J("{}"));
    engine.upsert("c", J(R"({"points": [{"id": 1}, {"id": 2}]})"));
  }
  EXPECT_EQ(size_of("journal.jsonl"), 0);
  EXPECT_EQ(size_of("journal.prev.jsonl"), -1);
  struct stat before {};
  ASSERT_EQ(::stat((dir + "/snapshot.jsonl").c_str(), &before), 0);
  Engine engine;
  DataDir data(dir, engine, uint64_t(1) << 30);
  struct stat after {};
  ASSERT_EQ(::stat((dir + "/snapshot.jsonl").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(engine.count("c", J("{}"))["count"], 2);
}

}  // namespace
}  // namespace vectordb::server
