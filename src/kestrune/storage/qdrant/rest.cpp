/*
 * Carries requests to the server over blocking HTTP and turns each outcome into a reply or an
 * exception. A JSON body is serialised when its RestRequest is built; call_text then joins the
 * path to the base URL, adds the headers and sends it. call goes through call_text and parses the
 * text that comes back, so both share the closed check, the key redaction and the status test.
 */
#include "kestrune/storage/qdrant/rest.hpp"

#include <utility>

#include "kestrune/core/json/ordered_parse.hpp"
#include "kestrune/core/net/redact.hpp"
#include "kestrune/core/py/json.hpp"

namespace kestrune::qdrant {
namespace {

const char* reason_phrase(long status) {
  switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

}  // namespace

// The base class is initialised first, so the message is composed from reason and content before
// they are moved into the members.
ResponseError::ResponseError(long status, std::string reason, std::string content)
    : std::runtime_error("Unexpected Response: " + std::to_string(status) + " (" + reason +
                         ")\nRaw response content:\n" + content),
      status_(status),
      reason_(std::move(reason)),
      content_(std::move(content)) {}

RestClient::RestClient(std::string url, std::optional<std::string> api_key, double timeout)
    : url_(std::move(url)), api_key_(std::move(api_key)), timeout_(timeout) {
  while (!url_.empty() && url_.back() == '/') url_.pop_back();
  // An empty key counts as no key: no api-key header is sent and the error paths skip redaction.
  if (api_key_ && api_key_->empty()) api_key_.reset();
}

RestRequest::RestRequest(const char* m, std::string p, const std::optional<Json>& b)
    : method(m), path(std::move(p)) {
  if (b) body = py::dumps_wire(*b);
}

TransportError not_json_error(long status) {
  return TransportError("Qdrant replied with a body that is not JSON (HTTP " + std::to_string(status) + ")");
}

RestReply RestClient::call_text(RestRequest req) {
  if (closed_) throw TransportError("The Qdrant client has been closed.");
  net::HttpRequest http;
  http.method = req.method;
  http.url = url_ + req.path;
  http.timeout = timeout_;
  if (req.body) {
    http.body = std::move(*req.body);
    http.headers.emplace_back("Content-Type", "application/json");
  }
  if (api_key_) http.headers.emplace_back("api-key", *api_key_);

  net::HttpResponse resp;
  try {
    resp = http_.request(http);
  } catch (const net::HttpError& e) {
    std::string text = api_key_ ? net::redact(e.what(), *api_key_) : std::string(e.what());
    throw TransportError(text);
  }
  if (resp.status < 200 || resp.status >= 300) {
    // The server's text ends up in the exception message, so the key is masked before the error is
    // built.
    std::string content = api_key_ ? net::redact(resp.body, *api_key_) : std::move(resp.body);
    throw ResponseError(resp.status, reason_phrase(resp.status), std::move(content));
  }
  return RestReply{resp.status, std::move(resp.body)};
}

Json RestClient::call(RestRequest req) {
  RestReply text = call_text(std::move(req));
  Json reply;
  if (!json::parse_ordered(text.body, reply)) throw not_json_error(text.status);
  // Valid JSON that is not an object, such as [1, 2], yields null, just like an object without
  // "result".
  if (!reply.is_object()) return Json();
  auto it = reply.find("result");
  return it == reply.end() ? Json() : std::move(*it);
}

void RestClient::close() {
  // Set before the connections are dropped, so calls that start from here on are refused in
  // call_text.
  closed_ = true;
  http_.close();
}

std::string collection_path(const std::string& name) {
  return "/collections/" + net::url_encode(name);
}

}  // namespace kestrune::qdrant
