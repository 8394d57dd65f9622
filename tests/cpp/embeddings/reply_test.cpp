#include <gtest/gtest.h>

#include "kestrune/embeddings/reply.hpp"

using kestrune::embeddings::EmbeddingReply;
using kestrune::embeddings::error_message_of;
using kestrune::embeddings::parse_embedding_reply;
using P = EmbeddingReply::Problem;

namespace {

std::vector<std::vector<double>> vectors(const EmbeddingReply& r) {
  std::vector<std::vector<double>> out;
  for (size_t i = 0; i < r.size(); ++i)
    out.emplace_back(r.values.begin() + r.offsets[i], r.values.begin() + r.offsets[i + 1]);
  return out;
}

}  // namespace

TEST(EmbeddingReply, ReadsVectorsSkippingEverythingElse) {
  auto r = parse_embedding_reply(R"({"object":"list","usage":{"a":[1,{"b":null}]},
    "data":[{"object":"embedding","index":0,"embedding":[0.5,-1e-3,2]},
            {"embedding":[], "extra":"t\"x\\u00e9"}],
    "model":"m"})");
  ASSERT_EQ(r.problem, P::kNone);
  EXPECT_EQ(vectors(r), (std::vector<std::vector<double>>{{0.5, -0.001, 2.0}, {}}));
}

TEST(EmbeddingReply, OrdersByIndexOnlyWhenIndicesArePermutation) {
  auto r = parse_embedding_reply(R"({"data":[{"index":1,"embedding":[1]},{"index":0,"embedding":[0]}]})");
  EXPECT_EQ(vectors(r), (std::vector<std::vector<double>>{{0}, {1}}));
  r = parse_embedding_reply(R"({"data":[{"index":1,"embedding":[1]},{"index":1,"embedding":[0]}]})");
  EXPECT_EQ(vectors(r), (std::vector<std::vector<double>>{{1}, {0}}));
}

TEST(EmbeddingReply, DecodesBase64Float32) {
  // [1.0, -2.5] as little-endian float32.
  auto r = parse_embedding_reply(R"({"data":[{"embedding":"AACAPwAAIMA="}]})");
  ASSERT_EQ(r.problem, P::kNone);
  EXPECT_EQ(vectors(r), (std::vector<std::vector<double>>{{1.0, -2.5}}));
}

TEST(EmbeddingReply, ReportsProblems) {
  struct Case { const char* body; P problem; size_t item; };
  const Case cases[] = {
      {"", P::kNotJson, 0},
      {"[1]", P::kNotJson, 0},
      {R"({"data":[)", P::kNotJson, 0},
      {R"({"data":[]} x)", P::kNotJson, 0},
      {R"({"data":[{"embedding":[1,]}]})", P::kNotJson, 0},
      {R"({"data":[{"embedding":[+1]}]})", P::kNotJson, 0},
      {R"({"object":"list"})", P::kNoData, 0},
      {R"({"data":null})", P::kNoData, 0},
      {R"({"data":[{"embedding":[1]},{"index":1}]})", P::kMissingEmbedding, 1},
      {R"({"data":[{"embedding":[1]},7]})", P::kMissingEmbedding, 1},
      {R"({"data":[{"embedding":[1,"x"]}]})", P::kBadEmbedding, 0},
      {R"({"data":[{"embedding":null}]})", P::kBadEmbedding, 0},
      {R"({"data":[{"embedding":"***"}]})", P::kBadEmbedding, 0},
      {R"({"data":[{"embedding":[1]},{"embedding":[2,[3]]}]})", P::kBadEmbedding, 1},
      {R"({"data":[{"embedding":{"a":1}}]})", P::kBadEmbedding, 0},
      {R"({"data":[{"embedding":[1,{"a":]}]})", P::kNotJson, 0},
      {R"({"data":[{"embedding":[1e400]}]})", P::kNotJson, 0},
      {R"({"usage":[1e400],"data":[{"embedding":[1]}]})", P::kNotJson, 0},
  };
  for (const auto& c : cases) {
    auto r = parse_embedding_reply(c.body);
    EXPECT_EQ(r.problem, c.problem) << c.body;
    EXPECT_EQ(r.problem_item, c.item) << c.body;
    EXPECT_EQ(r.size(), 0u) << c.body;
  }
}

TEST(EmbeddingReply, ErrorMessageShapes) {
  struct Case { const char* body; const char* message; };
  const Case cases[] = {
      {R"({"error":{"message":"bad dims","type":"invalid_request_error"}})", "bad dims"},
      {R"({"error":"plain"})", "plain"},
      {R"({"object":"error","message":"vllm says","code":400})", "vllm says"},
      {R"({"detail":[{"loc":["body"]}]})", R"([{"loc":["body"]}])"},
      {"Bad Gateway", "Bad Gateway"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_message_of(c.body), c.message) << c.body;
}
