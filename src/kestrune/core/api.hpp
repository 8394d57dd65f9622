// Symbols the shared core exports to the extension modules.
//
// The core and the modules are compiled with hidden visibility by default:
// only what is marked KESTRUNE_API leaves the core. nanobind declares its
// namespace hidden, and GCC hides any function whose signature names a
// hidden type unless it is marked explicitly, so every function the modules
// (or the C++ tests) call in the core carries KESTRUNE_API.
#pragma once

#define KESTRUNE_API __attribute__((visibility("default")))

// Header-only types that hold nanobind objects (the coroutine types, their
// awaiters): hidden like nanobind's own, each module keeps its own copy. The
// mark keeps them hidden in a translation unit compiled without
// -fvisibility=hidden as well.
#define KESTRUNE_LOCAL [[gnu::visibility("hidden")]]
