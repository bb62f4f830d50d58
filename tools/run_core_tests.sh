#!/usr/bin/env bash
# The C++ core contracts without Python: builds the core libraries and
# tests/native/core_tests.cpp through CMake and runs them with ctest.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
cmake -S "$root" -B "$out" -DBRELLIX_MODULES=OFF -DBRELLIX_TESTS=ON >/dev/null
cmake --build "$out" -j 2 >/dev/null
(cd "$out" && ctest --output-on-failure)
