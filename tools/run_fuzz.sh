#!/usr/bin/env bash
# Builds the libFuzzer targets in fuzz/ and runs each for a bounded time
# (FUZZ_SECONDS, default 60) from the committed corpus. Fails on any crash,
# sanitizer finding or timeout; the input is printed in base64, to be added
# to fuzz/corpus/<target>/ as a regression test once fixed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${FUZZ_SECONDS:-60}

if ! command -v clang++ >/dev/null 2>&1 || ! ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1 \
        && ! ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-aarch64.a >/dev/null 2>&1; then
    apt-get update -qq >/dev/null
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq clang libclang-rt-dev >/dev/null 2>&1 ||
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq clang libclang-rt-14-dev >/dev/null
fi

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
bash "$root/fuzz/build.sh" "$out"

status=0
for target in tokens writer neighbors; do
    work="$out/corpus-$target"
    mkdir -p "$work" "$out/artifacts-$target"
    cp "$root/fuzz/corpus/$target/"* "$work/"
    log="$out/$target.log"
    if "$out/fuzz_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 \
            -print_final_stats=1 -artifact_prefix="$out/artifacts-$target/" "$work" >"$log" 2>&1; then
        runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$')
        rate=$(grep -o 'exec/s: [0-9]*' "$log" | tail -1 | grep -o '[0-9]*$')
        echo "fuzz_$target: ${runs:-?} executions, ${rate:-?} exec/s, no finding"
    else
        status=1
        echo "fuzz_$target: FINDING"
        grep -E "ERROR|runtime error|SUMMARY|failed|differs" "$log" | head -n 20
        for f in "$out/artifacts-$target/"*; do
            [ -e "$f" ] && echo "input $(basename "$f"): $(base64 -w0 "$f")"
        done
    fi
done
exit $status
