#!/usr/bin/env bash
# The plain C++ cores give byte-identical results on x86-64 and on 64-bit Arm,
# with glibc and with musl. Four builds of the same sources:
#   native        g++, glibc, libstdc++ (the reference)
#   aarch64-gnu   aarch64-linux-gnu-g++ -static, glibc, libstdc++
#   aarch64-musl  zig c++ -target aarch64-linux-musl -static, musl, libc++
#   x86_64-musl   zig c++ -target x86_64-linux-musl -static, musl, libc++
# The aarch64 builds run under qemu-user, the others directly. Each build has
#   - tests/native/fixtures.cpp, whose output must match the native one byte
#     for byte;
#   - each fuzz target of fuzz/ linked with fuzz/replay_main.cpp instead of
#     libFuzzer, run over its committed corpus fuzz/corpus/<target>/: the
#     targets' own checks abort on a finding, so each must exit 0 and print
#     "N inputs replayed" for every input of the corpus.
# zig comes from the ziglang package on PyPI, installed with its caches
# (the first build of libc++ and musl for a target takes a few minutes) under
# $BRELLIX_CACHE (default ~/.cache/brellix), kept between runs.
set -euo pipefail
source "$(dirname "$0")/venv.sh"
root=$ROOT

missing=()
command -v g++ >/dev/null 2>&1 || missing+=(g++)
command -v aarch64-linux-gnu-g++ >/dev/null 2>&1 || missing+=(g++-aarch64-linux-gnu)
command -v qemu-aarch64 >/dev/null 2>&1 || missing+=(qemu-user)
if [ ${#missing[@]} -gt 0 ]; then
    apt-get update -qq >/dev/null
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# zig (tools/zig.sh).
source "$(dirname "$0")/zig.sh"
zig=("${ZIG[@]}")

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

# Every build goes through CMake, so that it compiles the same core libraries
# with the same flags as the Python modules; a compiler that needs a target
# option is called through a one-line wrapper.
wrapper() {  # wrapper NAME COMMAND...: an executable script running COMMAND "$@"
    printf '#!/bin/sh\nexec %s "$@"\n' "$(printf '%q ' "${@:2}")" >"$out/$1"
    chmod +x "$out/$1"
    echo "$out/$1"
}
build() {  # build NAME PROCESSOR COMPILER: fixtures and replay programs in $out/NAME/
    local dir=$out/$1 cross=()
    [ "$2" = native ] || cross=(-DCMAKE_SYSTEM_NAME=Linux -DCMAKE_SYSTEM_PROCESSOR="$2"
                                -DCMAKE_TRY_COMPILE_TARGET_TYPE=STATIC_LIBRARY)
    CXX=$3 cmake -S "$root" -B "$dir/cmake" "${cross[@]}" -DCMAKE_BUILD_TYPE=Release \
        -DBRELLIX_MODULES=OFF -DBRELLIX_TESTS=ON -DBRELLIX_REPLAY=ON -DBRELLIX_STATIC=ON
    cmake --build "$dir/cmake" --target native_fixtures replay_tokens replay_writer replay_neighbors \
        replay_frames
    cp "$dir/cmake/native_fixtures" "$dir/fixtures"
    for t in "${targets[@]}"; do cp "$dir/cmake/replay_$t" "$dir/"; done
}
targets=(tokens writer neighbors frames)

start=$SECONDS
builds=(native aarch64-gnu aarch64-musl x86_64-musl)
build native native g++ >"$out/native.log" 2>&1 & pids=($!)
build aarch64-gnu aarch64 aarch64-linux-gnu-g++ >"$out/aarch64-gnu.log" 2>&1 & pids+=($!)
build aarch64-musl aarch64 "$(wrapper zig-aarch64 "${zig[@]}" c++ -target aarch64-linux-musl)" \
    >"$out/aarch64-musl.log" 2>&1 & pids+=($!)
build x86_64-musl x86_64 "$(wrapper zig-x86_64 "${zig[@]}" c++ -target x86_64-linux-musl)" \
    >"$out/x86_64-musl.log" 2>&1 & pids+=($!)
status=0
for k in "${!builds[@]}"; do
    if ! wait "${pids[$k]}"; then
        echo "build ${builds[$k]} failed:"
        head -n 40 "$out/${builds[$k]}.log"
        status=1
    elif grep -q "warning:" "$out/${builds[$k]}.log"; then
        echo "build ${builds[$k]}: warnings"
        grep -A5 "warning:" "$out/${builds[$k]}.log" | head -n 40
    fi
done
[ $status -eq 0 ] || exit 1
echo "built ${builds[*]} in $((SECONDS - start)) s"

run() {  # run NAME PROGRAM [ARGS...]: runs one program of build NAME
    local name=$1 program=$2
    shift 2
    case $name in
        aarch64-*) qemu-aarch64 "$out/$name/$program" "$@" ;;
        *) "$out/$name/$program" "$@" ;;
    esac
}

run native fixtures >"$out/native.txt"
lines=$(wc -l <"$out/native.txt")
for name in "${builds[@]:1}"; do
    if ! run "$name" fixtures >"$out/$name.txt"; then
        echo "$name: fixtures program failed"
        status=1
    elif cmp -s "$out/native.txt" "$out/$name.txt"; then
        echo "$name: fixtures output identical to native ($lines lines)"
    else
        echo "$name: fixtures output differs from native:"
        diff "$out/native.txt" "$out/$name.txt" | head -n 20 || true
        status=1
    fi
done

for t in "${targets[@]}"; do
    want="$(find "$root/fuzz/corpus/$t" -maxdepth 1 -type f | wc -l) inputs replayed"
    for name in "${builds[@]}"; do
        if got=$(run "$name" "replay_$t" "$root/fuzz/corpus/$t" 2>"$out/replay.err") && [ "$got" = "$want" ]; then
            echo "$name: fuzz_$t corpus: $got, no finding"
        else
            echo "$name: fuzz_$t corpus: FINDING (printed: ${got:-nothing})"
            head -n 20 "$out/replay.err"
            status=1
        fi
    done
done
exit $status
