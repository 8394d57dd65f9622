// Date functions: DATE_NOW and DATE_ISO8601 (UTC, milliseconds).
#include <chrono>
#include <cmath>
#include <cstdio>

#include "builtin.hpp"

namespace graphdb::aql::builtin {

Val fn_date_now(Context&, const Function&, std::vector<Val>&) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch()).count();
  return V(Json(static_cast<int64_t>(ms)));
}

// Counts days from 1970-01-01 in the Gregorian calendar, in eras of 400 years (146097 days) with
// years that start in March, so the leap day comes last. For 1970-01-01 the year becomes 1969, era
// 4, year 369 of the era, day 306 of the year and day 135080 of the era; 584388 + 135080 - 719468
// = 0.
static int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // For March and later the -3 is added in unsigned arithmetic, which wraps to the right small
  // number: March gives 0, and January gives 10 through the other branch.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The inverse of days_from_civil, by the same March-based eras; the last line moves January and
// February back into the following calendar year.
static void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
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

static bool format_iso(int64_t ms, std::string& out) {
  // Rounds down for negative times too, so rem stays within 0 to 86399999. For ms = -1 the day is
  // -1 and rem is 86399999, which prints as 1969-12-31T23:59:59.999Z.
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

static bool days_valid(int64_t y, int64_t m, int64_t d) {
  if (y < 0 || y > 9999 || m < 1 || m > 12 || d < 1) return false;
  static const int mdays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return d <= mdays[m - 1] + (m == 2 && leap ? 1 : 0);
}

// YYYY-MM-DD[(T| )HH:MM[:SS[.fff]]][Z|(+|-)HH:MM]
static bool parse_iso(const std::string& s, int64_t& ms) {
  size_t i = 0;
  // Reads exactly n digits and moves i past them. The length is tested first, so a short string
  // fails without being read past its end.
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
          // The first three digits count and further ones are read but ignored: ".5" gives 500 and
          // ".1239" gives 123.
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
      // The offset is subtracted when ms is computed, since the text gives local time: 12:00+02:00
      // is 10:00 UTC.
      offset_min = sign * (oh * 60 + om);
    }
  } else if (i < s.size() && s[i] == 'Z') {
    ++i;
  }
  // Text left over after a valid date makes the whole string invalid.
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
      // The bound keeps the cast to an integer defined and lies well past year 9999, where
      // format_iso does the exact range check.
      ok = std::isfinite(d) && std::fabs(d) < 4e14;
      ms = ok ? static_cast<int64_t>(d) : 0;
    } else if (a[0]->is_string()) {
      ok = parse_iso(a[0]->get<std::string>(), ms);
    }
  } else if (a.size() >= 3) {
    // Time parts that are not passed stay 0. Two arguments match neither form, so ok stays false
    // and the call ends in the warning below.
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
  // A year outside 0 to 9999 is treated like a bad argument: a warning and null, or an abort when
  // warnings are fatal.
  if (!ok || !format_iso(ms, out)) {
    ctx.invalid_argument(f.name);
    return null_val();
  }
  return V(out);
}


}  // namespace graphdb::aql::builtin
