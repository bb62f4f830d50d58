"""pytest plugin of tools/run_ase_suite.sh (loaded with -p): applies
brellix.patch_ase() when pytest loads it, before ASE's test modules are
collected, since they import ASE's functions by name at import time."""

import ase
import ase.io.extxyz
import ase.neighborlist

import brellix
import brellix.io
import brellix.io.reading
import brellix.neighborlist
import brellix.neighbors.ase_order

brellix.patch_ase()

_PATCHED = [(ase.neighborlist, "primitive_neighbor_list",
             brellix.neighbors.ase_order.primitive_neighbor_list_in_ase_order),
            (ase.neighborlist, "neighbor_list",
             brellix.neighbors.ase_order.neighbor_list_in_ase_order),
            (ase.neighborlist, "NeighborList", brellix.neighborlist.NeighborList),
            (ase.io.extxyz, "read_xyz", brellix.io.read_extxyz),
            (ase.io.extxyz, "read_extxyz", brellix.io.read_extxyz),
            (ase.io.extxyz, "write_xyz", brellix.io.write_extxyz),
            (ase.io.extxyz, "write_extxyz", brellix.io.write_extxyz),
            (ase.io.extxyz, "iread_xyz", brellix.io.iread_xyz),
            (ase.io, "read", brellix.io.reading.ase_read),
            (ase.io, "iread", brellix.io.reading.ase_iread)]


def _check():
    missed = [name for module, name, ours in _PATCHED if getattr(module, name) is not ours]
    if missed:
        raise RuntimeError(f"brellix.patch_ase() did not replace {', '.join(missed)}")


_check()


def pytest_report_header(config):
    return f"ASE {ase.__version__} with brellix.patch_ase() applied"


def pytest_sessionfinish(session):
    _check()  # still in place after every test
