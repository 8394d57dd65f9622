// The AQL functions the engine supports. Wrong argument types give null
// plus warning 1542 unless a rule below says otherwise.
#include "functions.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <set>
#include <unordered_map>

#include "../value.hpp"
#include "context.hpp"

namespace graphdb::aql {

namespace {

Val V(Json j) { return std::make_shared<const Json>(std::move(j)); }
Val null_val() {
  static const Val n = std::make_shared<const Json>();
  return n;
}

// Byte offsets of the code points of valid UTF-8 text, plus the end.
std::vector<size_t> code_points(const std::string& s) {
  std::vector<size_t> offs;
  offs.reserve(s.size() + 1);
  for (size_t i = 0; i < s.size(); ++i)
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) offs.push_back(i);
  offs.push_back(s.size());
  return offs;
}

size_t length_in_chars(const std::string& s) { return code_points(s).size() - 1; }

int64_t int_arg(const Json& v) {
  double d = to_number(v);
  if (d > 9e15) return 9'000'000'000'000'000LL;
  if (d < -9e15) return -9'000'000'000'000'000LL;
  return static_cast<int64_t>(d);
}

// ---- documents ------------------------------------------------------------

Json document_or_null(DocPtr d) { return d ? *d : Json(); }

Val fn_document(Context& ctx, const Function&, std::vector<Val>& a) {
  if (a.size() == 1) {
    const Json& id = *a[0];
    if (id.is_string()) return V(document_or_null(ctx.document(id.get<std::string>())));
    if (id.is_array()) {
      Json out = Json::array();
      for (const auto& x : id)
        if (x.is_string())
          if (DocPtr d = ctx.document(x.get<std::string>())) out.push_back(*d);
      return V(std::move(out));
    }
    return null_val();
  }
  if (!a[0]->is_string()) return null_val();
  std::string coll = a[0]->get<std::string>();
  auto one = [&](const std::string& k) -> DocPtr {
    auto slash = k.find('/');
    if (slash == std::string::npos) return ctx.document(coll, k);
    if (k.substr(0, slash) != coll) return nullptr;
    return ctx.document(coll, k.substr(slash + 1));
  };
  const Json& key = *a[1];
  if (key.is_string()) return V(document_or_null(one(key.get<std::string>())));
  if (key.is_array()) {
    Json out = Json::array();
    for (const auto& x : key)
      if (x.is_string())
        if (DocPtr d = one(x.get<std::string>())) out.push_back(*d);
    return V(std::move(out));
  }
  return null_val();
}

Val fn_has(Context&, const Function&, std::vector<Val>& a) {
  if (!a[0]->is_object()) return V(false);
  std::string name = a[1]->is_string() ? a[1]->get<std::string>() : to_text(*a[1]);
  return V(a[0]->contains(name));
}

Val fn_merge(Context& ctx, const Function& f, std::vector<Val>& a) {
  std::vector<const Json*> parts;
  if (a.size() == 1 && a[0]->is_array()) {
    for (const auto& x : *a[0]) parts.push_back(&x);
  } else {
    for (auto& v : a) parts.push_back(v.get());
  }
  Json out = Json::object();
  for (const Json* p : parts) {
    if (!p->is_object()) {
      ctx.invalid_argument(f.name);
      return null_val();
    }
    for (auto it = p->begin(); it != p->end(); ++it) out[it.key()] = *it;
  }
  return V(std::move(out));
}

void collect_names(const Json& v, std::set<std::string>& names) {
  if (v.is_string()) names.insert(v.get<std::string>());
  else if (v.is_array())
    for (const auto& x : v) collect_names(x, names);
}

Val fn_unset(Context& ctx, const Function& f, std::vector<Val>& a) {
  if (!a[0]->is_object()) {
    ctx.invalid_argument(f.name);
    return null_val();
  }
  std::set<std::string> names;
  for (size_t i = 1; i < a.size(); ++i) collect_names(*a[i], names);
  Json out = Json::object();
  for (auto it = a[0]->begin(); it != a[0]->end(); ++it)
    if (!names.count(it.key())) out[it.key()] = *it;
  return V(std::move(out));
}

Val fn_parse_identifier(Context& ctx, const Function& f, std::vector<Val>& a) {
  std::string id;
  if (a[0]->is_string()) id = a[0]->get<std::string>();
  else if (a[0]->is_object() && a[0]->contains("_id") && (*a[0])["_id"].is_string()) id = (*a[0])["_id"].get<std::string>();
  auto slash = id.find('/');
  if (slash == std::string::npos) {
    ctx.invalid_argument(f.name);
    return null_val();
  }
  return V(Json{{"collection", id.substr(0, slash)}, {"key", id.substr(slash + 1)}});
}

// ---- conversions and checks ---------------------------------------------------

Val fn_to_number(Context&, const Function&, std::vector<Val>& a) { return V(number_value(to_number(*a[0]))); }
Val fn_to_string(Context&, const Function&, std::vector<Val>& a) { return V(to_text(*a[0])); }
Val fn_to_bool(Context&, const Function&, std::vector<Val>& a) { return V(truthy(*a[0])); }
Val fn_is_array(Context&, const Function&, std::vector<Val>& a) { return V(a[0]->is_array()); }
Val fn_is_null(Context&, const Function&, std::vector<Val>& a) { return V(a[0]->is_null()); }
Val fn_not_null(Context&, const Function&, std::vector<Val>& a) {
  for (auto& v : a)
    if (!v->is_null()) return v;
  return null_val();
}

// ---- dates ---------------------------------------------------------------------

Val fn_date_now(Context&, const Function&, std::vector<Val>&) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch()).count();
  return V(Json(static_cast<int64_t>(ms)));
}

