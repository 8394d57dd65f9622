/*
 * Turns Json trees, strings and doubles into JSON text appended to a caller's buffer. write_tree
 * recurses through a tree, and one flag selects the Python form or the compact form for
 * separators, strings and non-finite floats. Both string writers share append_literal, which
 * copies plain runs whole and calls an escape callback only at the byte that ended a run. The
 * UTF-8 checks rest on utf8_sequence, and write_text uses them to repair a string first, because
 * append_utf8_string does no checking of its own.
 */
#include "kestrune/core/json/text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

namespace kestrune::json {
namespace {

inline void append_escape(std::string& out, std::uint32_t c) {
  char buf[kMaxEscape];
  out.append(buf, static_cast<std::size_t>(write_escape(buf, c) - buf));
}

// Length of a valid UTF-8 sequence starting at s[i], or 0.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  std::size_t n;
  std::uint32_t cp;
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) { n = 2; cp = c & 0x1F; }
  else if ((c & 0xF0) == 0xE0) { n = 3; cp = c & 0x0F; }
  else if ((c & 0xF8) == 0xF0) { n = 4; cp = c & 0x07; }
  else return 0;
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Rejects overlong forms, surrogates and values past the Unicode range, which the bit tests
  // above let through: C0 80 decodes to 0 with n == 2, and ED A0 80 to 0xD800.
  if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return n;
}

void write_text(std::string& out, const std::string& s) {
  if (valid_utf8(s)) {
    append_utf8_string(out, s);
    return;
  }
  std::string repaired;
  append_valid_utf8(repaired, s);
  append_utf8_string(out, repaired);
}

// The tree writer of both forms: json.dumps' (Python: ", " and ": ",
// ensure_ascii, NaN/Infinity, keys sorted when asked) and the compact wire
// form (UTF-8, text repaired, non-finite floats as null).
void write_tree(std::string& out, const Json& v, bool python, bool sort_keys) {
  const std::string_view separator = python ? ", " : ",", colon = python ? ": " : ":";
  auto text = [&out, python](const std::string& s) { python ? append_ascii_string(out, s) : write_text(out, s); };
  switch (v.type()) {
    case Json::value_t::null: out += "null"; return;
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
    case Json::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); return;
    // Read as unsigned, because a value above INT64_MAX would come out negative through the signed
    // case.
    case Json::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); return;
    case Json::value_t::number_float: {
      double d = v.get<double>();
      if (std::isfinite(d)) append_float_repr(out, d);
      else if (!python) out += "null";
      else if (std::isnan(d)) out += "NaN";
      else out += d > 0 ? "Infinity" : "-Infinity";
      return;
    }
    case Json::value_t::string: text(v.get_ref<const std::string&>()); return;
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += separator;
        first = false;
        write_tree(out, item, python, sort_keys);
      }
      out.push_back(']');
      return;
    }
    case Json::value_t::object: {
      // Pointers into the tree, so sorting reorders this list and neither copies nor changes the
      // members; v must stay unmodified while they are in use.
      std::vector<std::pair<const std::string*, const Json*>> members;
      members.reserve(v.size());
      for (auto it = v.begin(); it != v.end(); ++it) members.emplace_back(&it.key(), &it.value());
      // Comparing UTF-8 bytes gives code point order, the order in which Python sorts str keys.
      if (sort_keys)
        std::stable_sort(members.begin(), members.end(), [](auto& a, auto& b) { return *a.first < *b.first; });
      out.push_back('{');
      bool first = true;
      for (auto& [key, item] : members) {
        if (!first) out += separator;
        first = false;
        text(*key);
        out += colon;
        write_tree(out, *item, python, sort_keys);
      }
      out.push_back('}');
      return;
    }
    default: out += "null"; return;
  }
}

// A string literal: runs of `kind` copied whole; at each byte that ends a
// run, `escape(out, s, i)` writes what stands there and returns where the
// next run starts.
template <Run kind, class Escape>
void append_literal(std::string& out, std::string_view s, Escape escape) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t run = plain_run<kind>(s.data() + i, s.size() - i);
    out.append(s.data() + i, run);
    i += run;
    // escape must return an index past i, or the loop would stand still. After a cut-off sequence
    // the index may lie past s.size(), which just ends the loop.
    if (i < s.size()) i = escape(out, s, i);
  }
  out.push_back('"');
}

}  // namespace

void append_ascii_string(std::string& out, std::string_view s) {
  append_literal<Run::kAscii>(out, s, [](std::string& to, std::string_view text, std::size_t i) {
    // Decode one UTF-8 sequence (leniently: the text came from a str or a
    // parser that checked it) and escape its code point.
    unsigned char c = static_cast<unsigned char>(text[i]);
    std::uint32_t cp;
    std::size_t len;
    if (c < 0x80) { cp = c; len = 1; }
    else if ((c >> 5) == 0x6) { cp = c & 0x1f; len = 2; }
    else if ((c >> 4) == 0xe) { cp = c & 0x0f; len = 3; }
    else { cp = c & 0x07; len = 4; }
    for (std::size_t j = 1; j < len && i + j < text.size(); ++j)
      cp = (cp << 6) | (static_cast<unsigned char>(text[i + j]) & 0x3f);
    append_escape(to, cp);
    return i + len;
  });
}

