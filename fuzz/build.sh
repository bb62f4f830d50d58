#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, with ASan and UBSan) into $1.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
out=${1:-$root/build/fuzz}
mkdir -p "$out"
flags=(-std=c++20 -O1 -g -ffp-contract=off -fsanitize=fuzzer,address,undefined
       -fno-sanitize-recover=all -I"$root/common" -I"$root/neighbor/src" -I"$root/atomblock/src")
clang++ "${flags[@]}" "$here/fuzz_tokens.cpp" "$root/atomblock/src/tokens.cpp" \
    "$root/atomblock/src/reader.cpp" -o "$out/fuzz_tokens"
clang++ "${flags[@]}" "$here/fuzz_writer.cpp" "$root/atomblock/src/writer.cpp" \
    "$root/atomblock/src/number_format.cpp" "$root/atomblock/src/reader.cpp" \
    "$root/atomblock/src/tokens.cpp" -o "$out/fuzz_writer"
clang++ "${flags[@]}" "$here/fuzz_neighbors.cpp" "$root/neighbor/src/cell_list.cpp" \
    "$root/neighbor/src/cell_list_filters.cpp" "$root/neighbor/src/cell_grid.cpp" \
    "$root/neighbor/src/cell_bins.cpp" -o "$out/fuzz_neighbors"
