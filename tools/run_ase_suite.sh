#!/usr/bin/env bash
# ASE's own tests of neighbor lists, of the calculators and analysis tools
# that keep a NeighborList (EMT, Lennard-Jones, Morse, EAM, Tersoff, bond
# polarizability, QM/MM, ase.geometry.analysis, connectivity, RDF,
# dimensionality, clusters, preconditioners, Langevin BAOAB), and of the
# extxyz/xyz reader and writer, as shipped in the wheel of a pinned ASE, with
# brellix.patch_ase() applied before collection (tools/patch_ase_plugin.py,
# loaded with -p): ASE's tests then run against brellix through ASE's own
# functions and classes.
#
# The stage has its own environment (.venv-ase-suite: Python 3.13, newest
# NumPy 2, ase==$ASE_VERSION): the other stages install the newest ASE
# (tools/venv.sh) into theirs, and neither pin moves the other.
#
# Every test of these files runs: none is deselected or skipped.
set -euo pipefail
source "$(dirname "$0")/venv.sh"
cd "$ROOT"

ASE_VERSION=3.30.0
py=$(find_python 3.13)
dir="$ROOT/.venv-ase-suite"
[ -x "$dir/bin/python" ] || "$py" -m venv "$dir"
"$dir/bin/python" -m pip install -q --disable-pip-version-check "numpy>=2" "ase==$ASE_VERSION" \
    pytest
"$dir/bin/python" -m pip install -q --disable-pip-version-check --no-deps --force-reinstall "$ROOT"
tests=$("$dir/bin/python" -c 'import ase.test, os; print(os.path.dirname(ase.test.__file__))')

echo "ASE $ASE_VERSION's tests, brellix.patch_ase() applied before collection"
work=$(mktemp -d)  # ASE's tests write files in the working directory
trap 'rm -rf "$work"' EXIT
cd "$work"
PYTHONPATH="$ROOT/tools" "$dir/bin/python" -m pytest -q -p no:cacheprovider -c /dev/null \
    --rootdir "$tests" -p patch_ase_plugin \
    "$tests/neighbor" \
    "$tests/emt" "$tests/calculator/test_lj.py" "$tests/calculator/test_morse.py" \
    "$tests/calculator/test_h2morse.py" "$tests/calculator/test_eam.py" \
    "$tests/calculator/test_eam_run.py" "$tests/calculator/test_tersoff.py" \
    "$tests/calculator/test_bond_polarizability.py" "$tests/forcefields/test_forceqmmm.py" \
    "$tests/geometry/test_analysis.py" "$tests/geometry/test_dimensionality.py" \
    "$tests/geometry/test_geometry_rdf.py" "$tests/build_/test_connected.py" \
    "$tests/test_cluster.py" "$tests/test_minimum_image_convention.py" "$tests/precon" \
    "$tests/md/test_langevinbaoab.py" \
    "$tests/fio/test_extxyz.py" "$tests/fio/test_xyz.py" \
    "$tests/fio/test_index.py" "$tests/fio/test_compression.py"
