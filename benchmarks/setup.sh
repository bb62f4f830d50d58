#!/usr/bin/env bash
# The benchmarks' own environments, with brellix beside the peers it is
# measured against, all from PyPI:
#   .venv-bench     Python 3.13: ASE, matscipy, vesin, libAtoms' extxyz with
#                   its ASE plugin ase-extxyz, chemfiles, and Dask for the
#                   data-set benchmarks
#   .venv-bench311  with --torch: Python 3.11 with the CPU build of torch
#                   2.13.0 this machine keeps on disk, vesin and vesin-torch
#                   (--no-deps: its requirement would otherwise fetch a newer,
#                   multi-GB torch), for benchmarks/bench_arrays_torch.py
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
source "$ROOT/tools/venv.sh"
VENV_DIR="$ROOT/.venv-bench" make_venv 3.13 "numpy>=2" \
    "matscipy vesin extxyz ase-extxyz chemfiles dask[bag] distributed"
echo "ready: $VENV_PY benchmarks/<bench>.py"
if [ "${1:-}" = "--torch" ]; then
    dir="$ROOT/.venv-bench311"
    if [ ! -x "$dir/bin/python" ]; then
        py=$(find_python 3.11) || { echo "python3.11 not found" >&2; exit 1; }
        "$py" -m venv "$dir"
    fi
    "$dir/bin/python" -m pip install -q --disable-pip-version-check torch==2.13.0
    VENV_DIR="$dir" make_venv 3.11 "numpy>=2" "vesin==0.6.2 matscipy"
    "$dir/bin/python" -m pip install -q --disable-pip-version-check --no-deps vesin-torch==0.6.2
    echo "ready: $VENV_PY benchmarks/bench_arrays_torch.py"
fi
