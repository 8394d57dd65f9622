// The AQL value model over JSON: type order, comparison, equality,
// truthiness and the conversions TO_NUMBER / TO_STRING.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "database.hpp"

namespace graphdb {

// null < bool < number < string < array < object.
int type_rank(const Json& v);

// Total order of AQL values: negative, zero or positive. Strings compare by
// code point (byte order of UTF-8); the server's ICU collation may order
// mixed-case strings differently. Missing array elements and object
// attributes count as null, so [] == [null] and {} == {"a": null}.
int compare_values(const Json& a, const Json& b);
inline bool values_equal(const Json& a, const Json& b) { return compare_values(a, b) == 0; }

// An encoding with enc(a) == enc(b) exactly when values_equal(a, b); used
// for hashing (DISTINCT, COLLECT groups, index keys).
void append_canonical(const Json& v, std::string& out);
std::string canonical(const Json& v);

bool truthy(const Json& v);

// TO_NUMBER rules; non-finite results become 0.
double to_number(const Json& v);
// A number as JSON: integral values within 2^53 become integers;
// NaN and infinities become null.
Json number_value(double d);
// Shortest text of a number ("123", "1.23", "2e-7").
std::string number_to_text(double d);
// TO_STRING rules: null -> "", booleans, numbers, compact JSON otherwise.
std::string to_text(const Json& v);
// Compact JSON text that never throws on invalid UTF-8.
std::string dump_compact(const Json& v);

// Nesting of JSON values: a scalar has depth 0, [] and {} depth 1, [[1]]
// depth 2. Every value the server reads (bodies, bind parameters) or
// stores stays within the limit, which keeps the recursion of comparing,
// copying and writing values bounded.
//
// The limit can only be lowered from the default: a data directory is read
// back with kMaxStoredNesting whatever the limit of the run that wrote it,
// so every document a server acknowledged loads again.
inline constexpr size_t kMaxStoredNesting = 10'000;
inline constexpr size_t kDefaultMaxNesting = kMaxStoredNesting;
size_t max_nesting();
void set_max_nesting(size_t levels);  // at start-up, before serving; at most kMaxStoredNesting
// True when `v` nests deeper than `limit` (iterative: any depth is safe).
bool nesting_exceeds(const Json& v, size_t limit);
// The error for a value nested too deeply (600, HTTP 400).
ArangoError nesting_error();

// A number converted to an integer within [lo, hi]: truncated toward zero,
// clamped at the bounds (NaN becomes 0 clamped), never wrapping.
int64_t clamp_to_int(double d, int64_t lo = INT64_MIN, int64_t hi = INT64_MAX);

// "null", "bool", "number", "string", "array", "object".
const char* type_name(const Json& v);

}  // namespace graphdb
