#!/usr/bin/env bash
# The benchmarks' own environment, .venv-bench: brellix beside the peers it
# is measured against (ASE, matscipy, vesin, libAtoms' extxyz with its ASE
# plugin ase-extxyz) and Dask for the data-set benchmark, all from PyPI.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
source "$ROOT/tools/venv.sh"
VENV_DIR="$ROOT/.venv-bench" make_venv 3.13 "numpy>=2" "matscipy vesin extxyz ase-extxyz dask[bag] distributed"
echo "ready: $VENV_PY benchmarks/<bench>.py"
