// Loading a data directory (see data_dir.hpp and record_file.hpp): the
// snapshot, then the journal set aside by an unfinished compaction, then
// the journal. What cannot be loaded as acknowledged (a damaged record
// other than a torn tail, records missing between the files or within one)
// fails the start, naming the file and offset; nothing damaged is changed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "database.hpp"

namespace graphdb::server {

// Reading a snapshot: its text is cut into pieces of about `piece_bytes`
// at line ends, read (checksums, JSON, stored documents) on up to
// `threads` threads and applied in file order; the indexes are built last,
// side by side. Throws as the first damaged, unreadable or inapplicable
// record in the file makes it (`file` names the snapshot in the message).
// Returns the number of the last journal record the snapshot holds (0 for
// an empty text and for snapshots written before records were numbered).
uint64_t load_snapshot(Engine& engine, std::string_view text, const std::string& file, size_t threads,
                       size_t piece_bytes);
inline constexpr unsigned kLoadThreads = 4;
inline constexpr size_t kLoadPieceBytes = size_t(1) << 20;

// Loads the directory into `engine`; a torn tail of journal.jsonl (a last
// line without its newline: a crash mid-append) is cut off. Returns the
// number of the last journal record loaded.
uint64_t load_data_dir(Engine& engine, const std::string& dir);

}  // namespace graphdb::server
