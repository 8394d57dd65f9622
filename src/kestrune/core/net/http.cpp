/*
 * Performs blocking HTTP requests on libcurl handles that are pooled between calls. request()
 * takes an idle handle or creates one, sets its options, and lets on_body and on_header fill the
 * response while the transfer runs. The pool's mutex guards only the idle list, so transfers run
 * in parallel, each on a handle that no other call holds. A transfer that libcurl reports as
 * failed becomes an HttpError with redacted text, while an HTTP error status comes back as an
 * ordinary response.
 */
#include "kestrune/core/net/http.hpp"

#include <algorithm>
#include <cctype>
#include <mutex>

#include "kestrune/core/net/curl_library.hpp"
#include "kestrune/core/net/redact.hpp"

namespace kestrune::net {
namespace {

// libcurl may call this many times for one body; returning a count other than size * n would make
// it abort the transfer.
size_t on_body(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* headers = static_cast<std::map<std::string, std::string>*>(user);
  std::string_view line(data, size * n);
  // Only the first colon splits, so a value may hold more of them. The blank line that ends a
  // block has none and is passed over.
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) {
    // A status line starts a new header block (redirects, 100-continue).
    if (line.rfind("HTTP/", 0) == 0) headers->clear();
    return size * n;
  }
  std::string name(line.substr(0, colon));
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
    value.remove_suffix(1);
  (*headers)[name] = std::string(value);
  return size * n;
}

}  // namespace

const std::string& HttpResponse::header(const std::string& name) const {
  static const std::string empty;
  auto it = headers.find(name);
  return it == headers.end() ? empty : it->second;
}

struct HttpClient::Pool {
  std::mutex mu;
  std::vector<CURL*> idle;

  CURL* take() {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (!idle.empty()) {
        CURL* h = idle.back();
        idle.pop_back();
        return h;
      }
    }
    CURL* h = curl().easy_init();
    if (!h) throw HttpError("could not create an HTTP handle", false, false);
    return h;
  }

  void give(CURL* h) {
    std::lock_guard<std::mutex> lock(mu);
    idle.push_back(h);
  }

  void clear() {
    std::vector<CURL*> handles;
    {
      std::lock_guard<std::mutex> lock(mu);
      handles.swap(idle);
    }
    // Cleanup can close connections, so it runs after the lock is released. Handles on loan to a
    // request are not in idle and return to the pool later.
    for (CURL* h : handles) curl().easy_cleanup(h);
  }
};

// The library is loaded here, if it is not yet: a missing one fails the client's
// creation, not its first request.
HttpClient::HttpClient() : pool_(std::make_unique<Pool>()) { curl(); }

// No request may still be running: its Lease holds a raw pointer to the pool.
HttpClient::~HttpClient() { pool_->clear(); }

void HttpClient::close() { pool_->clear(); }

HttpResponse HttpClient::request(const HttpRequest& req) {
  const Curl& c = curl();
  CURL* h = pool_->take();
  // Return the handle to the pool (keeping its connection) on every path.
  struct Lease {
    const Curl& c;
    Pool* pool;
    CURL* handle;
    curl_slist* headers = nullptr;
    // The list is freed only now because libcurl does not copy it for the transfer. The reset
    // drops options that point into this call's req and resp but keeps live connections, and it
    // must precede give(), after which another thread may hold the handle.
    ~Lease() {
      c.slist_free_all(headers);
      c.easy_reset(handle);
      pool->give(handle);
    }
  } lease{c, pool_.get(), h};

  HttpResponse resp;
  c.easy_setopt(h, CURLOPT_URL, req.url.c_str());
  c.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  c.easy_setopt(h, CURLOPT_TCP_NODELAY, 1L);
  c.easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  c.easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  c.easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  if (req.timeout > 0) c.easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout * 1000));
  if (req.connect_timeout > 0)
    c.easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connect_timeout * 1000));

  if (req.method == "HEAD") {
    c.easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (req.method != "GET" || !req.body.empty()) {
    // CUSTOMREQUEST only replaces the method word. POSTFIELDS is not copied, so req.body must last
    // until the transfer ends; the explicit size lets it hold zero bytes.
    c.easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    c.easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    c.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }
  // No "Expect: 100-continue" round trip for large bodies.
  lease.headers = c.slist_append(lease.headers, "Expect:");
  for (const auto& [name, value] : req.headers) {
    std::string line = name + ": " + value;
    lease.headers = c.slist_append(lease.headers, line.c_str());
  }
  c.easy_setopt(h, CURLOPT_HTTPHEADER, lease.headers);
  c.easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  c.easy_setopt(h, CURLOPT_WRITEDATA, &resp.body);
  c.easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  c.easy_setopt(h, CURLOPT_HEADERDATA, &resp.headers);

  CURLcode rc = c.easy_perform(h);
  if (rc != CURLE_OK) {
    // A connect that runs out of time sets timed_out only, as libcurl reports it with the timeout
    // code.
    bool timed_out = rc == CURLE_OPERATION_TIMEDOUT;
    bool connect_failed = rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_HOST ||
                          rc == CURLE_COULDNT_RESOLVE_PROXY;
    throw HttpError(redact(req.method + " " + req.url + " failed: " + c.easy_strerror(rc)),
                    timed_out, connect_failed);
  }
  c.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &resp.status);
  return resp;
}

std::string url_encode(std::string_view segment) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(segment.size());
  // unsigned char keeps hex[c >> 4] in range for bytes above 0x7F. "a b/c" becomes a%20b%2Fc: a
  // slash is encoded too, so pass one segment at a time.
  for (unsigned char c : segment) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

}  // namespace kestrune::net
