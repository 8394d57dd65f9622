// Symbols the shared core exports to the extension modules.
//
// nanobind declares its namespace hidden, and GCC hides any function whose
// signature names a hidden type. Everything the modules call in the core is
// therefore marked KESTRUNE_API explicitly.
#pragma once

#define KESTRUNE_API __attribute__((visibility("default")))

// For header-only types that hold nanobind objects: each module keeps its own
// copy, and GCC warns when such a type would be exported.
#define KESTRUNE_LOCAL [[gnu::visibility("hidden")]]
