#include "memory_account.hpp"

#include <malloc.h>

#include <cstdlib>
#include <new>

namespace graphdb {

namespace {

thread_local int64_t t_heap_bytes = 0;
thread_local bool t_counting = false;

void* counted_alloc(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p && t_counting) t_heap_bytes += static_cast<int64_t>(malloc_usable_size(p));
  return p;
}

void* counted_alloc_aligned(std::size_t n, std::size_t align) {
  void* p = nullptr;
  if (align < sizeof(void*)) align = sizeof(void*);
  if (posix_memalign(&p, align, n == 0 ? 1 : n) != 0) return nullptr;
  if (t_counting) t_heap_bytes += static_cast<int64_t>(malloc_usable_size(p));
  return p;
}

void counted_free(void* p) noexcept {
  if (!p) return;
  if (t_counting) t_heap_bytes -= static_cast<int64_t>(malloc_usable_size(p));
  std::free(p);
}

}  // namespace

int64_t thread_heap_bytes() { return t_heap_bytes; }

HeapCounting::HeapCounting() : was_counting_(t_counting) { t_counting = true; }
HeapCounting::~HeapCounting() { t_counting = was_counting_; }

}  // namespace graphdb

void* operator new(std::size_t n) {
  if (void* p = graphdb::counted_alloc(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
  if (void* p = graphdb::counted_alloc(n)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return graphdb::counted_alloc(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return graphdb::counted_alloc(n); }
void* operator new(std::size_t n, std::align_val_t a) {
  if (void* p = graphdb::counted_alloc_aligned(n, static_cast<std::size_t>(a))) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n, std::align_val_t a) {
  if (void* p = graphdb::counted_alloc_aligned(n, static_cast<std::size_t>(a))) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { graphdb::counted_free(p); }
void operator delete[](void* p) noexcept { graphdb::counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { graphdb::counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { graphdb::counted_free(p); }
void operator delete(void* p, std::align_val_t) noexcept { graphdb::counted_free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { graphdb::counted_free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { graphdb::counted_free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { graphdb::counted_free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { graphdb::counted_free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { graphdb::counted_free(p); }
