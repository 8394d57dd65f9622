// An engine with one hybrid collection "c" (dense "d" of size 3, Cosine;
// sparse "s" with IDF) and helpers that state requests as JSON text.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api_error.hpp"
#include "engine.hpp"

namespace vectordb {

inline Json J(const char* text) { return Json::parse(text); }

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine.create_collection("c", J(R"({"vectors": {"d": {"size": 3, "distance": "Cosine"}},
                                        "sparse_vectors": {"s": {"modifier": "idf"}}})"));
  }

  void upsert(const char* points) { engine.upsert("c", Json{{"points", J(points)}}); }

  std::vector<Json> ids_of(const Json& points) {
    std::vector<Json> out;
    for (const auto& p : points) out.push_back(p["id"]);
    return out;
  }

  std::vector<Json> query_ids(const char* body) { return ids_of(engine.query("c", J(body))["points"]); }

  // The status of the ApiError `fn` throws (0 when it does not throw).
  template <typename Fn>
  int status_of(Fn fn, std::string* message = nullptr) {
    try {
      fn();
    } catch (const ApiError& e) {
      if (message) *message = e.what();
      return e.status();
    }
    return 0;
  }

  Engine engine;
};

}  // namespace vectordb
