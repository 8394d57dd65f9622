// Symbols the shared core exports to the extension modules.
//
// nanobind declares its namespace hidden, and GCC hides any function whose
// signature names a hidden type. Everything the modules call in the core is
// therefore marked KESTRUNE_API explicitly.
#pragma once

#define KESTRUNE_API __attribute__((visibility("default")))
