#!/usr/bin/env bash
# Builds the fuzz targets (clang, ASan + UBSan) into $1 through CMake:
# fuzz_<target> with libFuzzer, and replay_<target> with a plain main that
# runs the target once on each file it is given (the corpora as regression
# tests). Both link the same core libraries as the Python modules.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
out=${1:-$root/build/fuzz}
mkdir -p "$out"
CXX=clang++ cmake -S "$root" -B "$out/cmake" -DBRELLIX_MODULES=OFF -DBRELLIX_FUZZ=ON \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$out/cmake" -j 2 >/dev/null
for target in tokens writer neighbors frames; do
    cp "$out/cmake/fuzz_$target" "$out/cmake/replay_$target" "$out/"
done
