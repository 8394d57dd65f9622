/*
 * Routes the global new and delete operators through malloc-based helpers that keep a running byte
 * count per thread. On a counting thread a block is allocated first, then measured, then put to
 * the innermost budget through admit; on refusal it is released and the operator throws or returns
 * null. Limits, reservations and peaks are positions on that one count, so nested budgets compare
 * directly. Budgets must end on their own thread, innermost first, because destruction restores
 * the state saved at construction.
 */
#include "memory_account.hpp"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <exception>
#include <limits>
#include <new>

namespace graphdb {

namespace {

thread_local int64_t t_heap_bytes = 0;
thread_local bool t_counting = false;
thread_local HeapBudget* t_budget = nullptr;
thread_local bool t_unlimited = false;

std::atomic<int64_t> g_limit{0};
std::atomic<int64_t> g_reserved{0};

// Counts a block taken on a counting thread; false (the block freed) when
// the budget refuses it. Destructors run while an exception unwinds the
// stack may allocate (a JSON array is flattened onto a heap stack before it
// is freed); refusing them would end the process, so they are admitted:
// the statement is failing already and frees more than they take.
bool count_in(void* p) {
  // The usable size is read here and in counted_free, so a block adds and subtracts the same
  // figure without its requested size being stored.
  int64_t size = static_cast<int64_t>(malloc_usable_size(p));
  t_heap_bytes += size;
  if (!t_budget || t_unlimited || t_budget->admit(t_heap_bytes)) return true;
  if (std::uncaught_exceptions() > 0) return true;
  t_heap_bytes -= size;
  std::free(p);
  return false;
}

void* counted_alloc(std::size_t n) {
  // malloc(0) may return null, which operator new would take for failure, so an empty request gets
  // one byte.
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p && t_counting && !count_in(p)) return nullptr;
  return p;
}

void* counted_alloc_aligned(std::size_t n, std::size_t align) {
  void* p = nullptr;
  // posix_memalign rejects alignments smaller than a pointer.
  if (align < sizeof(void*)) align = sizeof(void*);
  if (posix_memalign(&p, align, n == 0 ? 1 : n) != 0) return nullptr;
  if (t_counting && !count_in(p)) return nullptr;
  return p;
}

void counted_free(void* p) noexcept {
  if (!p) return;
  if (t_counting) t_heap_bytes -= static_cast<int64_t>(malloc_usable_size(p));
  std::free(p);
}

}  // namespace

void set_global_heap_limit(uint64_t bytes) {
  // Clamped because a larger value would turn negative in the cast, and admit reads that as no
  // bound.
  g_limit.store(static_cast<int64_t>(std::min<uint64_t>(bytes, std::numeric_limits<int64_t>::max())));
}

int64_t global_heap_reserved() { return g_reserved.load(); }

HeapBudget::HeapBudget(uint64_t limit)
    : outer_(t_budget), was_counting_(t_counting), start_(t_heap_bytes), peak_at_(t_heap_bytes) {
  // Limits above half the int64 range count as none, which leaves headroom for adding start_.
  int64_t own = limit == 0 || limit > static_cast<uint64_t>(std::numeric_limits<int64_t>::max() / 2)
                    ? std::numeric_limits<int64_t>::max()
                    : start_ + static_cast<int64_t>(limit);
  // With an outer budget that stops at 100, an inner one begun at 80 with limit 50 gets min(130,
  // 100) = 100.
  limit_at_ = outer_ ? std::min(own, outer_->limit_at_) : own;
  // What the outer budget reserved and does not use yet is ours to use.
  reserved_to_ = outer_ ? std::max(start_, outer_->reserved_to_) : start_;
  t_counting = true;
  t_budget = this;
}

HeapBudget::~HeapBudget() {
  g_reserved.fetch_sub(reserved_);
  if (outer_) outer_->peak_at_ = std::max(outer_->peak_at_, peak_at_);
  t_budget = outer_;
  t_counting = was_counting_;
}

HeapBudget::Unlimited::Unlimited() : was_(t_unlimited) { t_unlimited = true; }
HeapBudget::Unlimited::~Unlimited() { t_unlimited = was_; }

int64_t HeapBudget::used() const { return t_heap_bytes - start_; }

bool HeapBudget::admit(int64_t count_after) {
  if (count_after > limit_at_) {
    exceeded_ = true;
    return false;
  }
  peak_at_ = std::max(peak_at_, count_after);
  if (count_after <= reserved_to_) return true;
  // Rounds the shortfall up to whole steps: 1 byte reserves 1048576, 1500000 bytes reserve
  // 2097152.
  int64_t want = (count_after - reserved_to_ + kReserveStep - 1) / kReserveStep * kReserveStep;
  int64_t limit = g_limit.load(std::memory_order_relaxed);
  // Adding before checking keeps two threads from both passing on the same remaining room; a
  // refusal takes the addition back.
  int64_t after = g_reserved.fetch_add(want) + want;
  if (limit > 0 && after > limit) {
    g_reserved.fetch_sub(want);
    exceeded_ = true;
    return false;
  }
  reserved_ += want;
  reserved_to_ += want;
  return true;
}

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
// Blocks from malloc and posix_memalign are both released by free, so the delete forms can ignore
// size and alignment.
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
