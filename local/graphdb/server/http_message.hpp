// HTTP/1.1 request and response values exchanged between the connection
// layer and the API handlers.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace graphdb::server {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;  // upper case as sent ("GET", "POST", ...)
  std::string path;    // raw path, still percent-encoded, without the query
  std::string query;   // raw query string without '?'
  HeaderList headers;  // names lower-cased
  std::string body;

  // First value of a header (name lower case), or nullptr.
  const std::string* header(std::string_view name) const;
};

struct HttpResponse {
  int status = 200;
  HeaderList headers;
  std::string body;
  std::string content_type = "application/json; charset=utf-8";
};

// "%41b+c" -> "Ab+c"; with plus_is_space (query strings) '+' becomes ' '.
// Malformed escapes are kept literally.
std::string percent_decode(std::string_view s, bool plus_is_space = false);
// As percent_decode, but nullopt when an escape is malformed ("%zz", "%4").
std::optional<std::string> percent_decode_strict(std::string_view s, bool plus_is_space = false);

// Decoded value of a query parameter, or nullptr when absent.
struct QueryParams {
  explicit QueryParams(std::string_view raw);
  bool malformed = false;  // some name or value had a malformed escape
  const std::string* get(std::string_view name) const;
  // "true"/"1"/"yes" -> true, "false"/"0"/"no" -> false, else def.
  bool flag(std::string_view name, bool def) const;
  std::vector<std::pair<std::string, std::string>> items;
};

std::string_view reason_phrase(int status);

}  // namespace graphdb::server
