#!/usr/bin/env bash
# Builds the fuzz targets (clang, ASan + UBSan) into $1: fuzz_<target> with
# libFuzzer, and replay_<target> with a plain main that runs the target once
# on each file it is given (the corpora as regression tests).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
out=${1:-$root/build/fuzz}
mkdir -p "$out"
flags=(-std=c++20 -O1 -g -ffp-contract=off -Wall -Wextra -fsanitize=address,undefined
       -fno-sanitize-recover=all -I"$root/common" -I"$root/neighbor/src" -I"$root/atomblock/src")
tokens=("$root/atomblock/src/tokens.cpp" "$root/atomblock/src/reader.cpp")
writer=("$root/atomblock/src/writer.cpp" "$root/atomblock/src/number_format.cpp" "${tokens[@]}")
neighbors=("$root/neighbor/src/cell_list.cpp" "$root/neighbor/src/cell_list_filters.cpp"
           "$root/neighbor/src/cell_grid.cpp" "$root/neighbor/src/cell_bins.cpp"
           "$root/neighbor/src/search_limits.cpp")
build() {  # build TARGET SOURCES...
    local target=$1
    shift
    clang++ "${flags[@]}" -fsanitize=fuzzer "$here/fuzz_$target.cpp" "$@" -o "$out/fuzz_$target" &
    local fuzzer=$!
    clang++ "${flags[@]}" "$here/fuzz_$target.cpp" "$here/replay_main.cpp" "$@" \
        -o "$out/replay_$target"
    wait "$fuzzer"
}
build tokens "${tokens[@]}"
build writer "${writer[@]}"
build neighbors "${neighbors[@]}"