void append_utf8_string(std::string& out, std::string_view s) {
  append_literal<Run::kUtf8>(out, s, [](std::string& to, std::string_view text, std::size_t i) {
    append_escape(to, static_cast<unsigned char>(text[i]));
    return i + 1;
  });
}

std::size_t valid_utf8_prefix(std::string_view s) {
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {  // ASCII words first
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if (w & scan_detail::kHigh) break;
  }
  // i is on a character boundary here, as only whole ASCII words were skipped; the word that broke
  // the loop and the tail are checked sequence by sequence.
  while (i < s.size()) {
    std::size_t n = utf8_sequence(s, i);
    if (n == 0) return i;
    i += n;
  }
  return i;
}

bool valid_utf8(std::string_view s) { return valid_utf8_prefix(s) == s.size(); }

void append_valid_utf8(std::string& out, std::string_view s) {
  if (valid_utf8(s)) {
    out.append(s);
    return;
  }
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = utf8_sequence(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Only one byte is skipped, so decoding restarts at the very next one: E2 82 before 'A'
      // gives two U+FFFD and keeps the 'A'.
      ++i;
    } else {
      out.append(s.data() + i, n);
      i += n;
    }
  }
}

char* write_float_repr(char* out, double d) {
  // Shortest round-trip digits, then Python's layout: fixed notation when
  // -4 <= exponent < 16, scientific otherwise.
  char buf[32];
  // d must be finite: the digit loop below runs until it meets an 'e', which the text of inf or
  // nan lacks.
  const char* end = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific).ptr;
  const char* p = buf;
  if (*p == '-') {
    *out++ = '-';
    ++p;
  }
  char digits[24];
  std::size_t nd = 0;
  for (; *p != 'e'; ++p)
    if (*p != '.') digits[nd++] = *p;
  ++p;  // 'e'
  // std::from_chars takes a leading '-' but not a '+'.
  if (*p == '+') ++p;
  int exp = 0;
  std::from_chars(p, end, exp);
  while (nd > 1 && digits[nd - 1] == '0') --nd;
  auto put = [&out](const char* from, std::size_t n) {
    std::memcpy(out, from, n);
    out += n;
  };
  if (exp >= -4 && exp < 16) {
    if (exp < 0) {
      put("0.", 2);
      // 0.00015 has digits 15 and exp -4: "0.", three zeros, then 15.
      std::memset(out, '0', static_cast<std::size_t>(-exp - 1));
      out += -exp - 1;
      put(digits, nd);
    } else if (nd <= static_cast<std::size_t>(exp) + 1) {
      put(digits, nd);
      // 1500.0 has digits 15 and exp 3, so 3 + 1 - 2 = 2 zeros come before ".0".
      std::memset(out, '0', static_cast<std::size_t>(exp) + 1 - nd);
      out += static_cast<std::size_t>(exp) + 1 - nd;
      put(".0", 2);
    } else {
      // 12.5 has digits 125 and exp 1: two digits go before the point and 3 - 1 - 1 = 1 after it.
      put(digits, static_cast<std::size_t>(exp) + 1);
      *out++ = '.';
      put(digits + exp + 1, nd - static_cast<std::size_t>(exp) - 1);
    }
  } else {
    *out++ = digits[0];
    if (nd > 1) {
      *out++ = '.';
      put(digits + 1, nd - 1);
    }
    *out++ = 'e';
    *out++ = exp < 0 ? '-' : '+';
    int mag = exp < 0 ? -exp : exp;
    // Python writes at least two exponent digits: 1e-05, but 1e+100.
    if (mag < 10) *out++ = '0';
    out = std::to_chars(out, out + 8, mag).ptr;
  }
  return out;
}

char* write_float_shortest(char* p, double d, bool keep_point) {
  char* end = std::to_chars(p, p + kFloatRoom, d).ptr;
  if (!keep_point) return end;
  // A point or an exponent already marks the text as a float: 3.0 leaves to_chars as 3 and gets
  // ".0", while 1e+16 stays as it is.
  for (char* q = p; q != end; ++q)
    if (*q == '.' || *q == 'e') return end;
  end[0] = '.';
  end[1] = '0';
  return end + 2;
}

void append_float_repr(std::string& out, double d) {
  char buf[kFloatRoom];
  out.append(buf, write_float_repr(buf, d));
}

void append_python_text(std::string& out, const Json& value, bool sort_keys) {
  write_tree(out, value, true, sort_keys);
}

std::string dump(const Json& value) {
  std::string out;
  write_tree(out, value, false, false);
  return out;
}

}  // namespace kestrune::json
