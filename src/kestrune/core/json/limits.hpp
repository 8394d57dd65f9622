// The limits every JSON reader and writer of the core shares.
#pragma once

namespace kestrune::json {

// Deepest nesting of arrays and objects read or written; deeper input is an
// error rather than a stack overflow. Python's own json module stops near the
// same depth (its recursion limit).
inline constexpr int kMaxDepth = 1000;

// The error text for a value nested deeper than kMaxDepth.
inline constexpr const char* kNestedTooDeeply = "JSON value nested too deeply";

// The error text for a container that contains itself, as json.dumps words it.
inline constexpr const char* kCircularReference = "Circular reference detected";

}  // namespace kestrune::json
