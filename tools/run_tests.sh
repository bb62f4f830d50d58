#!/usr/bin/env bash
# The whole test suite: Python 3.13 with the newest NumPy 2 and ASE, then
# Python 3.12 with the newest NumPy and ASE for it, then Python 3.11 with the
# oldest NumPy and ASE that pyproject.toml claims (1.26, 3.28) and torch
# (brellix.torch's tests run there), each against a fresh build of the
# extension modules, then
# the suite against the x86_64 manylinux wheel from tools/build_wheels.sh,
# installed into a venv with no compiler (tools/run_wheel_check.sh), then
# formatting, lint and stub checks (tools/run_lint.sh), ASE's own tests
# through patch_ase() (tools/run_ase_suite.sh), then
# the suite again against a sanitizer build (tools/run_sanitized.sh), then
# the cores on aarch64 under qemu-user against the native build
# (tools/run_cross_check.sh), then the fuzz corpora and a fixed number of
# fuzz executions per target (tools/run_fuzz.sh). The C++ core contracts run
# without Python in between (tools/run_core_tests.sh).
set -euo pipefail
source "$(dirname "$0")/venv.sh"
cd "$ROOT"

passed=0
failed=0
stage() {  # stage NAME COMMAND...: runs one stage, counting it
    local name=$1
    shift
    echo "=== $name"
    if "$@"; then passed=$((passed + 1)); else failed=$((failed + 1)); echo "=== FAILED: $name"; fi
}

pytest_leg() {  # pytest_leg VERSION NUMPY_SPEC ASE_REQUIREMENT EXTRA [pytest args]
    make_venv "$1" "$2" "$4" "$3"
    shift 4
    "$VENV_PY" -c 'import ase, numpy, sys
print("numpy", numpy.__version__, "ase", ase.__version__, "python", sys.version.split()[0])'
    (cd tests && "$VENV_PY" -m pytest -q -p no:cacheprovider "${PYTEST_WORKERS[@]}" "$@")
}

torch_leg() {  # torch_leg VERSION TORCH_REQUIREMENT ...: pytest_leg with torch installed first
    # torch alone and first, pinned: the CPU build this machine keeps on disk
    # (pip's find-links). Left to a later install's resolver, pip could pick
    # a newer, multi-GB CUDA build from the registry.
    local version=$1 torch_requirement=$2 py dir
    shift 2
    dir=${VENV_DIR:-"$ROOT/.venv-py${version/./}"}
    if [ ! -x "$dir/bin/python" ]; then
        py=$(find_python "$version") || { echo "python$version not found" >&2; return 1; }
        "$py" -m venv "$dir"
    fi
    "$dir/bin/python" -m pip install -q --disable-pip-version-check "$torch_requirement"
    pytest_leg "$version" "$@"
}

extra="hypothesis regex==2026.12.10 dask[bag] distributed $XDIST_REQUIREMENT"
stage "Python 3.13, newest NumPy 2 and ASE" pytest_leg 3.13 "numpy>=2" "ase" "$extra" "$@"
stage "Python 3.12, newest NumPy and ASE" pytest_leg 3.12 "numpy>=2" "ase" "$extra" "$@"
# The oldest versions pyproject.toml claims (python>=3.11, numpy>=1.26,
# ase>=3.28), with torch for brellix.torch.
stage "Python 3.11, NumPy 1.26, ASE 3.28, torch 2.13.0" \
    torch_leg 3.11 "torch==2.13.0" "numpy==1.26.*" "ase==3.28.*" "$extra" "$@"
stage "the x86_64 manylinux wheel, installed where no compiler is on the PATH" \
    bash "$ROOT/tools/run_wheel_check.sh" "$@"
stage "C++ core contracts (ctest)" bash "$ROOT/tools/run_core_tests.sh"
stage "formatting, lint and stubs" bash "$ROOT/tools/run_lint.sh"
stage "ASE 3.30.0's own neighbor-list and extxyz tests through patch_ase()" bash "$ROOT/tools/run_ase_suite.sh"
stage "Python 3.13, NumPy 2, AddressSanitizer + UBSan build" bash "$ROOT/tools/run_sanitized.sh" "$@"
stage "the same bits on aarch64 and with musl + libc++ (cross-compiled, qemu-user)" bash "$ROOT/tools/run_cross_check.sh"
stage "fuzz targets (libFuzzer, ASan + UBSan)" bash "$ROOT/tools/run_fuzz.sh"

echo "stages: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
