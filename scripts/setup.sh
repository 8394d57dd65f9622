#!/usr/bin/env bash
# Installs what the build and the tests need on a fresh Debian machine, then
# creates .venv in the project root and builds the project into it.
#   KESTRUNE_BUILD_TESTS=ON  also builds the C++ unit tests
#   KESTRUNE_SANITIZE=ON     builds with address and undefined sanitizers
set -euo pipefail
cd "$(dirname "$0")/.."

APT_PACKAGES=(
  g++ pkg-config git
  libcurl4-openssl-dev libssl-dev zlib1g-dev
  libgit2-dev libre2-dev nlohmann-json3-dev
  libgtest-dev libboost-dev libhnswlib-dev
  redis-server
)

missing=()
for pkg in "${APT_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  [[ $(id -u) -ne 0 ]] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

PYTHON="${PYTHON:-python3.11}"
command -v "$PYTHON" >/dev/null || PYTHON=python3
if [[ ! -x .venv/bin/python ]]; then
  "$PYTHON" -m venv .venv
fi
.venv/bin/python -m pip install -q -r requirements-dev.txt
.venv/bin/python -m pip install -q --no-build-isolation .
