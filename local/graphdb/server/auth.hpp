// HTTP Basic authentication against one configured user.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace graphdb::server {

class BasicAuth {
 public:
  // Without credentials every request is accepted.
  BasicAuth() = default;
  BasicAuth(std::string user, std::string password);

  bool enabled() const { return enabled_; }
  // `authorization` is the raw header value or nullptr when absent.
  bool accepts(const std::string* authorization) const;

 private:
  bool enabled_ = false;
  std::string expected_;  // "user:password"
};

// Standard base64 (RFC 4648, padding optional); nullopt on bad input.
std::optional<std::string> base64_decode(std::string_view in);

}  // namespace graphdb::server
