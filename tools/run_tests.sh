#!/usr/bin/env bash
# The whole test suite: Python 3.13 with the newest NumPy 2, then Python 3.12
# with NumPy 1.26, each against a fresh build of the extension modules, then
# the suite again against a sanitizer build (tools/run_sanitized.sh), then
# the cores on aarch64 under qemu-user against the native build
# (tools/run_cross_check.sh), then each fuzz target for a minute
# (tools/run_fuzz.sh).
set -euo pipefail
source "$(dirname "$0")/venv.sh"
cd "$ROOT"

status=0
for leg in "3.13|numpy>=2|hypothesis regex==2026.12.10" "3.12|numpy==1.26.*|hypothesis regex==2026.12.10"; do
    IFS='|' read -r version numpy_spec extra <<<"$leg"
    echo "=== Python $version, $numpy_spec"
    make_venv "$version" "$numpy_spec" "$extra"
    "$VENV_PY" -c 'import numpy, sys; print("numpy", numpy.__version__, "python", sys.version.split()[0])'
    (cd tests && "$VENV_PY" -m pytest -q -p no:cacheprovider "$@") || status=1
done
echo "=== Python 3.13, NumPy 2, AddressSanitizer + UBSan build"
bash "$ROOT/tools/run_sanitized.sh" "$@" || status=1

echo "=== the same bits on aarch64 (cross-compiled, qemu-user)"
bash "$ROOT/tools/run_cross_check.sh" || status=1

echo "=== fuzz targets (libFuzzer, ASan + UBSan)"
bash "$ROOT/tools/run_fuzz.sh" || status=1

exit $status
