// String functions. Positions and lengths count code points; arguments
// are converted with TO_STRING first.
#include <algorithm>

#include "builtin.hpp"

namespace graphdb::aql::builtin {

Val fn_starts_with(Context&, const Function&, std::vector<Val>& a) {
  std::string text = to_text(*a[0]);
  auto starts = [&](const Json& p) {
    std::string prefix = to_text(p);
    return text.compare(0, prefix.size(), prefix) == 0 && text.size() >= prefix.size();
  };
  if (a[1]->is_array()) {
    // The text must start with at least min_match of the prefixes, 1 by default. "abc" against
    // ["a", "ab", "x"] scores 2 hits, so min_match 2 gives true and 3 gives false.
    int64_t min_match = a.size() > 2 ? int_arg(*a[2]) : 1;
    int64_t hits = 0;
    for (const auto& p : *a[1]) hits += starts(p);
    return V(hits >= min_match);
  }
  return V(starts(*a[1]));
}

static void append_concat(const Json& v, std::string& out) {
  if (!v.is_null()) out += to_text(v);
}

Val fn_concat(Context&, const Function&, std::vector<Val>& a) {
  std::string out;
  if (a.size() == 1 && a[0]->is_array()) {
    for (const auto& x : *a[0]) append_concat(x, out);
  } else {
    for (auto& v : a) append_concat(*v, out);
  }
  return V(out);
}

Val fn_concat_separator(Context&, const Function&, std::vector<Val>& a) {
  std::string sep = to_text(*a[0]);
  std::vector<const Json*> parts;
  if (a.size() == 2 && a[1]->is_array()) {
    for (const auto& x : *a[1]) parts.push_back(&x);
  } else {
    for (size_t i = 1; i < a.size(); ++i) parts.push_back(a[i].get());
  }
  std::string out;
  // Turns false at the first value that is not null, so nulls get no separator: ["a", null, "b"]
  // with "-" gives "a-b". Empty strings do get one.
  bool first = true;
  for (const Json* p : parts) {
    if (p->is_null()) continue;
    if (!first) out += sep;
    first = false;
    out += to_text(*p);
  }
  return V(out);
}

Val fn_left(Context&, const Function&, std::vector<Val>& a) {
  std::string s = to_text(*a[0]);
  int64_t n = std::max<int64_t>(0, int_arg(*a[1]));
  // The result holds the byte offset of each character plus a closing entry for the end, hence the
  // minus one below. For "äbc" it is 0, 2, 3, 4, so n = 2 cuts at byte 3 and returns "äb".
  auto cp = code_points(s);
  size_t chars = cp.size() - 1;
  if (static_cast<uint64_t>(n) >= chars) return V(s);
  return V(s.substr(0, cp[n]));
}

Val fn_right(Context&, const Function&, std::vector<Val>& a) {
  std::string s = to_text(*a[0]);
  int64_t n = std::max<int64_t>(0, int_arg(*a[1]));
  auto cp = code_points(s);
  size_t chars = cp.size() - 1;
  if (static_cast<uint64_t>(n) >= chars) return V(s);
  return V(s.substr(cp[chars - n]));
}

Val fn_substring(Context&, const Function&, std::vector<Val>& a) {
  std::string s = to_text(*a[0]);
  auto cp = code_points(s);
  int64_t chars = static_cast<int64_t>(cp.size() - 1);
  int64_t offset = int_arg(*a[1]);
  // A negative offset counts from the end and stops at the start: with 5 characters, -2 becomes 3
  // and -9 becomes 0.
  if (offset < 0) offset = std::max<int64_t>(0, chars + offset);
  if (offset >= chars) return V(std::string());
  int64_t len = chars - offset;
  if (a.size() > 2 && !a[2]->is_null()) {
    len = int_arg(*a[2]);
    // With 5 characters and offset 1, a length of -2 becomes 2 and a length of 10 is cut to 4, so
    // offset + len stays within cp.
    if (len < 0) len = std::max<int64_t>(0, chars - offset + len);  // negative: leave that many out
    len = std::min(len, chars - offset);
  }
  return V(s.substr(cp[offset], cp[offset + len] - cp[offset]));
}

Val fn_length(Context&, const Function&, std::vector<Val>& a) {
  const Json& v = *a[0];
  switch (type_rank(v)) {
    case 0: return V(0);
    case 1: return V(v.get<bool>() ? 1 : 0);
    case 2: return V(static_cast<int64_t>(length_in_chars(to_text(v))));
    case 3: return V(static_cast<int64_t>(length_in_chars(v.get_ref<const std::string&>())));
    default: return V(static_cast<int64_t>(v.size()));
  }
}

// Lower/upper case mapping of the Latin, Greek and Cyrillic letters
// (without ICU; other scripts are returned unchanged).
static uint32_t lower_cp(uint32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 32;
  if ((c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 32;
  if (c >= 0x100 && c <= 0x17F && c != 0x130 && c != 0x131 && c != 0x138 && c != 0x149 && c != 0x17F) {
    // Outside these two ranges an even code moves up by one, inside them an odd one: 0x100 becomes
    // 0x101 and 0x139 becomes 0x13A.
    bool odd_upper = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
    if (odd_upper ? (c % 2 == 1) : (c % 2 == 0)) return c + 1;
    return c;
  }
  if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 32;
  if (c >= 0x410 && c <= 0x42F) return c + 32;
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  return c;
}

static uint32_t upper_cp(uint32_t c) {
  if (c >= 'a' && c <= 'z') return c - 32;
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return c - 32;
  // Asks lower_cp whether the code before maps to c, which keeps the pair rules in one place:
  // 0x101 gives 0x100.
  if (c >= 0x100 && c <= 0x17F && lower_cp(c - 1) == c) return c - 1;
  if (c >= 0x3B1 && c <= 0x3CB && c != 0x3C2) return c - 32;
  if (c >= 0x430 && c <= 0x44F) return c - 32;
  if (c >= 0x450 && c <= 0x45F) return c - 80;
  return c;
}

static std::string map_case(const std::string& s, uint32_t (*fn)(uint32_t)) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = s[i];
    // The lead byte gives the sequence length. The next line shortens a sequence cut off by the
    // end of the string, so nothing beyond it is read.
    int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : 4;
    if (i + len > s.size()) len = static_cast<int>(s.size() - i);
    uint32_t cp = len == 1 ? c : (c & (0xFF >> (len + 1)));
    for (int k = 1; k < len; ++k) cp = (cp << 6) | (s[i + k] & 0x3F);
    // Only one- and two-byte sequences are mapped. The mapped letters stay below 0x800, so two
    // bytes are enough to write them back.
    uint32_t m = len <= 2 ? fn(cp) : cp;
    if (m == cp) {
      out.append(s, i, len);
    } else if (m < 0x80) {
      out += char(m);
    } else {
      out += char(0xC0 | (m >> 6));
      out += char(0x80 | (m & 0x3F));
    }
    i += len;
  }
  return out;
}

Val fn_lower(Context&, const Function&, std::vector<Val>& a) { return V(map_case(to_text(*a[0]), lower_cp)); }
Val fn_upper(Context&, const Function&, std::vector<Val>& a) { return V(map_case(to_text(*a[0]), upper_cp)); }

Val fn_contains(Context&, const Function&, std::vector<Val>& a) {
  std::string text = to_text(*a[0]);
  std::string search = to_text(*a[1]);
  bool return_index = a.size() > 2 && truthy(*a[2]);
  size_t at = text.find(search);
  if (!return_index) return V(at != std::string::npos);
  if (at == std::string::npos) return V(-1);
  // find gives a byte position, and counting the characters before it makes it a character index:
  // in "äbc", "b" is at byte 2 and the result is 1.
  return V(static_cast<int64_t>(length_in_chars(text.substr(0, at))));
}

Val fn_regex_test(Context& ctx, const Function& f, std::vector<Val>& a) {
  std::string text = to_text(*a[0]);
  std::string pattern = to_text(*a[1]);
  bool icase = a.size() > 2 && truthy(*a[2]);
  const re2::RE2* re = ctx.regex(pattern, icase);
  if (!re) {
    ctx.warn(err::kQueryInvalidRegex, std::string("invalid regex value in call to function '") + f.name + "()'");
    return null_val();
  }
  // PartialMatch accepts a match anywhere in the text; a pattern meant for the whole text needs
  // its own ^ and $.
  return V(re2::RE2::PartialMatch(text, *re));
}


}  // namespace graphdb::aql::builtin
