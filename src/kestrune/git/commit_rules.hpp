// Plain rules of commit processing that need no interpreter: which texts may
// reach the native core as commit ids, and how the stages count progress.
#pragma once

#include "kestrune/core/api.hpp"

#include <cstdint>
#include <string_view>

namespace kestrune::git {

// True for a full hexadecimal object id: 40 (SHA-1) or 64 (SHA-256) hex
// digits. Abbreviations, names such as HEAD and anything with other
// characters are refused before the native core sees them.
KESTRUNE_API bool is_full_object_id(std::string_view text) noexcept;

// The "done" figure of a progress line written after the batch that starts
// at `start`: start + batch, but never more than `total`.
KESTRUNE_API int64_t batch_progress(int64_t start, int64_t batch, int64_t total) noexcept;

}  // namespace kestrune::git
