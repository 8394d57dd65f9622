// Small helpers shared by the native core: JSON in and out, hashing, UTF-8.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kcore {

using Json = nlohmann::ordered_json;

// Callers' mistakes (malformed requests, bad ids, unsafe paths). The binding
// maps std::invalid_argument to ValueError.
struct ValueError : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// Failures of the repository or the file system; mapped to RuntimeError.
struct GitError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Parses request text; malformed JSON raises ValueError naming `what`.
Json parse_request(std::string_view text, const char* what);

// Compact UTF-8 text; invalid UTF-8 in strings (file names, commit messages
// written in other encodings) is replaced rather than failing the reply.
std::string dump(const Json& value);

// Request fields: a missing or null key gives `fallback`; a present value of
// the wrong type raises ValueError.
std::string get_string(const Json& obj, const char* key, const std::string& fallback = "");
int64_t get_int(const Json& obj, const char* key, int64_t fallback);
bool get_truthy(const Json& obj, const char* key, bool fallback);

// JSON truthiness as Python's bool() sees the decoded value.
bool truthy(const Json& value);

std::string to_hex(const unsigned char* data, size_t n);
// Writes the 2 * n hex digits of `data` at `out`.
void write_hex(const unsigned char* data, size_t n, char* out);
std::string sha256_hex(std::string_view data);

// Stable 32-bit hash (MurmurHash3 x86_32) of the bytes, with a seed.
uint32_t hash32(std::string_view data, uint32_t seed = 0);

// Number of code points in UTF-8 text (Python's len() of the decoded str),
// and the byte length of the first `n` code points.
size_t utf8_length(std::string_view text);
size_t utf8_prefix_bytes(std::string_view text, size_t n);

}  // namespace kcore
