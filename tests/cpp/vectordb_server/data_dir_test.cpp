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
#include "entry_format.hpp"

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

  std::string read(const std::string& file) {
    std::ifstream in(dir + "/" + file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  void write(const std::string& file, const std::string& bytes) {
    std::ofstream(dir + "/" + file, std::ios::binary | std::ios::trunc) << bytes;
  }

  // Runs `check` in a child process; its nonzero result is the number of
  // the check that failed.
  void in_child(const std::function<int()>& check) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) ::_exit(check());
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "child died by a signal";
    ASSERT_EQ(WEXITSTATUS(status), 0) << "a check in the child failed";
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

// Where each entry of a data file starts.
std::vector<size_t> entry_offsets(const std::string& text) {
  std::vector<size_t> out;
  for (size_t at = 0; at < text.size();) {
    Entry e;
    std::string why;
    if (read_entry(std::string_view(text).substr(at), e, why) != EntryRead::whole) break;
    out.push_back(at);
    at += e.length;
  }
  return out;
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

// Damage anywhere in a journal or a snapshot, but an append cut short at
// the journal's end, refuses the start naming file and offset, and leaves
// the file as it was.
TEST_F(DataDirTest, DamagedEntriesRefuseToStartAndOnlyAnIncompleteLastOneIsDropped) {
  auto make = [this] {
    fs::remove_all(dir);
    {
      Engine e;
      DataDir data(dir, e, uint64_t(1) << 30);
      e.create_collection("c", J(R"({"vectors": {"d": {"size": 2, "distance": "Dot"}}})"));
      for (int id = 1; id <= 3; ++id)
        e.upsert("c", Json{{"points", {Json{{"id", id}, {"vector", Json{{"d", {id, 1}}}}, {"payload", Json{{"n", id}}}}}}});
      e.set_payload("c", J(R"({"payload": {"tag": "snap"}, "points": [1]})"), false);
    }  // a clean stop: everything in the snapshot
    write_and_die([](Engine& e) {
      for (int id = 4; id <= 6; ++id)
        e.upsert("c", Json{{"points", {Json{{"id", id}, {"vector", Json{{"d", {id, 1}}}}}}}});
      e.set_payload("c", J(R"({"payload": {"tag": "journal"}, "points": [2]})"), false);
    });
  };
  // Cuts out entry `i` (from the end when negative) of `text`, or flips a
  // bit in its middle.
  auto entry_at = [](const std::string& text, int i) {
    std::vector<size_t> at = entry_offsets(text);
    at.push_back(text.size());
    size_t k = i < 0 ? at.size() - 1 + i : size_t(i);
    return std::pair(at[k], at[k + 1]);
  };
  auto flip = [entry_at](int i) {
    return [entry_at, i](std::string& t) {
      auto [from, to] = entry_at(t, i);
      t[(from + to) / 2] ^= 0x04;
      return from;
    };
  };
  auto cut_out = [entry_at](int i) {
    return [entry_at, i](std::string& t) {
      auto [from, to] = entry_at(t, i);
      t.erase(from, to - from);
      return from;
    };
  };
  struct Case {
    const char* name;
    const char* file;
    std::function<size_t(std::string&)> damage;  // returns where the damage shows
    std::vector<Json> ids;                       // empty: refuses to start
  };
  const std::vector<Case> cases = {
      {"intact", "journal.jsonl", [](std::string&) { return size_t(0); }, {1, 2, 3, 4, 5, 6}},
      {"journal: last entry cut short", "journal.jsonl",
       [](std::string& t) { t.resize(t.size() - 5); return size_t(0); }, {1, 2, 3, 4, 5, 6}},
      {"journal: a bit flipped in the last entry", "journal.jsonl", flip(-1), {}},
      {"journal: a bit flipped in the first entry", "journal.jsonl", flip(0), {}},
      {"journal: a middle entry deleted", "journal.jsonl",
       [cut_out](std::string& t) { size_t at = cut_out(1)(t); return at; }, {}},
      {"journal: the first entry deleted", "journal.jsonl", cut_out(0), {}},
      {"snapshot: a bit flipped in its head", "snapshot.jsonl", flip(0), {}},
      {"snapshot: a bit flipped in a record", "snapshot.jsonl", flip(2), {}},
      {"snapshot: a record deleted", "snapshot.jsonl", cut_out(2), {}},
      {"snapshot: cut after a record", "snapshot.jsonl",
       [entry_at](std::string& t) { size_t at = entry_at(t, -1).first; t.resize(at); return at; }, {}},
      {"snapshot: cut within a record", "snapshot.jsonl",
       [entry_at](std::string& t) { size_t at = entry_at(t, 2).first; t.resize(at + 12); return at; }, {}},
  };
  for (const Case& c : cases) {
    make();
    std::string text = read(c.file);
    size_t at = c.damage(text);
    write(c.file, text);
    Engine engine;
    if (c.ids.empty()) {
      try {
        DataDir data(dir, engine, uint64_t(1) << 30);
        ADD_FAILURE() << c.name << ": started";
      } catch (const std::runtime_error& e) {
        std::string want = dir + "/" + c.file + " at byte " + std::to_string(at) + ":";
        EXPECT_NE(std::string(e.what()).find(want), std::string::npos) << c.name << ": " << e.what();
      }
      EXPECT_EQ(read(c.file), text) << c.name << ": the damaged file was changed";
      continue;
    }
    DataDir data(dir, engine, uint64_t(1) << 30);
    Json points = engine.scroll("c", J("{}"))["points"];
    EXPECT_EQ(ids_of(points), c.ids) << c.name;
    EXPECT_EQ(points[0]["payload"], J(R"({"n": 1, "tag": "snap"})")) << c.name;
  }
}

// Snapshots written before entries had checksums still load, with the
// journal that follows them.
TEST_F(DataDirTest, SnapshotsWithoutChecksumsOfEarlierVersionsLoad) {
  write("snapshot.jsonl",
        "{\"seq\":1}\n"
        R"({"op":"create_collection","collection":"c","body":{"vectors":{"d":{"size":2,"distance":"Dot"}}}})" "\n"
        R"({"op":"upsert","collection":"c","body":{"points":[{"id":4,"vector":{"d":[0.5,2]},"payload":{"k":"v"}}]}})" "\n");
  std::string record = R"({"op":"upsert","collection":"c","body":{"points":[{"id":5,"vector":{"d":[1,2]}}]}})";
  append("journal.jsonl", entry_head(2, record) + record + "\n");
  {
    Engine engine;
    DataDir data(dir, engine, uint64_t(1) << 30);
    EXPECT_EQ(ids_of(engine.scroll("c", J("{}"))["points"]), (std::vector<Json>{4, 5}));
  }
  Engine engine;  // and from the snapshot the clean stop wrote
  DataDir data(dir, engine, uint64_t(1) << 30);
  Json p = engine.retrieve("c", J(R"({"ids": [4], "with_vector": true})"))[0];
  EXPECT_EQ(p["payload"], J(R"({"k": "v"})"));
  EXPECT_EQ(p["vector"]["d"], J("[0.5, 2.0]"));
  EXPECT_EQ(engine.count("c", J("{}"))["count"], 2);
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

size_t open_descriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// A compaction that fails (here: the journal cannot be appended to the one
// an earlier failed compaction left) keeps no file open: an open
// descriptor of a file deleted later would keep its space taken, and
// writes failing, after the disk was freed.
TEST_F(DataDirTest, FailedCompactionsLeaveNoFileOpen) {
  in_child([this]() -> int {
    std::signal(SIGXFSZ, SIG_IGN);
    Engine e;
    DataDir data(dir, e, uint64_t(1) << 30);
    e.create_collection("c", J(R"({"vectors": {"d": {"size": 2, "distance": "Dot"}}})"));
    for (int i = 0; i < 20; ++i)
      e.upsert("c", Json{{"points", {Json{{"id", i}, {"vector", Json{{"d", {i, 1}}}}, {"payload", Json{{"t", std::string(200, 'x')}}}}}}});
    size_t before = open_descriptors();
    limit_file_size(100);  // no room for the snapshot: journal.prev stays
    try {
      data.compact();
      return 1;
    } catch (const std::runtime_error&) {
    }
    limit_file_size(RLIM_INFINITY);
    e.upsert("c", J(R"({"points": [{"id": 20, "vector": {"d": [1, 1]}}]})"));
    limit_file_size(rlim_t(size_of("journal.prev.jsonl")) + 10);  // no room to append the journal to it
    for (int i = 0; i < 3; ++i) {
      try {
        data.compact();
        return 2;
      } catch (const std::runtime_error&) {
      }
    }
    if (open_descriptors() != before) return 3;
    if (size_of("snapshot.jsonl.tmp") != -1) return 4;
    limit_file_size(RLIM_INFINITY);
    data.compact();
    e.upsert("c", J(R"({"points": [{"id": 21, "vector": {"d": [1, 1]}}]})"));
    return open_descriptors() == before ? 0 : 5;
  });
  Engine engine;
  DataDir data(dir, engine, uint64_t(1) << 30);
  EXPECT_EQ(engine.count("c", J("{}"))["count"], 22);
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
