/*
 * Wraps the core JSON text primitives so that strings of arbitrary bytes still give valid
 * literals.
 */
#include "lib/json_writer.hpp"

#include "kestrune/core/json/text.hpp"

namespace kcore {

bool json_plain(std::string_view s) {
  return kestrune::json::plain_run<kestrune::json::Run::kUtf8>(s.data(), s.size()) == s.size() &&
         kestrune::json::valid_utf8(s);
}

void append_valid_utf8(std::string& out, std::string_view s) { kestrune::json::append_valid_utf8(out, s); }

void append_json_string(std::string& out, std::string_view s) {
  if (kestrune::json::valid_utf8(s)) {
    kestrune::json::append_utf8_string(out, s);
    return;
  }
  // Repair goes through a scratch string because quoting and escaping must still run over the
  // repaired text; valid input skips this copy.
  std::string repaired;
  repaired.reserve(s.size() + 8);
  kestrune::json::append_valid_utf8(repaired, s);
  kestrune::json::append_utf8_string(out, repaired);
}

}  // namespace kcore
