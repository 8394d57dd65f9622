// The stored form of a baseline's text ("content_zlib_b64"): the UTF-8
// bytes compressed as one zlib stream (RFC 1950, level 3) and written in
// standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks).
//
// Decoding follows the lenient reading of the stored form: characters
// outside the Base64 alphabet are skipped, a complete padding ends the data
// (what follows it is ignored), a missing or short padding is an error, the
// zlib stream must be complete and pass its Adler-32 check (bytes after its
// end are ignored), and the result must be strict UTF-8 (no surrogates, no
// overlong forms, nothing past U+10FFFF). Error texts never quote the
// payload.
//
// Plain C++ on byte strings; nothing here touches Python.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "kestrune/core/api.hpp"

namespace kestrune::indexer {

// Encodes texts one after another, reusing one deflate state (whose set-up
// costs more than compressing a small file). Not thread-safe: one encoder
// per thread.
class KESTRUNE_API PayloadEncoder {
 public:
  // Throws std::runtime_error when zlib cannot set up its state.
  PayloadEncoder();
  ~PayloadEncoder();
  PayloadEncoder(const PayloadEncoder&) = delete;
  PayloadEncoder& operator=(const PayloadEncoder&) = delete;

  // The stored form of `utf8`. Throws std::runtime_error on a zlib failure.
  std::string encode(std::string_view utf8);

 private:
  z_stream stream_{};
  std::string compressed_;  // scratch, kept between calls
};

// Result of decoding one stored payload: `ok` with the text, or the reason.
struct DecodedPayload {
  bool ok = false;
  std::string text;   // UTF-8, when ok
  std::string error;  // when not ok
};

// Reverses PayloadEncoder::encode for any `ascii` payload; never throws
// except std::bad_alloc.
KESTRUNE_API DecodedPayload decode_payload(std::string_view ascii);

// The three steps of decode_payload. Each returns false and sets `error`
// (leaving `out` unspecified) on bad input.
KESTRUNE_API bool base64_decode_lenient(std::string_view in, std::string& out, std::string& error);
KESTRUNE_API bool inflate_zlib(std::string_view in, std::string& out, std::string& error);
KESTRUNE_API bool check_utf8(std::string_view bytes, std::string& error);

}  // namespace kestrune::indexer
