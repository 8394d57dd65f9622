// Lines of the data files (journals and snapshots): "<crc32 hex> <json>\n",
// the checksum taken over the JSON text. Records carry numbers so that a
// missing line is told from a complete file:
//
//   journal   {"follows":F}                 head: records up to F are elsewhere
//             {"ops":[mutation...],"seq":N}  one committed statement, N = F+1, F+2, ...
//   snapshot  {"seq":S,"records":C}          head: holds every journal record up to S
//             {mutation...,"n":I}            I = 1 .. C
//
// Files written before records were numbered (journal records a bare array
// of mutations, snapshots without head) still load, unchecked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "database.hpp"

namespace graphdb::server {

// Room at the start of a line for its checksum and the space after it.
inline constexpr size_t kFrameHead = 9;

uint32_t text_crc(std::string_view text, uint32_t crc = 0);
// Writes `crc` into the kFrameHead bytes of room at the start of `line`.
void put_frame_head(std::string& line, uint32_t crc);
// The framed line of `json`.
std::string frame(std::string_view json);
// Turns `line`, kFrameHead bytes of room and then the JSON text, into the
// framed line: the checksum of the text in the room, a newline after it.
std::string framed(std::string line);
// The JSON of one framed line (without its newline), or nullopt when the
// checksum does not match.
std::optional<std::string_view> unframe(std::string_view line);

// The error for a file that cannot be loaded as it is: names the file and
// the offset of the record at fault.
std::runtime_error damaged(const std::string& file, size_t offset, const std::string& what);

// `what` and the text of errno.
std::runtime_error sys_error(const std::string& what);

// A record's JSON (its checksum matched); throws damaged() when it does not parse.
Json parse_record(std::string_view text, const std::string& file, size_t offset);

}  // namespace graphdb::server
