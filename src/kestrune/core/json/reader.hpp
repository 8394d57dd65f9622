// The one JSON reader of the code base: a single pass over the text that
// reports each value to a handler, with no tree in between.
//
// The handler decides what to build (Python objects, nlohmann values, or just
// the few fields a caller needs); the reader owns the grammar (RFC 8259),
// strict UTF-8, escapes and surrogate pairs, number scanning and the depth
// limit shared by every reader and writer (limits.hpp).
//
// Header-only and free of Python, so the local servers can use it too.
//
// A handler provides these members; each returns false to stop the read
// (read() then returns false with error.message == kStoppedByHandler):
//   bool on_null();
//   bool on_bool(bool v);
//   bool on_int(std::int64_t v);             // an integer that fits int64
//   bool on_big_int(std::string_view text);  // an integer that does not
//   bool on_double(double v, std::string_view text);  // correctly rounded;
//                                            // +-inf when beyond double's range
//   bool on_string(std::string_view utf8, bool ascii);
//   bool on_key(std::string_view utf8, bool ascii);
//   bool begin_object();
//   bool end_object(std::size_t members);
//   bool begin_array();
//   bool end_array(std::size_t items);
// String views are valid only during the call.
#pragma once

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "kestrune/core/json/limits.hpp"
#include "kestrune/core/json/scan.hpp"

namespace kestrune::json {

struct ReadOptions {
  // Containers may nest this deep; one more is an error (kNestedTooDeeply).
  int max_depth = kMaxDepth;
  // Accept NaN, Infinity and -Infinity as numbers, as json.loads does.
  bool allow_nan = false;
};

struct ReadError {
  const char* message = nullptr;  // static text; kNestedTooDeeply for depth
  std::size_t offset = 0;         // byte offset where reading stopped
};

inline constexpr const char* kStoppedByHandler = "stopped by handler";

namespace detail {

inline bool is_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

template <class Handler>
class Reader {
 public:
  Reader(std::string_view text, Handler& handler, const ReadOptions& options)
      : p_(text.data()), begin_(text.data()), end_(text.data() + text.size()),
        h_(handler), options_(options) {}

  bool run(ReadError& error) {
    skip_space();
    bool ok = value(0);
    if (ok) {
      skip_space();
      if (p_ != end_) ok = fail("trailing characters after the JSON value");
    } else if (!error_) {
      error_ = "unexpected end of input";
    }
    if (!ok) {
      error.message = error_;
      error.offset = static_cast<std::size_t>(p_ - begin_);
    }
    return ok;
  }

 private:
  bool fail(const char* message) {
    if (!error_) error_ = message;
    return false;
  }
  bool stopped() { return fail(kStoppedByHandler); }

  void skip_space() {
    while (p_ < end_ && is_space(*p_)) ++p_;
  }

  bool value(int depth) {
    if (p_ >= end_) return fail("unexpected end of input");
    switch (*p_) {
      case '{': return object(depth + 1);
      case '[': return array(depth + 1);
      case '"': {
        std::string_view s;
        bool ascii;
        if (!string(s, ascii)) return false;
        return h_.on_string(s, ascii) || stopped();
      }
      case 't': return literal("true", 4) && (h_.on_bool(true) || stopped());
      case 'f': return literal("false", 5) && (h_.on_bool(false) || stopped());
      case 'n': return literal("null", 4) && (h_.on_null() || stopped());
      case 'N':
        if (!options_.allow_nan) break;
        return literal("NaN", 3) &&
               (h_.on_double(std::numeric_limits<double>::quiet_NaN(), "NaN") || stopped());
      case 'I':
        if (!options_.allow_nan) break;
        return literal("Infinity", 8) &&
               (h_.on_double(std::numeric_limits<double>::infinity(), "Infinity") || stopped());
      default:
        if (*p_ == '-' || is_digit(*p_)) return number();
        break;
    }
    return fail("unexpected character");
  }

  bool literal(const char* word, std::size_t n) {
    if (static_cast<std::size_t>(end_ - p_) < n || std::memcmp(p_, word, n) != 0)
      return fail("invalid literal");
    p_ += n;
    return true;
  }

