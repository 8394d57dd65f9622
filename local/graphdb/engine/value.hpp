// The AQL value model over JSON: type order, comparison, equality,
// truthiness and the conversions TO_NUMBER / TO_STRING.
#pragma once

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

// "null", "bool", "number", "string", "array", "object".
const char* type_name(const Json& v);

}  // namespace graphdb
