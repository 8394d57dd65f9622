#!/usr/bin/env bash
# Sets everything up (see setup.sh), builds with the unit tests, and runs the
# C++ suite (ctest) and the Python suite (pytest). Any failure, or a suite
# that runs no test, fails the run.
#   KESTRUNE_SANITIZE=ON bash scripts/test.sh   runs both suites under
#   AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

export KESTRUNE_BUILD_TESTS=ON
bash scripts/setup.sh
if [[ "${KESTRUNE_SANITIZE:-OFF}" == "ON" ]]; then
  # Undefined behaviour fails the run like a memory error does, in the tests
  # and in the servers they start, instead of leaving a line in the output.
  export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:${UBSAN_OPTIONS:-}"
fi

echo "== C++ unit tests"
# The ctest of the pinned cmake in .venv: a fresh machine has no other.
.venv/bin/ctest --test-dir build/skbuild --output-on-failure --no-tests=error -j "$(nproc)"

echo "== Python tests"
if [[ "${KESTRUNE_SANITIZE:-OFF}" == "ON" ]]; then
  # The interpreter is not instrumented: the runtime must be loaded first.
  export LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libubsan.so)"
  export ASAN_OPTIONS="detect_leaks=0:${ASAN_OPTIONS:-}"
fi
.venv/bin/python -m pytest -q "$@"
