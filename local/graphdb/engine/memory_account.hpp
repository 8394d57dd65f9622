// Bytes allocated on the heap by the calling thread, net of what it freed.
//
// The engine replaces the global operator new and delete of the program it
// is linked into, and counts per thread: a statement runs on one thread, so
// the growth of this count while it runs is what the statement holds. Memory
// freed on another thread than the one that took it shifts the counts of
// both threads; the count is an estimate for limits, not an exact figure.
#pragma once

#include <cstdint>

namespace graphdb {

int64_t thread_heap_bytes();

}  // namespace graphdb
