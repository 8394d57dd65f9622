/*
 * Runs a callable on a pthread with a chosen stack size and lets a thread hand back stack pages it
 * no longer uses. The constructor passes the callable's address to the trampoline, and the
 * destructor joins, so the callable outlives its thread. Releasing works from stack bounds looked
 * up once per thread.
 */
#include "stack_thread.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <system_error>

namespace graphdb::server {

namespace {

void* trampoline(void* arg) {
  (*static_cast<std::function<void()>*>(arg))();
  return nullptr;
}

void check(int rc, const char* what) {
  if (rc != 0) throw std::system_error(rc, std::generic_category(), what);
}

// The usable range of the calling thread's stack: [low, high).
struct StackRange {
  uintptr_t low = 0, high = 0;
};

StackRange current_stack() {
  StackRange r;
  pthread_attr_t attr;
  // On failure both bounds stay 0, which the caller takes as nothing to release.
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return r;
  void* addr = nullptr;
  size_t size = 0, guard = 0;
  if (pthread_attr_getstack(&attr, &addr, &size) == 0 && pthread_attr_getguardsize(&attr, &guard) == 0) {
    r.low = reinterpret_cast<uintptr_t>(addr) + guard;
    r.high = reinterpret_cast<uintptr_t>(addr) + size;
  }
  pthread_attr_destroy(&attr);
  return r;
}

}  // namespace

void release_unused_stack() {
  static const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  constexpr uintptr_t kKeep = 256 << 10;  // below the current frame, kept for the next request
  thread_local const StackRange stack = current_stack();
  char here;
  uintptr_t sp = reinterpret_cast<uintptr_t>(&here);
  if (stack.low == 0 || sp < stack.low + kKeep + page) return;
  // Rounds down to a page start: with 4 KiB pages, sp 0x123456 less 0x40000 is 0xe3456, giving
  // 0xe3000.
  uintptr_t keep_from = (sp - kKeep) & ~(page - 1);
  uintptr_t low = (stack.low + page - 1) & ~(page - 1);
  if (keep_from <= low) return;
  unsigned char resident = 0;
  // The stack grows downwards, so this one page just below the kept part stands for all deeper
  // ones.
  if (::mincore(reinterpret_cast<void*>(keep_from - page), page, &resident) != 0 || !(resident & 1)) return;
  ::madvise(reinterpret_cast<void*>(low), keep_from - low, MADV_DONTNEED);
}

StackThread::StackThread(std::function<void()> body, size_t stack_bytes) : body_(std::move(body)) {
  pthread_attr_t attr;
  check(pthread_attr_init(&attr), "pthread_attr_init");
  int rc = pthread_attr_setstacksize(&attr, stack_bytes);
  if (rc == 0) rc = pthread_create(&thread_, &attr, trampoline, &body_);
  // Destroyed before rc is checked, since the throw would skip it.
  pthread_attr_destroy(&attr);
  check(rc, "pthread_create");
}

StackThread::~StackThread() { pthread_join(thread_, nullptr); }

}  // namespace graphdb::server
