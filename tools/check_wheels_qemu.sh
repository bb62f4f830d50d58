#!/usr/bin/env bash
# The wheels of dist/ (tools/build_wheels.sh) on the platforms this machine
# is not, as far as it can go without a container engine, using only
# packages from PyPI and Debian:
#   - every wheel: each of its four modules is loaded by the target's own
#     dynamic loader, with every relocation done at once (glibc's ld.so from
#     Debian 13, musl's from Debian's musl package; AArch64 ones under
#     qemu-aarch64). Every symbol the loader cannot resolve must be one that
#     CPython of that version exports (checked against this machine's
#     python3.X): the modules need nothing else from the C library than it
#     has, and no other library.
#   - where an interpreter for the wheel exists on a registry, the core tests
#     run against the installed wheel (NumPy, pytest and Hypothesis for the
#     target from PyPI): CPython 3.11, 3.12 and 3.13 on x86_64 glibc (this
#     machine's), and Debian 13's python3.13 for arm64 under qemu-aarch64.
#     There is no CPython 3.11 or 3.12 for arm64 in Debian, and no musl build of
#     CPython on either registry, so those wheels get the loader check alone.
# The Debian packages are unpacked (never installed) under $BRELLIX_CACHE,
# fetched by apt-get with a state of its own from the archive this machine's
# apt sources name.
# Usage: bash tools/check_wheels_qemu.sh [DIR]   (default dist/)
set -euo pipefail
source "$(dirname "$0")/venv.sh"
dist=$(cd "${1:-$ROOT/dist}" && pwd)
CACHE=${BRELLIX_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/brellix}
# The tests that need neither ASE nor a second interpreter process (under
# qemu, sys.executable names a program of the emulated machine).
core_test_files=(test_neighborlist_rules.py test_atomblock_lines.py test_atomblock_write.py)

