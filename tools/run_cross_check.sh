#!/usr/bin/env bash
# The plain C++ cores give byte-identical results on x86-64 and on 64-bit Arm:
# tests/native/fixtures.cpp is built natively and with aarch64-linux-gnu-g++
# (static), the latter run under qemu-user, and the outputs compared.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if ! command -v aarch64-linux-gnu-g++ >/dev/null 2>&1 || ! command -v qemu-aarch64 >/dev/null 2>&1; then
    apt-get update -qq >/dev/null
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq g++-aarch64-linux-gnu qemu-user >/dev/null
fi
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
sources=("$root/tests/native/fixtures.cpp" "$root/neighbor/src/cell_list.cpp"
         "$root/neighbor/src/cell_list_filters.cpp" "$root/neighbor/src/cell_grid.cpp"
         "$root/neighbor/src/cell_bins.cpp" "$root/neighbor/src/search_limits.cpp"
         "$root/atomblock/src/writer.cpp"
         "$root/atomblock/src/number_format.cpp" "$root/atomblock/src/reader.cpp"
         "$root/atomblock/src/tokens.cpp")
flags=(-std=c++20 -O3 -ffp-contract=off -fno-math-errno -Wall -Wextra
       -I"$root/common" -I"$root/neighbor/src" -I"$root/atomblock/src")
g++ "${flags[@]}" "${sources[@]}" -o "$out/native"
aarch64-linux-gnu-g++ "${flags[@]}" -static "${sources[@]}" -o "$out/arm64"
"$out/native" > "$out/native.txt"
qemu-aarch64 "$out/arm64" > "$out/arm64.txt"
if cmp -s "$out/native.txt" "$out/arm64.txt"; then
    echo "aarch64 (qemu) and native outputs identical: $(wc -l < "$out/native.txt") lines"
else
    echo "aarch64 and native outputs differ:"
    diff "$out/native.txt" "$out/arm64.txt" | head -n 20
    exit 1
fi
