"""Bad and absurd input: clean exceptions, never a crash or a huge
allocation; concurrent calls from threads."""

import os
import threading

import numpy as np
import pytest

from brellix import _atomblock, _pairgrid
from brellix._atomblock import read_atom_lines_nx, write_atoms_nx
from brellix._pairgrid import primitive_neighbor_list_nx

P3 = [True, True, True]


def claims(rows, cols, dtype=np.float64):
    """A read-only broadcast array that claims rows x cols elements."""
    return np.broadcast_to(np.zeros((1, cols), dtype=dtype), (rows, cols))


@pytest.mark.skipif(bool(os.environ.get("BRELLIX_SANITIZED")),
                    reason="AddressSanitizer's operator new aborts on impossible sizes "
                           "where the real one throws std::bad_alloc")
@pytest.mark.parametrize("call, exc", [
    (lambda: primitive_neighbor_list_nx(P3, np.eye(3), claims(10**12, 3), 1.0), MemoryError),
    (lambda: _pairgrid.primitive_neighbor_list_radii_nx(P3, np.eye(3), claims(10**12, 3),
                                                        np.ones(1)), MemoryError),
    (lambda: write_atoms_nx(claims(10**12, 4, np.uint32), 2, claims(10**12, 3),
                            claims(10**12, 0, np.int64), claims(10**12, 0, np.uint8), b"sfff"),
     MemoryError),
    (lambda: write_atoms_nx(claims(1, 1, np.uint32), 2**62, claims(1, 0), claims(1, 0, np.int64),
                            claims(1, 0, np.uint8), b"s"), MemoryError),
    (lambda: write_atoms_nx(claims(1, 1, np.uint32), 2**64 - 1, claims(1, 0),
                            claims(1, 0, np.int64), claims(1, 0, np.uint8), b"s"),
     _atomblock.InternalError),
    (lambda: read_atom_lines_nx(["1"] * 4, b"f" * 2**20), ValueError),
])
def test_absurd_sizes_fail_cleanly(call, exc):
    with pytest.raises(exc):
        call()


def test_concurrent_calls_give_identical_results():
    rng = np.random.default_rng(1)
    cell = np.eye(3) * 12
    pos = rng.uniform(0, 12, size=(300, 3))
    want = primitive_neighbor_list_nx(P3, cell, pos, 4.0)
    block = write_atoms_nx(np.array(["Cu"] * 300).view(np.uint32).reshape(300, -1), 2, pos,
                           np.zeros((300, 0), np.int64), np.zeros((300, 0), np.uint8), b"sfff")
    want_atoms = read_atom_lines_nx(block.splitlines(), b"sfff")["floats"]
    failures = []

    def work():
        for _ in range(30):
            got = primitive_neighbor_list_nx(P3, cell, pos, 4.0)
            if not all(np.array_equal(a, b) for a, b in zip(got, want)):
                failures.append("neighbors")
            parsed = read_atom_lines_nx(block.splitlines(), b"sfff")
            if not np.array_equal(parsed["floats"], want_atoms):
                failures.append("atoms")

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []
