#!/usr/bin/env bash
# The fuzz targets in fuzz/, as deterministic tests: every committed corpus
# input is replayed once (a plain main, no libFuzzer), then each target runs
# for a fixed number of executions from a fixed seed, so that a run's result
# does not depend on the machine's speed. Fails on any crash, sanitizer
# finding or hang; the input is printed in base64, to be added to
# fuzz/corpus/<target>/ as a regression input once fixed.
#
# Longer random campaigns are a developer's tool, e.g.
#   FUZZ_SECONDS=3600 FUZZ_SEED=0 bash tools/run_fuzz.sh
# (seed 0 lets libFuzzer pick one; no run limit while FUZZ_SECONDS is set).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seed=${FUZZ_SEED:-1}
declare -A runs=([tokens]=200000 [writer]=100000 [neighbors]=4000 [frames]=100000)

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
for target in tokens writer neighbors frames; do
    if ! "$out/replay_$target" "$root/fuzz/corpus/$target" >"$out/$target-replay.log" 2>&1; then
        status=1
        echo "replay_$target: FINDING in the committed corpus"
        grep -E "ERROR|runtime error|SUMMARY" "$out/$target-replay.log" | head -n 20
        continue
    fi
    echo "replay_$target: $(tail -n 1 "$out/$target-replay.log")"

    work="$out/corpus-$target"
    mkdir -p "$work" "$out/artifacts-$target"
    cp "$root/fuzz/corpus/$target/"* "$work/"
    log="$out/$target.log"
    if [ -n "${FUZZ_SECONDS:-}" ]; then
        budget=(-max_total_time="$FUZZ_SECONDS")
    else
        budget=(-runs="${runs[$target]}")
    fi
    # -timeout only catches hangs: every input's work is bounded by its target.
    if "$out/fuzz_$target" "${budget[@]}" -seed="$seed" -timeout=120 -rss_limit_mb=4096 \
            -print_final_stats=1 -artifact_prefix="$out/artifacts-$target/" "$work" >"$log" 2>&1; then
        executed=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$')
        echo "fuzz_$target: ${executed:-?} executions from seed $seed, no finding"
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
