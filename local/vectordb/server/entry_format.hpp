// The entries of the vector server's data files: each holds one record
// (records.hpp) with its number and a checksum,
//
//   "<crc> <number> <record>\n"
//
// where <crc> is the CRC-32 of "<number> <record>" as eight hex digits
// (local/checksum/crc32_text.hpp). In the journal the number is the
// operation's sequence number; in a snapshot, the entry's index.
//
// A points record says its length (its bytes may hold line breaks); any
// other record is one line. So an entry's end is known from its head and
// text alone, and an append cut short by a crash (a prefix of an entry,
// never ending where the entry would) is told apart from an entry that is
// all there but damaged.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vectordb::server {

// "<crc> <number> ": what precedes `record` (and follows with "\n").
std::string entry_head(uint64_t number, std::string_view record);

struct Entry {
  uint64_t number = 0;
  std::string_view record;  // a view into the text read
  size_t length = 0;        // of the whole entry, line break included
};

enum class EntryRead {
  whole,      // `entry` holds it
  cut_short,  // the text ends before the entry does
  damaged,    // it ends where it should, but does not read or its checksum differs
};

// Reads the entry at the start of `text`; for a damaged one, `why` says
// what is wrong.
EntryRead read_entry(std::string_view text, Entry& entry, std::string& why);

// Whether a whole entry starts after one of the line breaks in `text`:
// then an entry before them that seems cut short was damaged instead (its
// length made to run past the end, its line break lost).
bool whole_entry_follows(std::string_view text);

}  // namespace vectordb::server
