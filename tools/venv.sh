# Sourced by the other scripts: creates (once) and fills a virtual
# environment for one Python version, then builds and installs brellix in it.
#   make_venv 3.13 "numpy>=2"      -> sets VENV_PY to its python
#   make_venv 3.12 "numpy==1.26.*" "hypothesis" "ase==3.28.*"
#                                  -> EXTRA packages, and an ASE other than the newest
# VENV_DIR, when set, names the environment's folder instead of .venv-pyXY.
# The extension is always built against NumPy 2 headers (the build
# requirement, in pip's isolated build environment), whatever NumPy the
# environment runs with, so the 3.12 + NumPy 1.26 leg tests that one binary
# serves both NumPy major versions.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# The pytest legs spread their test files over worker processes
# (pytest-xdist, two by default: the machines have two cores); a file's
# tests stay on one worker, so a module-scoped fixture is built once.
XDIST_REQUIREMENT="pytest-xdist==3.9.0"
PYTEST_WORKERS=(-n "${BRELLIX_TEST_WORKERS:-2}" --dist loadfile)

find_python() {
    local v=$1 p
    for p in "$(command -v "python$v" 2>/dev/null || true)" \
             "$(command -v pyenv >/dev/null 2>&1 && pyenv root 2>/dev/null)"/versions/"$v"*/bin/"python$v" \
             /root/.pyenv/versions/"$v"*/bin/"python$v" /usr/bin/"python$v" /usr/local/bin/"python$v"; do
        if [ -n "$p" ] && [ -x "$p" ] && "$p" -c 'import sys' >/dev/null 2>&1; then
            echo "$p"
            return 0
        fi
    done
    return 1
}

make_venv() {
    local version=$1 numpy_spec=$2 extra=${3:-} ase_requirement=${4:-ase}
    local dir=${VENV_DIR:-"$ROOT/.venv-py${version/./}"}
    local py
    py=$(find_python "$version") || { echo "python$version not found" >&2; return 1; }
    if [ ! -x "$dir/bin/python" ]; then
        "$py" -m venv "$dir"
    fi
    "$dir/bin/python" -m pip install -q --disable-pip-version-check --upgrade pip >/dev/null
    # shellcheck disable=SC2086
    "$dir/bin/python" -m pip install -q --disable-pip-version-check "$numpy_spec" "$ase_requirement" pytest $extra
    "$dir/bin/python" -m pip install -q --disable-pip-version-check --no-deps --force-reinstall "$ROOT"
    VENV_PY="$dir/bin/python"
}
