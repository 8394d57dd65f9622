// Helpers shared by the files that implement AQL functions (internal).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "../memory_account.hpp"
#include "../value.hpp"
#include "context.hpp"
#include "functions.hpp"

namespace graphdb::aql::builtin {

inline Val V(Json j) { return make_freeing_shared<const Json>(std::move(j)); }
inline Val null_val() {
  static const Val n = std::make_shared<const Json>();
  return n;
}
// A number argument as an integer, clamped to +-9e15.
int64_t int_arg(const Json& v);
// Byte offsets of the code points of valid UTF-8 text, plus the end.
std::vector<size_t> code_points(const std::string& s);
size_t length_in_chars(const std::string& s);

using Impl = Val(Context&, const Function&, std::vector<Val>&);
Impl fn_date_now;
Impl fn_date_iso8601;
Impl fn_starts_with;
Impl fn_concat;
Impl fn_concat_separator;
Impl fn_left;
Impl fn_right;
Impl fn_substring;
Impl fn_length;
Impl fn_lower;
Impl fn_upper;
Impl fn_contains;
Impl fn_regex_test;

}  // namespace graphdb::aql::builtin
