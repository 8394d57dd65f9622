#include "lib/model/json_file.hpp"

#include "kestrune/core/json/limits.hpp"

namespace kcore::model {

void check_utf8(std::string_view s, const std::string& what) {
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    const size_t len = (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool ok = len != 0 && i + len <= s.size();
    uint32_t cp = len ? c & (0x7f >> len) : 0;
    for (size_t k = 1; ok && k < len; ++k) {
      const unsigned char cc = static_cast<unsigned char>(s[i + k]);
      ok = (cc >> 6) == 2;
      cp = (cp << 6) | (cc & 0x3f);
    }
    static constexpr uint32_t min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
    if (!ok || cp < min_for_len[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      throw ValueError(what + " is not valid UTF-8 (byte " + std::to_string(i) + ")");
    i += len;
  }
}

void check_json_depth(int depth, const std::string& what) {
  if (depth >= kestrune::json::kMaxDepth)
    throw ValueError(what + " nests JSON deeper than " + std::to_string(kestrune::json::kMaxDepth) + " levels");
}

std::string printable(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (static_cast<unsigned char>(c) >= 0x80) c = '?';
  return out;
}

Json parse_json_file(std::string_view text, const std::string& what) {
  check_utf8(text, what);
  try {
    // The library's parser keeps its own stack, but copies and comparisons
    // of the value recurse: the nesting is bounded as it is read.
    return Json::parse(text, [&](int depth, Json::parse_event_t event, Json&) {
      if (event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start)
        check_json_depth(depth, what);
      return true;
    });
  } catch (const Json::exception& e) {
    throw ValueError(what + " is not valid JSON: " + printable(e.what()));
  }
}

}  // namespace kcore::model
