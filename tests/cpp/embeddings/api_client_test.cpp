#include <gtest/gtest.h>

#include "kestrune/embeddings/api_client.hpp"

using namespace kestrune::embeddings;

TEST(EmbeddingApiClient, RequestBody) {
  EmbeddingApiClient client({"http://127.0.0.1:1/v1/", "sk-x"});
  EXPECT_EQ(client.url(), "http://127.0.0.1:1/v1/embeddings");
  EmbeddingCall call;
  call.model = "openai/text-embedding-3-small";
  call.input = {"a", "\xc3\xa9"};
  call.dimensions = 256;
  call.task_type = "RETRIEVAL_QUERY";
  EXPECT_EQ(client.request_body(call),
            R"({"model":"text-embedding-3-small","input":["a","é"],"dimensions":256,)"
            R"("encoding_format":"float","task_type":"RETRIEVAL_QUERY"})");
  call.dimensions.reset();
  call.task_type.clear();
  call.model = "jina/openai/x";  // only a leading provider prefix is removed
  EXPECT_EQ(client.request_body(call),
            R"({"model":"jina/openai/x","input":["a","é"],"encoding_format":"float"})");
}

TEST(EmbeddingApiClient, OfficialEndpointGetsNoTaskType) {
  EXPECT_FALSE(EmbeddingApiClient({"https://api.openai.com/v1", ""}).sends_task_type());
  EXPECT_TRUE(EmbeddingApiClient({"https://example.test/v1", ""}).sends_task_type());
}

TEST(EmbeddingApiClient, RetryDelay) {
  Attempt a;
  a.outcome = Attempt::Outcome::kFatal;
  EXPECT_FALSE(EmbeddingApiClient::retry_delay(a, 0));
  a.outcome = Attempt::Outcome::kRetryable;
  a.retry_after = 2.5;
  EXPECT_EQ(*EmbeddingApiClient::retry_delay(a, 3), 2.5);
  a.retry_after = 3600;  // beyond the cap: back off instead
  for (int retry : {0, 1, 2, 10}) {
    double d = *EmbeddingApiClient::retry_delay(a, retry);
    double full = std::min(0.5 * (1 << std::min(retry, 8)), 8.0);
    EXPECT_GE(d, 0.75 * full);
    EXPECT_LE(d, full);
  }
}
