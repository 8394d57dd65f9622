// Heap budgets of running statements.
//
// The engine replaces the global operator new and delete of the program it
// is linked into. While a HeapBudget lives on a thread, the thread counts
// the bytes it allocates net of what it frees, and an allocation that would
// take the count past the budget's limit fails with std::bad_alloc right
// there: a statement never holds more than its limit, however large a single
// step of it is. Only destructors may go past it, as they must not throw:
// those run while an exception unwinds the stack, and those of values made
// by make_freeing_shared. All budgets together also reserve their growth from one
// process-wide bound (set_global_heap_limit), in steps of kReserveStep, so
// that concurrent statements cannot add up past it either. Freeing memory
// that was taken before the budget began lowers the count; the count is an
// estimate for limits, not an exact figure. Outside a budget nothing is
// counted (one thread-local test per call).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace graphdb {

// What all budgets together may reserve (bytes); 0: no bound.
void set_global_heap_limit(uint64_t bytes);
// What the budgets alive now have reserved (bytes).
int64_t global_heap_reserved();

class HeapBudget {
 public:
  static constexpr int64_t kReserveStep = 1 << 20;

  // `limit`: bytes the thread may grow by while the budget lives; 0: only
  // the global bound applies. Budgets nest; the inner one keeps the outer
  // one's limit too.
  explicit HeapBudget(uint64_t limit);
  ~HeapBudget();
  HeapBudget(const HeapBudget&) = delete;
  HeapBudget& operator=(const HeapBudget&) = delete;

  // Net growth of the thread's heap since the budget began, now and at its
  // highest (budgets nested in this one included).
  int64_t used() const;
  int64_t peak() const { return peak_at_ - start_; }
  // Whether an allocation was refused (a std::bad_alloc seen later is ours).
  bool exceeded() const { return exceeded_; }

  // While one lives on a thread, no budget of it refuses an allocation
  // (work that must not stop halfway, such as undoing a statement). The
  // thread keeps counting.
  class Unlimited {
   public:
    Unlimited();
    ~Unlimited();
    Unlimited(const Unlimited&) = delete;
    Unlimited& operator=(const Unlimited&) = delete;

   private:
    bool was_;
  };

  // For the allocator: whether the thread's count may become `count_after`
  // (reserving from the global bound as needed).
  bool admit(int64_t count_after);

 private:
  HeapBudget* outer_;
  bool was_counting_;
  int64_t start_;
  int64_t limit_at_;     // count past which allocations fail
  int64_t reserved_to_;  // count up to which the global bound is reserved
  int64_t reserved_ = 0;
  int64_t peak_at_;
  bool exceeded_ = false;
};

// An allocator whose objects are destroyed with no budget refusing: the
// destructor of a JSON array allocates (it flattens the array onto a heap
// stack before freeing it), and a destructor that throws ends the process.
// Values a statement shares (make_freeing_shared) are freed this way
// whatever the state of the budget when their last owner lets go.
template <class T>
struct FreeingAllocator {
  using value_type = T;
  FreeingAllocator() = default;
  template <class U>
  FreeingAllocator(const FreeingAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept { std::allocator<T>().deallocate(p, n); }
  template <class U>
  void destroy(U* p) noexcept {
    HeapBudget::Unlimited unlimited;
    p->~U();
  }
  template <class U>
  bool operator==(const FreeingAllocator<U>&) const noexcept {
    return true;
  }
};

template <class T, class... Args>
std::shared_ptr<T> make_freeing_shared(Args&&... args) {
  return std::allocate_shared<T>(FreeingAllocator<std::remove_cv_t<T>>(), std::forward<Args>(args)...);
}

}  // namespace graphdb
