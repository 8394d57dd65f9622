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

// Results as git's matcher has them: the two abort codes cut the search
// short, which keeps matching polynomial for patterns full of stars (the
// patterns come from the repository's own ignore files).
enum Result { kNoMatch = 0, kMatch = 1, kAbortAll = -1, kAbortToStarStar = -2 };

int match(const char* begin, const char* p, const char* pe, const char* t, const char* te) {
  while (p < pe) {
    if (t == te && *p != '*') return kAbortAll;
    switch (*p) {
      case '?':
        if (*t == '/') return kNoMatch;
        ++p;
        ++t;
        break;
      case '[': {
        const char* next = nullptr;
        if (!match_class(p, pe, *t, &next)) return kNoMatch;
        p = next;
        ++t;
        break;
      }
      case '*': {
        const char* q = p;
        while (q < pe && *q == '*') ++q;
        bool crosses_slash = false;
        if (q - p >= 2 && (p == begin || p[-1] == '/') && (q == pe || *q == '/')) {
          if (q == pe) return kMatch;  // trailing "/**": everything below
          // "**/" standing for no directory at all.
          if (match(begin, q + 1, pe, t, te) == kMatch) return kMatch;
          crosses_slash = true;
        }
        p = q;
        if (p == pe) return crosses_slash || std::memchr(t, '/', te - t) == nullptr ? kMatch : kAbortToStarStar;
        for (const char* s = t; s < te; ++s) {
          if (!crosses_slash && *s == '/') return kAbortToStarStar;
          int r = match(begin, p, pe, s, te);
          if (r != kNoMatch && (!crosses_slash || r != kAbortToStarStar)) return r;
        }
        return kAbortAll;
      }
      case '\\':
        if (p + 1 < pe) ++p;
        [[fallthrough]];
      default:
        if (*t != *p) return kNoMatch;
        ++p;
        ++t;
    }
  }
  return t == te ? kMatch : kNoMatch;
}

}  // namespace

bool wildmatch(std::string_view pattern, std::string_view text) {
  const char* p = pattern.data();
  return match(p, p, p + pattern.size(), text.data(), text.data() + text.size()) == kMatch;
}

}  // namespace kcore
