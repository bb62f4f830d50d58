#!/usr/bin/env bash
# The wheel a user installs, tested as a user gets it: tools/build_wheels.sh
# builds the x86_64 manylinux_2_28 wheel for one CPython (3.13, or
# $BRELLIX_WHEEL_PYTHON), which is installed into a fresh venv whose PATH
# holds the venv's bin/ and a folder of links to the few programs the tests
# call (nm), and no C or C++ compiler. The whole test suite then runs from a
# copy of tests/ outside the source tree, so that `import brellix` can only
# find the installed package; that is checked too.
# Arguments are passed to pytest. The other seven wheels are built by
# tools/build_wheels.sh alone (and run under qemu-user where
# possible by tools/check_wheels_qemu.sh).
set -euo pipefail
source "$(dirname "$0")/venv.sh"
version=${BRELLIX_WHEEL_PYTHON:-3.13}
platform=manylinux_2_28_x86_64
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

nice -n 10 bash "$ROOT/tools/build_wheels.sh" -p "$version" -t "$platform" -o "$work/dist"
wheel=$(echo "$work"/dist/brellix-*-cp${version/./}-cp${version/./}-$platform.whl)

py=$(find_python "$version")
"$py" -m venv "$work/venv"
mkdir "$work/bin"
ln -s "$(command -v nm)" "$work/bin/nm"
clean_path=$work/venv/bin:$work/bin
# Every command that installs or tests runs with this PATH and no CC/CXX.
run() { env -u CC -u CXX -u CPP -u LD PATH="$clean_path" "$@"; }
run "$BASH" -c 'for c in gcc cc g++ c++ clang clang++ zig; do
                    if command -v "$c"; then echo "a compiler is on the PATH: $c"; exit 1; fi
                done'
echo "PATH=$clean_path: no C or C++ compiler"

# The dependencies first (binary wheels only: nothing may compile), then
# brellix from its wheel, timed.
run "$work/venv/bin/python" -m pip install -q --disable-pip-version-check --only-binary=:all: \
    numpy ase pytest "$XDIST_REQUIREMENT" hypothesis regex==2026.12.10 dask distributed
start=$EPOCHREALTIME
run "$work/venv/bin/python" -m pip install -q --disable-pip-version-check --only-binary=:all: "$wheel"
echo "pip install $(basename "$wheel"): $(awk "BEGIN { printf \"%.1f\", $EPOCHREALTIME - $start }") s"

cp -r "$ROOT/tests" "$work/tests"
cp "$ROOT/README.md" "$work/README.md"  # its examples run against the wheel too
cd "$work/tests"
run "$work/venv/bin/python" - <<'EOF'
import importlib, pathlib, sysconfig

site = pathlib.Path(sysconfig.get_paths()["platlib"]).resolve()
import brellix

assert pathlib.Path(brellix.__file__).resolve().is_relative_to(site), brellix.__file__
for name in ("_pairgrid", "_atomblock", "_extxyz", "_neighbors"):
    module = importlib.import_module("brellix." + name)
    assert pathlib.Path(module.__file__).resolve().is_relative_to(site), module.__file__
print("brellix and its four modules import from", site)
EOF
run "$work/venv/bin/python" -m pytest -q -p no:cacheprovider --basetemp="$work/pytest" "${PYTEST_WORKERS[@]}" "$@"
