// Bytes allocated on the heap by the calling thread while it counts, net of
// what it freed meanwhile.
//
// The engine replaces the global operator new and delete of the program it
// is linked into. A statement runs on one thread and counts while it runs
// (HeapCounting), so the growth of the count is what the statement holds.
// Outside a statement nothing is counted (one thread-local test per call).
// Freeing memory that was taken before counting began lowers the count; the
// count is an estimate for limits, not an exact figure.
#pragma once

#include <cstdint>

namespace graphdb {

int64_t thread_heap_bytes();

// Counting on the calling thread for the lifetime of the object (nests).
class HeapCounting {
 public:
  HeapCounting();
  ~HeapCounting();
  HeapCounting(const HeapCounting&) = delete;
  HeapCounting& operator=(const HeapCounting&) = delete;

 private:
  bool was_counting_;
};

}  // namespace graphdb
