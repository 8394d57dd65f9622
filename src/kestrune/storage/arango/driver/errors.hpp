// Errors of the ArangoDB driver.
//
// Messages never carry credentials: the transport redacts them before an
// error is built.
#pragma once

#include <stdexcept>
#include <string>

#include "kestrune/core/api.hpp"

namespace kestrune::arango::driver {

// The server answered with an error status. `error_num` is ArangoDB's error
// number (0 when the body carried none, e.g. for HEAD requests).
class KESTRUNE_API ServerError : public std::runtime_error {
 public:
  ServerError(const std::string& message, long http_status, int error_num,
              std::string error_message)
      : std::runtime_error(message),
        http_status_(http_status),
        error_num_(error_num),
        error_message_(std::move(error_message)) {}

  long http_status() const { return http_status_; }
  int error_num() const { return error_num_; }
  const std::string& error_message() const { return error_message_; }

 private:
  long http_status_;
  int error_num_;
  std::string error_message_;
};

// No HTTP answer: refused, reset, timed out, TLS failure, or a reply that is
// not the JSON the API promises.
class KESTRUNE_API ConnectionError : public std::runtime_error {
 public:
  ConnectionError(const std::string& message, bool timed_out)
      : std::runtime_error(message), timed_out_(timed_out) {}
  bool timed_out() const { return timed_out_; }

 private:
  bool timed_out_;
};

}  // namespace kestrune::arango::driver
