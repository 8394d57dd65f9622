#include "lib/wildmatch.hpp"

#include <cstring>

namespace kcore {
namespace {

// Matches one bracket expression at p (pointing at '['); on success stores
// the position after ']' in *next. A class never matches '/'.
bool match_class(const char* p, const char* pe, char ch, const char** next) {
  const char* q = p + 1;
  bool negate = false;
  if (q < pe && (*q == '!' || *q == '^')) {
    negate = true;
    ++q;
  }
  bool matched = false;
  bool first = true;
  while (q < pe && (*q != ']' || first)) {
    first = false;
    char lo = *q;
    if (lo == '\\' && q + 1 < pe) lo = *++q;
    ++q;
    char hi = lo;
    if (q + 1 < pe && *q == '-' && q[1] != ']') {
      hi = q[1];
      if (hi == '\\' && q + 2 < pe) {
        hi = q[2];
        ++q;
      }
      q += 2;
    }
    if (static_cast<unsigned char>(ch) >= static_cast<unsigned char>(lo) &&
        static_cast<unsigned char>(ch) <= static_cast<unsigned char>(hi))
      matched = true;
  }
  if (q >= pe) return false;  // unterminated: git treats the pattern as not matching
  *next = q + 1;
  return matched != negate && ch != '/';
}

bool match(const char* begin, const char* p, const char* pe, const char* t, const char* te) {
  while (p < pe) {
    switch (*p) {
      case '?':
        if (t == te || *t == '/') return false;
        ++p;
        ++t;
        break;
      case '[': {
        const char* next = nullptr;
        if (t == te || !match_class(p, pe, *t, &next)) return false;
        p = next;
        ++t;
        break;
      }
      case '*': {
        const char* q = p;
        while (q < pe && *q == '*') ++q;
        if (q - p >= 2 && (p == begin || p[-1] == '/') && (q == pe || *q == '/')) {
          if (q == pe) return true;  // trailing "/**": everything below
          // "**/": zero or more leading directories.
          for (const char* s = t;; ++s) {
            if ((s == t || s[-1] == '/') && match(begin, q + 1, pe, s, te)) return true;
            if (s == te) return false;
          }
        }
        p = q;
        if (p == pe) return std::memchr(t, '/', te - t) == nullptr;
        for (const char* s = t;; ++s) {
          if (match(begin, p, pe, s, te)) return true;
          if (s == te || *s == '/') return false;
        }
      }
      case '\\':
        if (p + 1 < pe) ++p;
        [[fallthrough]];
      default:
        if (t == te || *t != *p) return false;
        ++p;
        ++t;
    }
  }
  return t == te;
}

}  // namespace

bool wildmatch(std::string_view pattern, std::string_view text) {
  const char* p = pattern.data();
  return match(p, p, p + pattern.size(), text.data(), text.data() + text.size());
}

}  // namespace kcore
