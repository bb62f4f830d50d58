#!/usr/bin/env bash
# Formatting, lint and stub checks, in their own environment (.venv-lint,
# Python 3.13, with brellix built and installed for stubtest, and Dask for
# brellix.dask):
#   clang-format --dry-run -Werror on every C++ source (.clang-format;
#     the generated Unicode tables are left out, .clang-format-ignore)
#   ruff check                          ([tool.ruff] in pyproject.toml)
#   mypy on python/brellix (its subpackages too): the .py files, then the
#     .pyi stubs
#   stubtest: the stubs against the installed modules
#     (tools/stubtest_allowlist.txt)
#   tools/check_docs.py: the files and modules that ARCHITECTURE.md and the
#     README's Layout name exist, and every public name and compiled entry
#     is named in ARCHITECTURE.md or the README
# Every check runs; the script exits non-zero if any of them finds anything.
# LINT_SKIP_FORMAT=1 leaves out the clang-format check.
set -euo pipefail
source "$(dirname "$0")/venv.sh"
cd "$ROOT"

# The tools, pinned: another version may format or judge differently.
CLANG_FORMAT_VERSION=21.1.8
RUFF_VERSION=0.17.7
MYPY_VERSION=2.4.1

VENV_DIR="$ROOT/.venv-lint" make_venv 3.13 "numpy>=2" \
    "clang-format==$CLANG_FORMAT_VERSION ruff==$RUFF_VERSION mypy==$MYPY_VERSION dask[bag] distributed"
BIN=$(dirname "$VENV_PY")

failed=()
check() {  # check NAME COMMAND...: runs one check, recording a failure
    local name=$1
    shift
    echo "--- $name"
    if "$@"; then echo "ok"; else failed+=("$name"); fi
}

if [ "${LINT_SKIP_FORMAT:-0}" = 1 ]; then
    echo "--- clang-format $CLANG_FORMAT_VERSION: skipped (LINT_SKIP_FORMAT=1)"
else
    # Every C++ source in the tree but the generated Unicode tables.
    mapfile -d '' cxx_files < <(git ls-files -z -- '*.cpp' '*.hpp' '*.h' '*.cc' \
                                | grep -zv '^extxyz/src/unicode_tables\.hpp$')
    check "clang-format $CLANG_FORMAT_VERSION (${#cxx_files[@]} files)" \
        "$BIN/clang-format" --dry-run -Werror "${cxx_files[@]}"
fi
check "ruff check $RUFF_VERSION" "$BIN/ruff" check --no-cache .
mapfile -t py_files < <(git ls-files -- 'python/brellix/*.py')
mapfile -t stub_files < <(git ls-files -- 'python/brellix/*.pyi')
check "mypy $MYPY_VERSION (python/brellix: ${#py_files[@]} .py files)" "$BIN/mypy" "${py_files[@]}"
check "mypy $MYPY_VERSION (python/brellix: ${#stub_files[@]} .pyi stubs)" "$BIN/mypy" "${stub_files[@]}"

# From an empty folder, so that `import brellix` finds the installed package
# (with its compiled modules), while mypy_path in pyproject.toml points
# stubtest at the stubs in the tree.
stubtest() {
    local dir status=0
    dir=$(mktemp -d)
    (cd "$dir" && "$VENV_PY" -m mypy.stubtest --mypy-config-file "$ROOT/pyproject.toml" \
        --allowlist "$ROOT/tools/stubtest_allowlist.txt" brellix) || status=$?
    rm -rf "$dir"
    return "$status"
}
check "stubtest $MYPY_VERSION" stubtest
check "names in ARCHITECTURE.md and the README, both ways" "$VENV_PY" tools/check_docs.py

if [ ${#failed[@]} -gt 0 ]; then
    printf 'lint: FAILED: %s\n' "${failed[@]}"
    exit 1
fi
echo "lint: all checks passed"
