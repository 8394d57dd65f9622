// The JSON files of a model (config.json, modules.json, tokenizer.json, a
// safetensors header, a model hub's file list): outside input, read as
// strict UTF-8 with a bound on nesting, and refused with an error that names
// the file and says what is wrong.
#pragma once

#include "lib/util.hpp"

#include <string>
#include <string_view>

namespace kcore::model {

// ValueError "<what> is not valid UTF-8 (byte N)" unless `text` is UTF-8.
void check_utf8(std::string_view text, const std::string& what);

// ValueError "<what> nests JSON deeper than N levels" once `depth` (of an
// array or object being opened) passes the core's JSON depth limit.
void check_json_depth(int depth, const std::string& what);

// The JSON text `text` of the file `what`: ValueError naming it when it is
// not UTF-8, not JSON, or nested too deeply.
Json parse_json_file(std::string_view text, const std::string& what);

// Text of a JSON library error fit for a message: its bytes outside ASCII
// (the library quotes what it read, which may be any bytes) become '?'.
std::string printable(std::string_view text);

}  // namespace kcore::model
