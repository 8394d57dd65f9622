#include "kestrune/embeddings/api_post.hpp"

#include <memory>

#include "kestrune/core/aio/nb_task.hpp"
#include "kestrune/core/aio/offload.hpp"
#include "kestrune/core/net/http.hpp"
#include "kestrune/embeddings/api_client.hpp"
#include "kestrune/embeddings/encode_run.hpp"

namespace kestrune::embeddings {

namespace {

std::shared_ptr<net::HttpClient> shared_client() {
  static auto client = std::make_shared<net::HttpClient>();
  return client;
}

// The body as a Python str: a Task of a Python type keeps the frame's
// types hidden like the rest of the bridge.
aio::Task<nb::object> post_task(ApiPost post) {
  EmbeddingCall limits;  // the retry walk reads only these two
  limits.timeout = post.timeout;
  limits.max_retries = post.max_retries;
  RetryWalk walk(limits, post.api.c_str());
  std::shared_ptr<net::HttpClient> http = shared_client();
  for (;;) {
    auto work = [http, post] { return post_json(*http, post.url, post.api_key, post.body, post.timeout); };
    Attempt a = co_await aio::offload(work);
    if (a.outcome == Attempt::Outcome::kOk) co_return nb::str(a.body.data(), a.body.size());
    double pause = walk.next(a);
    if (pause > 0) co_await aio::sleep(pause);
  }
}

}  // namespace

nb::object post_json_async(ApiPost post) { return aio::to_python(post_task(std::move(post))); }

}  // namespace kestrune::embeddings
