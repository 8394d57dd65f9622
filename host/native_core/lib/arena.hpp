// Bump allocation for many small pieces of text that die together.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

namespace kcore {

// Blocks are never moved or freed before the arena, so every view it hands
// out stays valid as long as the arena. Not thread-safe.
class Arena {
 public:
  Arena() = default;
  Arena(Arena&& other) noexcept;
  Arena& operator=(Arena&& other) noexcept;

  // `n` bytes, unaligned.
  char* alloc(size_t n);
  // The copy is followed by a '\0', so that it can name a file.
  std::string_view copy(std::string_view s);
  // Frees every block.
  void clear();

 private:
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* cur_ = nullptr;
  size_t left_ = 0;
};

}  // namespace kcore
