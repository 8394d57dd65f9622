/*
 * Reads point ids from JSON and writes them back. An id is an unsigned 64-bit integer in `lo`, or
 * a UUID whose first 16 hex digits are in `hi` and the rest in `lo`. The accepted spellings of a
 * UUID reduce to the same pair, and to_json gives it back in lowercase with hyphens.
 */
#include "point_id.hpp"

#include <cstdio>

#include "api_error.hpp"

namespace vectordb {

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Hyphenated (8-4-4-4-12), 32 plain hex digits, braces or "urn:uuid:" forms.
bool parse_uuid(std::string text, PointId& out) {
  if (text.rfind("urn:uuid:", 0) == 0) text = text.substr(9);
  // 38 is the hyphenated form plus two braces, so braces around 32 plain digits are refused.
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
  std::string digits;
  if (text.size() == 36) {
    for (size_t i = 0; i < 36; ++i) {
      bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
      // Fails both on a missing hyphen and on a stray one, leaving exactly 32 characters for the
      // loop below.
      if (dash_place != (text[i] == '-')) return false;
      if (!dash_place) digits.push_back(text[i]);
    }
  } else if (text.size() == 32) {
    digits = text;
  } else {
    return false;
  }
  uint64_t hi = 0, lo = 0;
  for (size_t i = 0; i < 32; ++i) {
    int d = hex_digit(digits[i]);
    if (d < 0) return false;
    uint64_t& part = i < 16 ? hi : lo;
    // Each digit shifts the half by four bits: "1f" gives 1, then 31.
    part = (part << 4) | static_cast<uint64_t>(d);
  }
  out = PointId{true, hi, lo};
  return true;
}

[[noreturn]] void bad_id(const Json& value) {
  std::string shown = value.is_string() ? value.get<std::string>() : value.dump();
  format_error("value " + shown +
               " is not a valid point ID, valid values are either an unsigned integer or a UUID");
}

}  // namespace

PointId parse_point_id(const Json& value) {
  if (value.is_number_unsigned()) return PointId::integer(value.get<uint64_t>());
  if (value.is_number_integer()) {
    int64_t n = value.get<int64_t>();
    // A non-negative number may be held as signed; it gives the same id as its unsigned form.
    if (n >= 0) return PointId::integer(static_cast<uint64_t>(n));
    bad_id(value);
  }
  PointId id;
  if (value.is_string() && parse_uuid(value.get<std::string>(), id)) return id;
  bad_id(value);
}

Json PointId::to_json() const {
  if (!is_uuid) return Json(lo);
  char buf[40];
  // The last group has 12 digits, too many for a 32-bit unsigned, so it is printed as 4 and 8. The
  // text is 36 characters and fits the buffer with its terminator.
  std::snprintf(buf, sizeof buf, "%08x-%04x-%04x-%04x-%04x%08x", static_cast<unsigned>(hi >> 32),
                static_cast<unsigned>((hi >> 16) & 0xffff), static_cast<unsigned>(hi & 0xffff),
                static_cast<unsigned>(lo >> 48), static_cast<unsigned>((lo >> 32) & 0xffff),
                static_cast<unsigned>(lo & 0xffffffffu));
  return Json(std::string(buf));
}

}  // namespace vectordb
