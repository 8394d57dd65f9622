#!/usr/bin/env bash
# Sets everything up (see setup.sh), builds with the unit tests, and runs the
# C++ suite (ctest) and the Python suite (pytest). Any failure, or a suite
# that runs no test, fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."

export KESTRUNE_BUILD_TESTS=ON
bash scripts/setup.sh

echo "== C++ unit tests"
ctest --test-dir build/skbuild --output-on-failure --no-tests=error -j "$(nproc)"

echo "== Python tests"
.venv/bin/python -m pytest -q "$@"
