/*
 * Sends HTTP requests to one of several hosts and turns the replies into JSON, Python values or
 * exceptions. The sending methods all go through send_text, which borrows the caller's body
 * buffer, picks the host and moves on when a connection is refused; they differ in how they parse
 * the reply and whether a status of 400 or more throws. Threads share the index of the host in use
 * under a mutex that is not held during a request. Texts of connection and server errors pass
 * through scrub first.
 */
#include "kestrune/storage/arango/driver/transport.hpp"

#include "kestrune/core/json/ordered_parse.hpp"

#include <nanobind/nanobind.h>

#include <cmath>
#include <optional>

#include "kestrune/core/net/redact.hpp"
#include "kestrune/core/py/gil.hpp"
#include "kestrune/core/py/json_read.hpp"
#include "kestrune/storage/arango/driver/errors.hpp"

namespace kestrune::arango::driver {

namespace nb = nanobind;

namespace {

// Paths start with "/", so a slash kept here would be doubled when send_text joins host and path.
std::string strip_slashes(std::string host) {
  while (!host.empty() && host.back() == '/') host.pop_back();
  return host;
}

std::string scrub(std::string_view text, const Credentials& auth) {
  if (auth.password.empty()) return net::redact(text);
  return net::redact(text, auth.password);
}

// The server writes whole numbers that AQL computed as doubles (TO_NUMBER,
// arithmetic) the same as integers; callers get them as integers.
void integral_numbers(Json& v) {
  switch (v.type()) {
    case Json::value_t::number_float: {
      double d = v.get<double>();
      // The bounds lie just inside the int64_t range (about 9.223e18), since casting a double
      // outside it is undefined. NaN and infinities fail the comparisons and stay doubles. So 3.0
      // becomes 3, while 2.5 and 1e19 are left alone.
      if (d > -9.2e18 && d < 9.2e18 && d == std::trunc(d))
        v = static_cast<int64_t>(d);
      break;
    }
    case Json::value_t::array:
    case Json::value_t::object:
      for (auto& item : v) integral_numbers(item);
      break;
    default:
      break;
  }
}

ConnectionError not_json(const TextReply& reply, const Credentials& auth) {
  return ConnectionError(scrub(reply.request + " returned a body that is not JSON", auth), false);
}

}  // namespace

std::string base64(std::string_view data) {
  static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    // The unsigned casts keep bytes of 0x80 and above from sign-extending over the other bits.
    // "Man" gives 0x4D616E, cut into 19, 22, 5, 46: "TWFu".
    unsigned v = (static_cast<unsigned char>(data[i]) << 16) |
                 (static_cast<unsigned char>(data[i + 1]) << 8) |
                 static_cast<unsigned char>(data[i + 2]);
    out += table[(v >> 18) & 63];
    out += table[(v >> 12) & 63];
    out += table[(v >> 6) & 63];
    out += table[v & 63];
  }
  // One byte left fills two characters, the second padded with zero bits: "M" becomes "TQ==". Two
  // bytes left fill three: "Ma" becomes "TWE=".
  if (i + 1 == data.size()) {
    unsigned v = static_cast<unsigned char>(data[i]) << 16;
    out += table[(v >> 18) & 63];
    out += table[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == data.size()) {
    unsigned v = (static_cast<unsigned char>(data[i]) << 16) |
                 (static_cast<unsigned char>(data[i + 1]) << 8);
    out += table[(v >> 18) & 63];
    out += table[(v >> 12) & 63];
    out += table[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::string encode_key(std::string_view key) {
  if (key.empty()) throw std::invalid_argument("document key must not be empty");
  if (key.find('/') != std::string_view::npos)
    throw std::invalid_argument("document key must not contain '/': " + std::string(key));
  return net::url_encode(key);
}

Transport::Transport(std::vector<std::string> hosts, double timeout) : timeout_(timeout) {
  for (auto& h : hosts) hosts_.push_back(strip_slashes(std::move(h)));
  // send_text takes an index modulo the number of hosts, so the list must not be empty.
  if (hosts_.empty()) throw std::invalid_argument("at least one ArangoDB host is required");
}

void Transport::close() { http_.close(); }

TextReply Transport::send_text(const char* method, const std::string& path, std::string& body,
                               const Credentials& auth) {
  net::HttpRequest req;
  req.method = method;
  // Must be read before the move below empties the buffer.
  bool has_body = !body.empty();
  req.body = std::move(body);
  // Returns the buffer on both normal return and exception. It is declared after req, so it is
  // destroyed while req.body still exists.
  struct GiveBack {
    std::string& to;
    std::string& from;
    ~GiveBack() { to = std::move(from); }
  } give_back{body, req.body};
  req.timeout = timeout_;
  req.connect_timeout = timeout_;
  req.headers.emplace_back("Authorization",
                           "Basic " + base64(auth.username + ":" + auth.password));
  if (has_body) req.headers.emplace_back("Content-Type", "application/json");

  size_t start;
  {
    std::lock_guard<std::mutex> lock(mu_);
    start = current_;
  }
  net::HttpResponse resp;
  // Waiting on the server must not hold the interpreter.
  std::optional<py::ReleaseGil> unlocked;
  if (Py_IsInitialized() && PyGILState_Check()) unlocked.emplace();
  // Tries each host at most once, wrapping around: with three hosts and start 2 the order is 2, 0,
  // 1. The local start keeps that order fixed even if another thread changes current_ meanwhile.
  for (size_t attempt = 0;; ++attempt) {
    size_t index = (start + attempt) % hosts_.size();
    req.url = hosts_[index] + path;
    try {
      resp = http_.request(req);
      // Remembers the host that answered after a failover, so later requests begin there. Any HTTP
      // status counts as an answer, errors included.
      if (attempt) {
        std::lock_guard<std::mutex> lock(mu_);
        current_ = index;
      }
      break;
    } catch (const net::HttpError& e) {
      // Only a refused connection is safe to send elsewhere: the request
      // never reached a server.
      if (e.connect_failed() && attempt + 1 < hosts_.size()) continue;
      throw ConnectionError(scrub(e.what(), auth), e.timed_out());
    }
  }
  return TextReply{resp.status, std::move(resp.body), method + (" " + req.url)};
}

Reply Transport::send(const char* method, const std::string& path, std::string& body,
                      const Credentials& auth) {
  TextReply text = send_text(method, path, body, auth);
  Reply reply;
  reply.status = text.status;
  if (text.body.empty()) return reply;
  // send_text took the GIL back on return; parsing builds no Python objects, so it is released
  // again.
  std::optional<py::ReleaseGil> unlocked;
  if (Py_IsInitialized() && PyGILState_Check()) unlocked.emplace();
  if (!json::parse_ordered(text.body, reply.body)) {
    if (text.status < 400) throw not_json(text, auth);
    reply.body = nullptr;  // a proxy's error page: the status still tells
  }
  integral_numbers(reply.body);
  return reply;
}

nb::object Transport::call_python(const char* method, const std::string& path, std::string& body,
                                  const Credentials& auth) {
  TextReply text = send_text(method, path, body, auth);
  // An error body is parsed as Json because throw_server_error reads its fields from a Reply;
  // unparsable text becomes null and yields the generic message.
  if (text.status >= 400) {
    Reply reply;
    reply.status = text.status;
    if (!json::parse_ordered(text.body, reply.body)) reply.body = nullptr;
    integral_numbers(reply.body);
    throw_server_error(reply, auth);
  }
  if (text.body.empty()) return nb::none();
  nb::object value = py::read_python(text.body, py::Numbers::kWireWholeAsInt);
  if (!value.is_valid()) throw not_json(text, auth);
  return value;
}

Reply Transport::call(const char* method, const std::string& path, std::string& body,
                      const Credentials& auth) {
  Reply reply = send(method, path, body, auth);
  if (reply.status >= 400) throw_server_error(reply, auth);
  return reply;
}

void throw_server_error(const Reply& reply, const Credentials& auth) {
  int num = 0;
  std::string text;
  if (reply.body.is_object()) {
    auto n = reply.body.find("errorNum");
    // A number sent as 1202.0 also passes, because both callers run integral_numbers first.
    if (n != reply.body.end() && n->is_number_integer()) num = n->get<int>();
    auto m = reply.body.find("errorMessage");
    if (m != reply.body.end() && m->is_string()) text = m->get<std::string>();
  }
  if (text.empty()) text = "request failed";
  text = scrub(text, auth);
  std::string message = "[HTTP " + std::to_string(reply.status) + "]";
  // Zero means no error number, so the part is left out; otherwise a message reads like "[HTTP
  // 404][ERR 1202] document not found".
  if (num) message += "[ERR " + std::to_string(num) + "]";
  message += " " + text;
  throw ServerError(message, reply.status, num, text);
}

}  // namespace kestrune::arango::driver
