#include "lib/model/json_file.hpp"

#include "kestrune/core/json/limits.hpp"
#include "kestrune/core/json/text.hpp"

namespace kcore::model {

void check_utf8(std::string_view s, const std::string& what) {
  const size_t valid = kestrune::json::valid_utf8_prefix(s);
  if (valid != s.size()) throw ValueError(what + " is not valid UTF-8 (byte " + std::to_string(valid) + ")");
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