  bool object(int depth) {
    if (depth > options_.max_depth) return fail(kNestedTooDeeply);
    ++p_;
    if (!h_.begin_object()) return stopped();
    skip_space();
    std::size_t members = 0;
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      return h_.end_object(0) || stopped();
    }
    for (;;) {
      if (p_ >= end_) return fail("unexpected end of input");
      if (*p_ != '"') return fail("expected a string as object key");
      std::string_view k;
      bool ascii;
      if (!string(k, ascii)) return false;
      if (!h_.on_key(k, ascii)) return stopped();
      skip_space();
      if (p_ >= end_ || *p_ != ':') return fail("expected ':' after object key");
      ++p_;
      skip_space();
      if (!value(depth)) return false;
      ++members;
      skip_space();
      if (p_ >= end_) return fail("unexpected end of input");
      if (*p_ == ',') {
        ++p_;
        skip_space();
        continue;
      }
      if (*p_ == '}') {
        ++p_;
        return h_.end_object(members) || stopped();
      }
      return fail("expected ',' or '}' in object");
    }
  }

  bool array(int depth) {
    if (depth > options_.max_depth) return fail(kNestedTooDeeply);
    ++p_;
    if (!h_.begin_array()) return stopped();
    skip_space();
    std::size_t items = 0;
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      return h_.end_array(0) || stopped();
    }
    for (;;) {
      if (!value(depth)) return false;
      ++items;
      skip_space();
      if (p_ >= end_) return fail("unexpected end of input");
      if (*p_ == ',') {
        ++p_;
        skip_space();
        continue;
      }
      if (*p_ == ']') {
        ++p_;
        return h_.end_array(items) || stopped();
      }
      return fail("expected ',' or ']' in array");
    }
  }

