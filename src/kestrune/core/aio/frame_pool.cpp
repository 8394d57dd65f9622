// Coroutine frame memory: a small per-thread cache of freed frame blocks.
//
// Every native coroutine call allocates one frame and frees it when the
// coroutine finishes, usually a few hundred nanoseconds later on the same
// thread, so the block just freed is the one the next call wants. Blocks
// are kept by size class (16-byte steps up to kMaxCached bytes), at most
// kPerClass per class and thread; anything else goes to the global heap.
//
// Invariants:
//   - A cached block came from ::operator new with the size of its class, so
//     it may be handed out for any request of that class and given back to
//     ::operator delete.
//   - A block may be freed on another thread than the one that allocated it
//     (it joins that thread's cache).
//   - Once a thread's cache is destroyed (thread exit), frames freed on that
//     thread go straight to the heap.
//   - Under AddressSanitizer there is no cache, so use after free is seen.
#include "kestrune/core/aio/task.hpp"

#include <pthread.h>

#include <new>

namespace kestrune::aio::detail {

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kUseCache = false;
#else
constexpr bool kUseCache = true;
#endif

constexpr std::size_t kStep = 16;
constexpr std::size_t kMaxCached = 1024;
constexpr std::size_t kClasses = kMaxCached / kStep + 1;
constexpr unsigned kPerClass = 32;

struct FreeBlock {
  FreeBlock* next;
};

// All of a thread's frame state in one trivially constructible and
// destructible block: each call finds it with one thread-local lookup, and
// no initialisation guard is checked on the way.
struct ThreadFrames {
  FrameSpan last;
  FreeBlock* head[kClasses];
  unsigned char count[kClasses];
  bool reaper_armed;
  bool gone;  // the thread is exiting: the cache is closed
};
static_assert(kPerClass < 256);

constinit thread_local ThreadFrames t_frames = {};

// Empties a thread's cache when the thread exits (a thread-specific value's
// destructor, so that no C++ thread_local here needs a guard). The main
// thread's cache is left to the end of the process.
void reap(void* frames) noexcept {
  auto* t = static_cast<ThreadFrames*>(frames);
  t->gone = true;
  for (std::size_t c = 0; c < kClasses; ++c) {
    while (FreeBlock* b = t->head[c]) {
      t->head[c] = b->next;
      ::operator delete(b, c * kStep);
    }
    t->count[c] = 0;
  }
}

pthread_key_t g_reaper_key;
pthread_once_t g_reaper_once = PTHREAD_ONCE_INIT;

// True when the thread's cache will be emptied at its exit.
[[gnu::noinline]] bool arm_reaper(ThreadFrames* t) noexcept {
  pthread_once(&g_reaper_once, [] {
    if (pthread_key_create(&g_reaper_key, reap) != 0) g_reaper_key = pthread_key_t(-1);
  });
  if (g_reaper_key == pthread_key_t(-1) || pthread_setspecific(g_reaper_key, t) != 0) return false;
  t->reaper_armed = true;
  return true;
}

std::size_t class_of(std::size_t n) noexcept { return (n + kStep - 1) / kStep; }

// This thread's block, looked up once: the empty asm makes the address an
// ordinary value, which the compiler keeps instead of looking it up again.
ThreadFrames* this_thread_frames() noexcept {
  ThreadFrames* t = &t_frames;
  asm("" : "+r"(t));
  return t;
}

bool cached_size(const ThreadFrames* t, std::size_t n) noexcept { return kUseCache && n <= kMaxCached && !t->gone; }

}  // namespace

FrameSpan& last_frame() noexcept { return t_frames.last; }

void* allocate_frame(std::size_t n) {
  ThreadFrames* t = this_thread_frames();
  void* p = nullptr;
  FreeBlock* b = cached_size(t, n) ? t->head[class_of(n)] : nullptr;
  if (b) {
    const std::size_t c = class_of(n);
    t->head[c] = b->next;
    --t->count[c];
    p = b;
  } else {
    p = ::operator new(cached_size(t, n) ? class_of(n) * kStep : n);
  }
  t->last = {static_cast<const char*>(p), n};
  return p;
}

void free_frame(void* p, std::size_t n) noexcept {
  ThreadFrames* t = this_thread_frames();
  if (cached_size(t, n)) {
    const std::size_t c = class_of(n);
    if (t->count[c] < kPerClass && (t->reaper_armed || arm_reaper(t))) {
      auto* b = static_cast<FreeBlock*>(p);
      b->next = t->head[c];
      t->head[c] = b;
      ++t->count[c];
      return;
    }
    ::operator delete(p, c * kStep);
    return;
  }
  ::operator delete(p, n);
}

}  // namespace kestrune::aio::detail
