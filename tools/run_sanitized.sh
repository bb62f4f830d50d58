#!/usr/bin/env bash
# The whole test suite against an AddressSanitizer + UBSan build of the
# extension modules (no recovery: the first finding aborts). Leak detection
# is on; tools/leaks_of_ours.py keeps the leaks allocated by our modules.
set -euo pipefail
source "$(dirname "$0")/venv.sh"
cd "$ROOT"

py=$(find_python 3.13)
dir="$ROOT/.venv-asan"
[ -x "$dir/bin/python" ] || "$py" -m venv "$dir"
"$dir/bin/python" -m pip install -q --disable-pip-version-check "numpy>=2" ase pytest hypothesis \
    regex==2026.12.10 scikit-build-core dask distributed
"$dir/bin/python" -m pip install -q --disable-pip-version-check --no-deps --force-reinstall \
    --no-build-isolation -C cmake.define.BRELLIX_SANITIZE=ON -C build-dir=build/sanitize "$ROOT"

log=$(mktemp)
outcome=$(mktemp)
trap 'rm -f "$log" "$outcome"' EXIT
# libstdc++ is preloaded beside libasan so that ASan finds the real
# __cxa_throw (the interpreter itself does not link the C++ runtime).
# LeakSanitizer ends the process with its own exit code (23) when anything
# leaked, hiding pytest's; pytest's code is therefore written to a file, and
# output is unbuffered so that nothing is lost at that exit. pytest captures
# only Python-level output (--capture=sys), so that a sanitizer's report,
# written to the process's stderr, reaches the log even when it ends the run.
set +e
(cd tests && env LD_PRELOAD="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libstdc++.so)" \
    ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1:abort_on_error=0 \
    LSAN_OPTIONS=exitcode=23 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    PYTHONMALLOC=malloc PYTHONUNBUFFERED=1 BRELLIX_SANITIZED=1 \
    "$dir/bin/python" -c 'import sys, pytest
code = pytest.main(["-q", "-p", "no:cacheprovider", "--capture=sys", "-m", "not cluster",
                    *sys.argv[2:]])
open(sys.argv[1], "w").write(str(int(code)))
sys.exit(code)' "$outcome" "$@") 2> "$log"
status=$?
set -e
tests=$(cat "$outcome" 2>/dev/null || echo missing)
if [ "$tests" != "0" ]; then
    echo "sanitizer build: pytest exit status $tests (process status $status)"
    tail -n 80 "$log" >&2
    exit 1
fi
if [ "$status" -eq 23 ]; then
    # Only leaks at exit; the tests themselves passed.
    "$dir/bin/python" tools/leaks_of_ours.py "$log"
    exit $?
fi
[ "$status" -eq 0 ] || tail -n 80 "$log" >&2
exit "$status"