int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp + (mp < 10 ? 3 : -9);
  y += m <= 2;
}

bool format_iso(int64_t ms, std::string& out) {
  int64_t days = ms >= 0 ? ms / 86400000 : -((-ms + 86399999) / 86400000);
  int64_t rem = ms - days * 86400000;
  int64_t y;
  unsigned m, d;
  civil_from_days(days, y, m, d);
  if (y < 0 || y > 9999) return false;
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(y), m, d,
                static_cast<int>(rem / 3600000), static_cast<int>(rem / 60000 % 60),
                static_cast<int>(rem / 1000 % 60), static_cast<int>(rem % 1000));
  out = buf;
  return true;
}

bool days_valid(int64_t y, int64_t m, int64_t d) {
  if (y < 0 || y > 9999 || m < 1 || m > 12 || d < 1) return false;
  static const int mdays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return d <= mdays[m - 1] + (m == 2 && leap ? 1 : 0);
}

// YYYY-MM-DD[(T| )HH:MM[:SS[.fff]]][Z|(+|-)HH:MM]
bool parse_iso(const std::string& s, int64_t& ms) {
  size_t i = 0;
  auto digits = [&](int n, int64_t& out) {
    if (i + n > s.size()) return false;
    out = 0;
    for (int k = 0; k < n; ++k, ++i) {
      if (!isdigit(static_cast<unsigned char>(s[i]))) return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int64_t y, mo, d, h = 0, mi = 0, sec = 0, frac = 0;
  if (!digits(4, y) || i >= s.size() || s[i++] != '-' || !digits(2, mo) || i >= s.size() || s[i++] != '-' ||
      !digits(2, d))
    return false;
  if (!days_valid(y, mo, d)) return false;
  int64_t offset_min = 0;
  if (i < s.size() && (s[i] == 'T' || s[i] == ' ')) {
    ++i;
    if (!digits(2, h) || i >= s.size() || s[i++] != ':' || !digits(2, mi)) return false;
    if (i < s.size() && s[i] == ':') {
      ++i;
      if (!digits(2, sec)) return false;
      if (i < s.size() && s[i] == '.') {
        ++i;
        int n = 0;
        int64_t scale = 100;
        while (i < s.size() && isdigit(static_cast<unsigned char>(s[i]))) {
          if (n < 3) frac += (s[i] - '0') * scale, scale /= 10;
          ++n, ++i;
        }
        if (n == 0) return false;
      }
    }
    if (h > 23 || mi > 59 || sec > 59) return false;
    if (i < s.size() && s[i] == 'Z') {
      ++i;
    } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
      int sign = s[i++] == '-' ? -1 : 1;
      int64_t oh, om;
      if (!digits(2, oh) || i >= s.size() || s[i++] != ':' || !digits(2, om)) return false;
      offset_min = sign * (oh * 60 + om);
    }
  } else if (i < s.size() && s[i] == 'Z') {
    ++i;
  }
  if (i != s.size()) return false;
  ms = ((days_from_civil(y, mo, d) * 24 + h) * 60 + mi - offset_min) * 60000 + sec * 1000 + frac;
  return true;
}

Val fn_date_iso8601(Context& ctx, const Function& f, std::vector<Val>& a) {
  int64_t ms = 0;
  bool ok = false;
  if (a.size() == 1) {
    if (a[0]->is_number()) {
      double d = a[0]->get<double>();
      ok = std::isfinite(d) && std::fabs(d) < 4e14;
      ms = ok ? static_cast<int64_t>(d) : 0;
    } else if (a[0]->is_string()) {
      ok = parse_iso(a[0]->get<std::string>(), ms);
    }
  } else if (a.size() >= 3) {
    int64_t parts[7] = {0, 1, 1, 0, 0, 0, 0};
    ok = true;
    for (size_t i = 0; i < a.size(); ++i) {
      if (!a[i]->is_number() && !a[i]->is_string()) ok = false;
      parts[i] = int_arg(*a[i]);
    }
    if (ok) ok = days_valid(parts[0], parts[1], parts[2]) && parts[3] >= 0 && parts[3] < 24 &&
                 parts[4] >= 0 && parts[4] < 60 && parts[5] >= 0 && parts[5] < 60 && parts[6] >= 0 &&
                 parts[6] < 1000;
    if (ok)
      ms = ((days_from_civil(parts[0], parts[1], parts[2]) * 24 + parts[3]) * 60 + parts[4]) * 60000 +
           parts[5] * 1000 + parts[6];
  }
  std::string out;
  if (!ok || !format_iso(ms, out)) {
    ctx.invalid_argument(f.name);
    return null_val();
  }
  return V(out);
}

// ---- strings -------------------------------------------------------------------------

Val fn_starts_with(Context&, const Function&, std::vector<Val>& a) {
  std::string text = to_text(*a[0]);
  auto starts = [&](const Json& p) {
    std::string prefix = to_text(p);
    return text.compare(0, prefix.size(), prefix) == 0 && text.size() >= prefix.size();
  };
  if (a[1]->is_array()) {
    int64_t min_match = a.size() > 2 ? int_arg(*a[2]) : 1;
    int64_t hits = 0;
    for (const auto& p : *a[1]) hits += starts(p);
    return V(hits >= min_match);
  }
  return V(starts(*a[1]));
}

void append_concat(const Json& v, std::string& out) {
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
  if (offset < 0) offset = std::max<int64_t>(0, chars + offset);
  if (offset >= chars) return V(std::string());
  int64_t len = chars - offset;
  if (a.size() > 2 && !a[2]->is_null()) {
    len = int_arg(*a[2]);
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
uint32_t lower_cp(uint32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 32;
  if ((c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 32;
  if (c >= 0x100 && c <= 0x17F && c != 0x130 && c != 0x131 && c != 0x138 && c != 0x149 && c != 0x17F) {
    bool odd_upper = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
    if (odd_upper ? (c % 2 == 1) : (c % 2 == 0)) return c + 1;
    return c;
  }
  if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 32;
  if (c >= 0x410 && c <= 0x42F) return c + 32;
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  return c;
}

uint32_t upper_cp(uint32_t c) {
  if (c >= 'a' && c <= 'z') return c - 32;
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return c - 32;
  if (c >= 0x100 && c <= 0x17F && lower_cp(c - 1) == c) return c - 1;
  if (c >= 0x3B1 && c <= 0x3CB && c != 0x3C2) return c - 32;
  if (c >= 0x430 && c <= 0x44F) return c - 32;
  if (c >= 0x450 && c <= 0x45F) return c - 80;
  return c;
}

std::string map_case(const std::string& s, uint32_t (*fn)(uint32_t)) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = s[i];
    int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : 4;
    if (i + len > s.size()) len = static_cast<int>(s.size() - i);
    uint32_t cp = len == 1 ? c : (c & (0xFF >> (len + 1)));
    for (int k = 1; k < len; ++k) cp = (cp << 6) | (s[i + k] & 0x3F);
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
  return V(re2::RE2::PartialMatch(text, *re));
}

// ---- arrays ---------------------------------------------------------------------------

Val fn_first(Context& ctx, const Function& f, std::vector<Val>& a) {
  if (!a[0]->is_array()) {
    ctx.invalid_argument(f.name);
    return null_val();
  }
  if (a[0]->empty()) return null_val();
  return Val(a[0], &(*a[0])[0]);
}

Val fn_last(Context& ctx, const Function& f, std::vector<Val>& a) {
  if (!a[0]->is_array()) {
    ctx.invalid_argument(f.name);
    return null_val();
  }
  if (a[0]->empty()) return null_val();
  return Val(a[0], &(*a[0])[a[0]->size() - 1]);
}

// Aggregates over one array argument; null members are ignored.
bool array_arg(Context& ctx, const Function& f, const Val& v) {
  if (v->is_array()) return true;
  ctx.invalid_argument(f.name);
  return false;
}

Val fn_min(Context& ctx, const Function& f, std::vector<Val>& a) {
  if (!array_arg(ctx, f, a[0])) return null_val();
  const Json* best = nullptr;
  for (const auto& x : *a[0])
    if (!x.is_null() && (!best || compare_values(x, *best) < 0)) best = &x;
  return best ? V(*best) : null_val();
}

Val fn_max(Context& ctx, const Function& f, std::vector<Val>& a) {
  if (!array_arg(ctx, f, a[0])) return null_val();
  const Json* best = nullptr;
  for (const auto& x : *a[0])
    if (!x.is_null() && (!best || compare_values(x, *best) > 0)) best = &x;
  return best ? V(*best) : null_val();
}

Val fn_sum(Context& ctx, const Function& f, std::vector<Val>& a) {
  if (!array_arg(ctx, f, a[0])) return null_val();
  double sum = 0;
  for (const auto& x : *a[0]) {
    if (x.is_null()) continue;
    if (!x.is_number()) {
      ctx.invalid_argument(f.name);
      return null_val();
    }
    sum += x.get<double>();
  }
  return V(number_value(sum));
}

Val fn_average(Context& ctx, const Function& f, std::vector<Val>& a) {
  if (!array_arg(ctx, f, a[0])) return null_val();
  double sum = 0;
  size_t n = 0;
  for (const auto& x : *a[0]) {
    if (x.is_null()) continue;
    if (!x.is_number()) {
      ctx.invalid_argument(f.name);
      return null_val();
    }
    sum += x.get<double>();
    ++n;
  }
  return n ? V(number_value(sum / n)) : null_val();
}

Val fn_unique(Context& ctx, const Function& f, std::vector<Val>& a) {
  if (!array_arg(ctx, f, a[0])) return null_val();
  std::unordered_set<std::string> seen;
  Json out = Json::array();
  for (const auto& x : *a[0])
    if (seen.insert(canonical(x)).second) out.push_back(x);
  return V(std::move(out));
}

Val fn_sorted_unique(Context& ctx, const Function& f, std::vector<Val>& a) {
  Val u = fn_unique(ctx, f, a);
  if (u->is_null()) return u;
  Json out = *u;
  std::stable_sort(out.begin(), out.end(), [](const Json& x, const Json& y) { return compare_values(x, y) < 0; });
  return V(std::move(out));
}

Val fn_count_distinct(Context& ctx, const Function& f, std::vector<Val>& a) {
  Val u = fn_unique(ctx, f, a);
  if (u->is_null()) return u;
  return V(static_cast<int64_t>(u->size()));
}

Val fn_append(Context&, const Function&, std::vector<Val>& a) {
  Json out = a[0]->is_array() ? *a[0] : (a[0]->is_null() ? Json::array() : Json::array({*a[0]}));
  if (a.size() > 1) {
    bool unique = a.size() > 2 && truthy(*a[2]);
    auto add = [&](const Json& x) {
      if (unique)
        for (const auto& y : out)
          if (values_equal(x, y)) return;
      out.push_back(x);
    };
    if (a[1]->is_array())
      for (const auto& x : *a[1]) add(x);
    else
      add(*a[1]);
  }
  return V(std::move(out));
}

const std::vector<Function>& registry() {
  static const std::vector<Function> fns = {
      {"DOCUMENT", 1, 2, fn_document, true},
      {"HAS", 2, 2, fn_has},
      {"MERGE", 1, -1, fn_merge},
      {"UNSET", 1, -1, fn_unset},
      {"PARSE_IDENTIFIER", 1, 1, fn_parse_identifier},
      {"TO_NUMBER", 1, 1, fn_to_number},
      {"TO_STRING", 1, 1, fn_to_string},
      {"TO_BOOL", 1, 1, fn_to_bool},
      {"IS_ARRAY", 1, 1, fn_is_array},
      {"IS_NULL", 1, 1, fn_is_null},
      {"NOT_NULL", 1, -1, fn_not_null},
      {"DATE_NOW", 0, 0, fn_date_now},
      {"DATE_ISO8601", 1, 7, fn_date_iso8601},
      {"STARTS_WITH", 2, 3, fn_starts_with},
      {"CONCAT", 1, -1, fn_concat},
      {"CONCAT_SEPARATOR", 2, -1, fn_concat_separator},
      {"LEFT", 2, 2, fn_left},
      {"RIGHT", 2, 2, fn_right},
      {"SUBSTRING", 2, 3, fn_substring},
      {"LENGTH", 1, 1, fn_length},
      {"COUNT", 1, 1, fn_length},
      {"LOWER", 1, 1, fn_lower},
      {"UPPER", 1, 1, fn_upper},
      {"CONTAINS", 2, 3, fn_contains},
      {"REGEX_TEST", 2, 3, fn_regex_test},
      {"FIRST", 1, 1, fn_first},
      {"LAST", 1, 1, fn_last},
      {"MIN", 1, 1, fn_min},
      {"MAX", 1, 1, fn_max},
      {"SUM", 1, 1, fn_sum},
      {"AVERAGE", 1, 1, fn_average},
      {"AVG", 1, 1, fn_average},
      {"UNIQUE", 1, 1, fn_unique},
      {"SORTED_UNIQUE", 1, 1, fn_sorted_unique},
      {"COUNT_DISTINCT", 1, 1, fn_count_distinct},
      {"COUNT_UNIQUE", 1, 1, fn_count_distinct},
      {"APPEND", 2, 3, fn_append},
  };
  return fns;
}

}  // namespace

const Function* find_function(const std::string& upper_name) {
  static const std::unordered_map<std::string, const Function*> by_name = [] {
    std::unordered_map<std::string, const Function*> m;
    for (const auto& f : registry()) m[f.name] = &f;
    return m;
  }();
  auto it = by_name.find(upper_name);
  return it == by_name.end() ? nullptr : it->second;
}

}  // namespace graphdb::aql
