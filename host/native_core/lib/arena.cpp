/*
 * Serves text storage by advancing a pointer through heap blocks, starting a new block when the
 * current one runs short.
 */
#include "lib/arena.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace kcore {
namespace {

constexpr size_t kBlock = 256 * 1024;

}  // namespace

Arena::Arena(Arena&& other) noexcept { *this = std::move(other); }

Arena& Arena::operator=(Arena&& other) noexcept {
  blocks_ = std::move(other.blocks_);
  // Without this reset, the moved-from arena's next alloc could write into blocks this one now
  // owns.
  cur_ = std::exchange(other.cur_, nullptr);
  left_ = std::exchange(other.left_, 0);
  return *this;
}

char* Arena::alloc(size_t n) {
  if (n > left_) {
    // The current block's tail is abandoned; 300000 bytes get a block of exactly that size,
    // leaving left_ at 0.
    const size_t size = std::max(n, kBlock);
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(size));
    cur_ = blocks_.back().get();
    left_ = size;
  }
  char* p = cur_;
  cur_ += n;
  left_ -= n;
  return p;
}

std::string_view Arena::copy(std::string_view s) {
  char* p = alloc(s.size() + 1);
  // An empty view may carry a null pointer, which memcpy must not receive even for zero bytes.
  if (!s.empty()) std::memcpy(p, s.data(), s.size());
  p[s.size()] = '\0';
  return {p, s.size()};
}

void Arena::clear() {
  blocks_.clear();
  cur_ = nullptr;
  left_ = 0;
}

}  // namespace kcore
