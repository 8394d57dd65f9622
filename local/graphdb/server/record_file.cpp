/*
 * Adds checksums to lines of text on writing, then verifies and parses them on reading. Writers
 * use frame(), or framed() when they have left room at the start of the line; readers pass the
 * text from unframe() to parse_record(). damaged() and sys_error() only build the exception, and
 * the caller throws it.
 */
#include "record_file.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "checksum/crc32_text.hpp"
#include "kestrune/core/json/ordered_parse.hpp"
#include "value.hpp"

namespace graphdb::server {

namespace {

// Journal records hold an array of mutations in an object, snapshot records
// one mutation: {"op",...,"data": document} around the stored document.
constexpr size_t kRecordEnvelope = 3;

}  // namespace

uint32_t text_crc(std::string_view text, uint32_t crc) { return local_checksum::crc32_of(text, crc); }

void put_frame_head(std::string& line, uint32_t crc) {
  // The checksum text replaces bytes 0 to 7 and the space goes to byte 8, so line must already
  // hold nine bytes.
  line.replace(0, kFrameHead - 1, local_checksum::crc32_text(crc));
  line[kFrameHead - 1] = ' ';
}

std::string framed(std::string line) {
  put_frame_head(line, text_crc(std::string_view(line).substr(kFrameHead)));
  line += '\n';
  return line;
}

std::string frame(std::string_view json) {
  std::string line(kFrameHead, ' ');
  line.reserve(kFrameHead + json.size() + 1);
  line += json;
  return framed(std::move(line));
}

// The result points into line, whose text must outlive it. A line too short for the head gives
// nullopt as well.
std::optional<std::string_view> unframe(std::string_view line) {
  if (line.size() < kFrameHead || line[kFrameHead - 1] != ' ') return std::nullopt;
  std::string_view json = line.substr(kFrameHead);
  if (!local_checksum::crc32_text_is(line.substr(0, kFrameHead - 1), text_crc(json))) return std::nullopt;
  return json;
}

std::runtime_error damaged(const std::string& file, size_t offset, const std::string& what) {
  return std::runtime_error(file + " is damaged at offset " + std::to_string(offset) + ": " + what +
                            " (the file is left as it is)");
}

std::runtime_error sys_error(const std::string& what) {
  // Reads errno now, so call this right after the failure.
  return std::runtime_error(what + ": " + std::strerror(errno));
}

// Documents were stored within max_nesting(), which never exceeds
// kMaxStoredNesting, so whatever was acknowledged reads back.
Json parse_record(std::string_view text, const std::string& file, size_t offset) {
  Json out;
  if (!kestrune::json::parse_ordered(text, out, nullptr, kMaxStoredNesting + kRecordEnvelope))
    throw damaged(file, offset, "a record that is not JSON");
  return out;
}

}  // namespace graphdb::server
