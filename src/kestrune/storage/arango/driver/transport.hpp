// The HTTP layer of the ArangoDB driver: one base URL per host, Basic
// authentication, JSON bodies, error envelopes turned into ServerError.
//
// A Transport is shared by a driver client and every handle made from it;
// it is thread-safe. Requests release the GIL while they wait on the network
// when the calling thread holds it.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nanobind/nanobind.h>
#include <nlohmann/json.hpp>

#include "kestrune/core/api.hpp"
#include "kestrune/core/net/http.hpp"

namespace kestrune::arango::driver {

using Json = nlohmann::ordered_json;

struct Credentials {
  std::string username;
  std::string password;
};

struct Reply {
  long status = 0;
  Json body;  // null when the reply had no body
};

// A reply whose body the caller reads itself.
struct TextReply {
  long status = 0;
  std::string body;
  std::string request;  // "METHOD url", for error texts
};

class KESTRUNE_API Transport {
 public:
  // `hosts`: base URLs such as "http://127.0.0.1:8529"; at least one.
  // `timeout`: seconds for connecting and for each whole request; <= 0 none.
  Transport(std::vector<std::string> hosts, double timeout);

  // Sends one request to `path` (which starts with "/", query included).
  // Transport failures throw ConnectionError. Any HTTP status is returned.
  // `body` is lent to the request and handed back unchanged, so that a
  // caller can keep one large buffer (and its pages) across requests.
  Reply send(const char* method, const std::string& path, std::string& body,
             const Credentials& auth);

  // Like send(), but an error status (>= 400) throws ServerError.
  Reply call(const char* method, const std::string& path, std::string& body,
             const Credentials& auth);

  // Like call(), but the body becomes Python values in one pass (None when
  // empty). Needs the GIL; releases it while waiting on the network.
  nanobind::object call_python(const char* method, const std::string& path, std::string& body,
                               const Credentials& auth);

  // Like send(), with the body left as text.
  TextReply send_text(const char* method, const std::string& path, std::string& body,
                      const Credentials& auth);

  const std::vector<std::string>& hosts() const { return hosts_; }
  double timeout() const { return timeout_; }
  void close();

 private:
  std::vector<std::string> hosts_;
  double timeout_;
  net::HttpClient http_;
  std::mutex mu_;
  size_t current_ = 0;  // index of the host in use; moves on after a refused connect
};

// Builds the ServerError of an error reply (message "[HTTP s][ERR n] text").
[[noreturn]] KESTRUNE_API void throw_server_error(const Reply& reply, const Credentials& auth);

// Percent-encodes a document key for a URL path. Keys with "/" (a document
// id, not a key) and empty keys are refused with std::invalid_argument.
KESTRUNE_API std::string encode_key(std::string_view key);

KESTRUNE_API std::string base64(std::string_view data);

}  // namespace kestrune::arango::driver
