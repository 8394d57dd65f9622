/*
 * Turns an embedding call into an HTTP POST with a JSON body and sorts the result into success,
 * retryable, fatal or task-type refused. attempt() makes a single try through request_body() and
 * post_json(); retry_delay() then tells the caller how long to wait, or that waiting will not
 * help. Nothing here sleeps or loops. The client's calls share send_task_type_, which is read
 * while a body is built and, once cleared, is not set again here.
 */
#include "kestrune/embeddings/api_client.hpp"


#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>
#include <random>

#include <nlohmann/json.hpp>

#include "kestrune/core/json/text.hpp"
#include "kestrune/core/net/curl_library.hpp"
#include "kestrune/core/net/redact.hpp"

namespace kestrune::embeddings {
namespace {

constexpr const char* kProviderPrefix = "openai/";
constexpr double kMaxRetryAfter = 60.0;
constexpr double kInitialBackoff = 0.5;
constexpr double kMaxBackoff = 8.0;

std::string host_of(const std::string& url) {
  size_t start = url.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  size_t end = url.find_first_of("/?#", start);
  std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  size_t at = authority.rfind('@');
  if (at != std::string::npos) authority.erase(0, at + 1);
  size_t colon = authority.rfind(':');
  if (colon != std::string::npos && authority.find(']') == std::string::npos) authority.erase(colon);
  std::transform(authority.begin(), authority.end(), authority.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return authority;
}

// from_chars skips no blanks, hence the loop before it. The whole text must be a number, so an
// HTTP date such as "21 Oct" fails here instead of reading as 21; "inf" and "nan" fail too.
bool parse_seconds(const std::string& text, double& out) {
  const char* first = text.data();
  const char* last = first + text.size();
  while (first < last && *first == ' ') ++first;
  auto [end, ec] = std::from_chars(first, last, out);
  return ec == std::errc() && end == last && std::isfinite(out);
}

// Seconds from Retry-After (delta seconds or an HTTP date) or retry-after-ms.
double retry_after_of(const net::HttpResponse& resp) {
  double value;
  if (const std::string& ms = resp.header("retry-after-ms"); !ms.empty() && parse_seconds(ms, value))
    return value / 1000.0;
  const std::string& ra = resp.header("retry-after");
  if (ra.empty()) return -1;
  if (parse_seconds(ra, value)) return value;
  // A date already past becomes 0, a retry at once, while an unreadable one gives -1, which
  // retry_delay() takes as no hint.
  time_t when = net::curl().getdate(ra.c_str(), nullptr);
  if (when < 0) return -1;
  return std::max(0.0, std::difftime(when, std::time(nullptr)));
}

bool retryable_status(long status, const std::string& body) {
  if (status == 429) {
    // An exhausted quota does not heal by waiting.
    return body.find("insufficient_quota") == std::string::npos;
  }
  return status == 408 || status == 409 || status >= 500;
}

}  // namespace

// Only a leading prefix is dropped: "openai/abc" becomes "abc", while "x/openai/abc" stays whole.
std::string endpoint_model(const std::string& model) {
  if (model.rfind(kProviderPrefix, 0) == 0) return model.substr(std::strlen(kProviderPrefix));
  return model;
}

EmbeddingApiClient::EmbeddingApiClient(Endpoint endpoint) : endpoint_(std::move(endpoint)) {
  std::string base = endpoint_.base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  url_ = base + "/embeddings";
  // The OpenAI API itself refuses "task_type"; do not spend a request learning it.
  if (host_of(url_) == "api.openai.com") send_task_type_ = false;
}

std::string EmbeddingApiClient::request_body(const EmbeddingCall& call) const {
  nlohmann::ordered_json body;
  body["model"] = endpoint_model(call.model);
  body["input"] = call.input;
  if (call.dimensions) body["dimensions"] = *call.dimensions;
  body["encoding_format"] = "float";
  if (!call.task_type.empty() && send_task_type_.load()) body["task_type"] = call.task_type;
  return json::dump(body);
}

Attempt post_json(net::HttpClient& http, const std::string& url, const std::string& api_key,
                  std::string body, double timeout) {
  Attempt out;
  net::HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.headers.emplace_back("Content-Type", "application/json");
  req.headers.emplace_back("Accept", "application/json");
  if (!api_key.empty()) req.headers.emplace_back("Authorization", "Bearer " + api_key);
  req.body = std::move(body);
  req.timeout = timeout;
  // Connecting gets at most 10 seconds: a timeout of 3 gives 3, 30 gives 10, and zero or less also
  // gives 10.
  req.connect_timeout = timeout > 0 ? std::min(timeout, 10.0) : 10.0;

  net::HttpResponse resp;
  try {
    resp = http.request(req);
  } catch (const net::HttpError& e) {
    // No response arrived, so there is no status or header to judge by; every HttpError counts as
    // worth another try.
    out.outcome = Attempt::Outcome::kRetryable;
    out.timed_out = e.timed_out();
    out.message = net::redact(e.what(), api_key);
    return out;
  }
  out.status = resp.status;
  if (resp.status >= 200 && resp.status < 300) {
    out.outcome = Attempt::Outcome::kOk;
    out.body = std::move(resp.body);
    return out;
  }
  out.message = net::redact(error_message_of(resp.body), api_key);
  out.retry_after = retry_after_of(resp);
  out.outcome = retryable_status(resp.status, resp.body) ? Attempt::Outcome::kRetryable
                                                          : Attempt::Outcome::kFatal;
  return out;
}

Attempt EmbeddingApiClient::attempt(const EmbeddingCall& call) {
  // Noted before sending, because another call may clear the flag while this one waits, and this
  // refusal must still be recognised.
  bool sent_task_type = !call.task_type.empty() && send_task_type_.load();
  Attempt out = post_json(http_, url_, endpoint_.api_key, request_body(call), call.timeout);
  if (out.outcome == Attempt::Outcome::kOk) {
    out.reply = parse_embedding_reply(out.body);
    out.body.clear();
    // A 2xx reply that does not parse into usable embeddings is final, not retried.
    if (out.reply.problem != EmbeddingReply::Problem::kNone) out.outcome = Attempt::Outcome::kFatal;
    return out;
  }
  if ((out.status == 400 || out.status == 422) && sent_task_type &&
      out.message.find("task_type") != std::string::npos) {
    // Later bodies omit the field. retry_delay() returns nothing for this outcome, so resending is
    // the caller's decision.
    send_task_type_ = false;
    out.outcome = Attempt::Outcome::kTaskTypeRejected;
  }
  return out;
}

std::optional<double> EmbeddingApiClient::retry_delay(const Attempt& failed, int retry) {
  if (failed.outcome != Attempt::Outcome::kRetryable) return std::nullopt;
  // A server's wait of 0 to 60 seconds is used as given; a longer one, say 120, is ignored in
  // favour of the backoff.
  if (failed.retry_after >= 0 && failed.retry_after <= kMaxRetryAfter) return failed.retry_after;
  thread_local std::mt19937 rng{std::random_device{}()};
  double backoff = std::min(kInitialBackoff * std::pow(2.0, retry), kMaxBackoff);
  // Shortens the wait by up to a quarter so that clients do not retry in step: retry 2 has a
  // backoff of 2 and waits 1.5 to 2 seconds.
  double jitter = 1.0 - 0.25 * std::uniform_real_distribution<double>(0.0, 1.0)(rng);
  return backoff * jitter;
}

}  // namespace kestrune::embeddings
