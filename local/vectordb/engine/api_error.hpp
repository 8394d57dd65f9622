// The error every engine operation reports: the HTTP status a REST reply
// carries and the text of its "status.error" member, in the server's words.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace vectordb {

class ApiError : public std::runtime_error {
 public:
  ApiError(int status, const std::string& message) : std::runtime_error(message), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

// 400 "Format error in JSON body: ..." for bodies that do not fit the schema.
[[noreturn]] inline void format_error(const std::string& what) {
  throw ApiError(400, "Format error in JSON body: " + what);
}

// 422 "Validation error in JSON body: [...]" for schema-valid but out-of-range values.
[[noreturn]] inline void validation_error(const std::string& what) {
  throw ApiError(422, "Validation error in JSON body: [" + what + "]");
}

// Whether a JSON value is a whole number >= 0 (parsed or built in code).
template <typename J>
bool is_unsigned_integer(const J& v) {
  return v.is_number_unsigned() || (v.is_number_integer() && v.template get<int64_t>() >= 0);
}

}  // namespace vectordb