  // Reads the string at p_ (on its opening quote). `out` views the input when
  // the string has no escapes, else the scratch buffer.
  bool string(std::string_view& out, bool& ascii) {
    const char* run = ++p_;
    ascii = true;
    bool escaped = false;
    for (;;) {
      p_ += plain_run<Run::kAscii>(p_, static_cast<std::size_t>(end_ - p_));  // to a byte to look at
      if (p_ >= end_) return fail("unterminated string");
      unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        if (escaped) {
          scratch_.append(run, p_);
          out = scratch_;
        } else {
          out = std::string_view(run, static_cast<std::size_t>(p_ - run));
        }
        ++p_;
        return true;
      }
      if (c >= 0x80) {
        ascii = false;
        if (!utf8_sequence()) return false;
        continue;
      }
      if (c < 0x20) return fail("control character in string");
      if (c != '\\') {
        ++p_;
        continue;
      }
      if (!escaped) {
        scratch_.clear();
        escaped = true;
      }
      scratch_.append(run, p_);
      if (!escape(ascii)) return false;
      run = p_;
    }
  }

  // Checks one multi-byte UTF-8 sequence at p_ (no overlong forms, no
  // surrogates, nothing above U+10FFFF) and steps over it.
  bool utf8_sequence() {
    const auto* s = reinterpret_cast<const unsigned char*>(p_);
    std::size_t left = static_cast<std::size_t>(end_ - p_);
    auto cont = [&](std::size_t i, unsigned lo = 0x80, unsigned hi = 0xBF) {
      return i < left && s[i] >= lo && s[i] <= hi;
    };
    unsigned c = s[0];
    std::size_t n;
    if (c >= 0xC2 && c <= 0xDF) {
      n = cont(1) ? 2 : 0;
    } else if (c == 0xE0) {
      n = cont(1, 0xA0) && cont(2) ? 3 : 0;
    } else if (c == 0xED) {
      n = cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
    } else if (c >= 0xE1 && c <= 0xEF) {
      n = cont(1) && cont(2) ? 3 : 0;
    } else if (c == 0xF0) {
      n = cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
    } else if (c >= 0xF1 && c <= 0xF3) {
      n = cont(1) && cont(2) && cont(3) ? 4 : 0;
    } else if (c == 0xF4) {
      n = cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
    } else {
      n = 0;
    }
    if (n == 0) return fail("invalid UTF-8 in string");
    p_ += n;
    return true;
  }

  bool escape(bool& ascii) {
    ++p_;  // the backslash
    if (p_ >= end_) return fail("unterminated string");
    char e = *p_++;
    switch (e) {
      case '"': scratch_.push_back('"'); return true;
      case '\\': scratch_.push_back('\\'); return true;
      case '/': scratch_.push_back('/'); return true;
      case 'b': scratch_.push_back('\b'); return true;
      case 'f': scratch_.push_back('\f'); return true;
      case 'n': scratch_.push_back('\n'); return true;
      case 'r': scratch_.push_back('\r'); return true;
      case 't': scratch_.push_back('\t'); return true;
      case 'u': break;
      default: return fail("invalid escape in string");
    }
    unsigned code;
    if (!hex4(code)) return false;
    if (code >= 0xDC00 && code <= 0xDFFF) return fail("lone surrogate in string");
    if (code >= 0xD800 && code <= 0xDBFF) {
      unsigned low;
      if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return fail("lone surrogate in string");
      p_ += 2;
      if (!hex4(low)) return false;
      if (low < 0xDC00 || low > 0xDFFF) return fail("lone surrogate in string");
      code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
    }
    if (code >= 0x80) ascii = false;
    append_utf8(code);
    return true;
  }

  bool hex4(unsigned& code) {
    if (end_ - p_ < 4) return fail("invalid \\u escape in string");
    code = 0;
    for (int i = 0; i < 4; ++i) {
      char c = *p_++;
      unsigned d;
      if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
      else return fail("invalid \\u escape in string");
      code = code << 4 | d;
    }
    return true;
  }

  void append_utf8(unsigned code) {
    if (code < 0x80) {
      scratch_.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
      scratch_.push_back(static_cast<char>(0xC0 | code >> 6));
      scratch_.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
      scratch_.push_back(static_cast<char>(0xE0 | code >> 12));
      scratch_.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      scratch_.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
      scratch_.push_back(static_cast<char>(0xF0 | code >> 18));
      scratch_.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
      scratch_.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      scratch_.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
  }

  bool number() {
    const char* start = p_;
    bool negative = *p_ == '-';
    if (negative) {
      ++p_;
      if (options_.allow_nan && p_ < end_ && *p_ == 'I') {
        if (!literal("Infinity", 8)) return false;
        return h_.on_double(-std::numeric_limits<double>::infinity(), "-Infinity") || stopped();
      }
    }
    if (p_ >= end_ || !is_digit(*p_)) return fail("invalid number");
    std::uint64_t magnitude = 0;
    const char* digits = p_;
    if (*p_ == '0') {
      ++p_;
    } else {
      p_ += digit_run(p_, static_cast<std::size_t>(end_ - p_));
      for (const char* d = digits; d < p_; ++d)
        magnitude = magnitude * 10 + static_cast<unsigned>(*d - '0');  // wraps past 19 digits: unused then
    }
    std::size_t ndigits = static_cast<std::size_t>(p_ - digits);
    bool real = false;
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      std::size_t n = digit_run(p_, static_cast<std::size_t>(end_ - p_));
      if (n == 0) return fail("invalid number");
      p_ += n;
      real = true;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      std::size_t n = digit_run(p_, static_cast<std::size_t>(end_ - p_));
      if (n == 0) return fail("invalid number");
      p_ += n;
      real = true;
    }
    std::string_view text(start, static_cast<std::size_t>(p_ - start));
    if (!real) {
      constexpr std::uint64_t kMaxPositive = std::numeric_limits<std::int64_t>::max();
      if (ndigits <= 19 && magnitude <= kMaxPositive + (negative ? 1 : 0)) {
        std::int64_t v = negative ? static_cast<std::int64_t>(0 - magnitude)
                                  : static_cast<std::int64_t>(magnitude);
        return h_.on_int(v) || stopped();
      }
      return h_.on_big_int(text) || stopped();
    }
    double d = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
    (void)end;
    if (ec == std::errc::result_out_of_range) {
      // Beyond double's range: strtod gives +-inf or the (sub)normal limit.
      std::string copy(text);
      d = std::strtod(copy.c_str(), nullptr);
    }
    return h_.on_double(d, text) || stopped();
  }

  const char* p_;
  const char* begin_;
  const char* end_;
  Handler& h_;
  const ReadOptions& options_;
  const char* error_ = nullptr;
  std::string scratch_;
};

}  // namespace detail

// The text of a read error, "<what> at byte <offset>"; `stopped` names the
// handler's reason when the handler stopped the read.
inline std::string describe(const ReadError& error, const char* stopped) {
  const char* what = error.message == kStoppedByHandler ? stopped : error.message;
  return std::string(what) + " at byte " + std::to_string(error.offset);
}

// Reads one JSON value (surrounding whitespace allowed) from `text` and
// reports it to `handler`. Returns false on malformed text, too deep nesting
// or a handler that stopped; `error` then says why and where.
template <class Handler>
bool read(std::string_view text, Handler& handler, ReadError& error, const ReadOptions& options = {}) {
  return detail::Reader<Handler>(text, handler, options).run(error);
}

}  // namespace kestrune::json
