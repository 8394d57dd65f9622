#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "data_dir.hpp"

namespace vectordb::server {
namespace {

namespace fs = std::filesystem;

Json J(const char* text) { return Json::parse(text); }

class DataDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vectordb_data_dir_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { fs::remove_all(dir); }

  // Runs `writes` in a child process that then dies without any cleanup,
  // as a kill -9 would leave the directory.
  template <typename Fn>
  void write_and_die(Fn writes) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      Engine engine;
      DataDir data(dir, engine, uint64_t(1) << 30);
      writes(engine);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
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

}  // namespace
}  // namespace vectordb::server