missing=()
command -v qemu-aarch64 >/dev/null 2>&1 || missing+=(qemu-user)
command -v nm >/dev/null 2>&1 || missing+=(binutils)
if [ ${#missing[@]} -gt 0 ]; then
    apt-get update -qq >/dev/null
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
fi

debian_root() {  # debian_root SUITE ARCH PACKAGE...: unpacked with their dependencies; prints the folder
    local suite=$1 arch=$2 dir uri
    shift 2
    dir=$CACHE/debian/$suite-$arch-$(echo "$*" | md5sum | cut -c1-8)
    (
        flock 9
        [ ! -f "$dir/.done" ] || exit 0
        rm -rf "$dir"
        mkdir -p "$dir/apt/lists/partial" "$dir/apt/archives/partial" "$dir/apt/parts" "$dir/root"
        touch "$dir/apt/status"
        uri=$(sed -n 's/^URIs: *\([^ ]*\).*/\1/p' /etc/apt/sources.list.d/debian.sources 2>/dev/null | head -n 1)
        [ -n "$uri" ] || uri=$(awk '$1 == "deb" && $0 !~ /security/ { print $2; exit }' /etc/apt/sources.list)
        echo "deb [arch=$arch signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $uri $suite main" \
            >"$dir/apt/sources.list"
        local options=(-o Dir::Etc::sourcelist="$dir/apt/sources.list" -o Dir::Etc::sourceparts="$dir/apt/parts"
                       -o Dir::State="$dir/apt" -o Dir::State::Lists="$dir/apt/lists"
                       -o Dir::State::status="$dir/apt/status" -o Dir::Cache="$dir/apt"
                       -o Dir::Cache::archives="$dir/apt/archives" -o Dir::Etc::preferencesparts="$dir/apt/parts"
                       -o APT::Architecture="$arch" -o APT::Architectures="$arch"
                       -o Debug::NoLocking=1 -o APT::Sandbox::User=root)
        apt-get "${options[@]}" -qq update >/dev/null
        apt-get "${options[@]}" -qq -y --download-only --no-install-recommends install "$@" >/dev/null
        for deb in "$dir"/apt/archives/*.deb; do dpkg-deb -x "$deb" "$dir/root"; done
        # Debian 13 is merged-/usr: its loader's path /lib/... lives in /usr/lib.
        [ -e "$dir/root/lib" ] || ln -s usr/lib "$dir/root/lib"
        rm -rf "$dir/apt"
        touch "$dir/.done"
    ) 9>"$CACHE/.lock"
    echo "$dir/root"
}

status=0
fail() { echo "FAILED: $*"; status=1; }

# The C API symbols that CPython 3.X exports (from this machine's build; the
# names are the same on every platform).
cpython_exports() {  # cpython_exports VERSION FILE
    local py lib
    py=$(find_python "$1")
    lib=$("$py" -c 'import sysconfig, os
shared = os.path.join(sysconfig.get_config_var("LIBDIR"), sysconfig.get_config_var("LDLIBRARY"))
print(shared if sysconfig.get_config_var("Py_ENABLE_SHARED") else os.path.realpath(__import__("sys").executable))')
    nm -D --defined-only "$lib" | awk '{ print $NF }' | sort -u >"$2"
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for v in 3.11 3.12 3.13; do cpython_exports "$v" "$work/exports-$v"; done

glibc_arm64=$(debian_root trixie arm64 python3.13-minimal libpython3.13-stdlib libstdc++6)
musl_amd64=$(debian_root bookworm amd64 musl)
musl_arm64=$(debian_root bookworm arm64 musl)

loader_check() {  # loader_check SO PROCESSOR LIBC VERSION: unresolved symbols are CPython's
    local so=$1 out unresolved
    case $2-$3 in
        x86_64-gnu) out=$(LD_TRACE_LOADED_OBJECTS=1 LD_WARN=yes LD_BIND_NOW=yes \
                              /lib64/ld-linux-x86-64.so.2 "$so" 2>&1 || true) ;;
        aarch64-gnu) out=$(qemu-aarch64 -E LD_TRACE_LOADED_OBJECTS=1 -E LD_WARN=yes -E LD_BIND_NOW=yes \
                               -L "$glibc_arm64" "$glibc_arm64/lib/ld-linux-aarch64.so.1" "$so" 2>&1 || true) ;;
        x86_64-musl) out=$("$musl_amd64/lib/ld-musl-x86_64.so.1" --list "$so" 2>&1 || true) ;;
        aarch64-musl) out=$(qemu-aarch64 -L "$musl_arm64" "$musl_arm64/lib/ld-musl-aarch64.so.1" --list "$so" 2>&1 || true) ;;
    esac
    # glibc: "undefined symbol: NAME (FILE)"; musl: "Error relocating FILE: NAME: symbol not found".
    unresolved=$(sed -n -e 's/^[[:space:]]*undefined symbol: \([^[:space:]]*\).*/\1/p' \
                        -e 's/^Error relocating [^:]*: \([^:]*\): symbol not found$/\1/p' <<<"$out" | sort -u)
    if grep -qE '=> not found|Error loading' <<<"$out" || ! grep -q '=>' <<<"$out"; then
        fail "$(basename "$so"): not loaded: $(grep -E 'not found|Error' <<<"$out" | head -n 3)"
        return
    fi
    if [ -z "$unresolved" ]; then  # a module always needs CPython: no report, no relocation
        fail "$(basename "$so"): the loader reported no unresolved symbol: $(head -n 3 <<<"$out")"
        return
    fi
    local foreign
    foreign=$(comm -23 <(echo "$unresolved") "$work/exports-$4" | grep . || true)
    if [ -n "$foreign" ]; then
        fail "$(basename "$so"): symbols neither the C library nor CPython $4 has: $(echo $foreign)"
    else
        echo "$(basename "$so"): loaded by the $3 loader; unresolved: $(grep -c . <<<"$unresolved") CPython $4 symbols only"
    fi
}

core_tests() {  # core_tests WHEEL VERSION PLATFORM PYTHON...: the core tests against the installed wheel
    local wheel=$1 version=$2 platform=$3 site=$work/site tests=$work/tests
    shift 3
    rm -rf "$site" "$tests"
    local pip=("$(find_python "$version")" -m pip install -q --disable-pip-version-check
               --root-user-action=ignore --upgrade --target "$site" --platform "$platform"
               --python-version "$version" --implementation cp --abi "cp${version/./}" --only-binary=:all:)
    "${pip[@]}" numpy pytest hypothesis
    "${pip[@]}" --no-deps "$wheel"
    cp -r "$ROOT/tests" "$tests"
    (cd "$tests" && PYTHONPATH=$site "$@" -c 'import brellix, sys; print("brellix from", brellix.__file__)' \
        && PYTHONPATH=$site "$@" -m pytest -q -p no:cacheprovider "${core_test_files[@]}") \
        || fail "$(basename "$wheel"): core tests"
}

shopt -s nullglob
wheels=("$dist"/brellix-*.whl)
[ ${#wheels[@]} -gt 0 ] || { echo "no wheels in $dist (bash tools/build_wheels.sh)"; exit 1; }
for wheel in "${wheels[@]}"; do
    name=$(basename "$wheel" .whl)
    platform=${name##*-}
    version=$(sed 's/.*-cp3\([0-9]*\)-cp3.*/3.\1/' <<<"$name")
    processor=${platform#*linux_*_*_}
    case $platform in manylinux*) libc=gnu ;; *) libc=musl ;; esac
    echo "=== $name"
    rm -rf "$work/wheel"
    python3 -m zipfile -e "$wheel" "$work/wheel"
    for so in "$work"/wheel/brellix/*.so; do
        loader_check "$so" "$processor" "$libc" "$version"
    done
    case $processor-$libc-$version in
        x86_64-gnu-*) core_tests "$wheel" "$version" "$platform" "$(find_python "$version")" -s ;;
        aarch64-gnu-3.13) core_tests "$wheel" "$version" "$platform" \
                              qemu-aarch64 -L "$glibc_arm64" "$glibc_arm64/usr/bin/python3.13" -s ;;
        *) echo "no CPython $version for $processor $libc on PyPI or in Debian: loader check only" ;;
    esac
done
[ $status -eq 0 ] && echo "all wheels checked" || echo "some checks FAILED"
exit $status
