"""The work of a search follows the atoms and pairs within reach: open
systems (no cell, a cell on some axes, atoms outside it) and tiny periodic
cells, against ASE and a brute force over images; the interpreter lock
released in a long small search; batches that check each structure as a
single call does; a MemoryError that says what it needed."""

import itertools
import math
import os

import numpy as np
import pytest
from ase import Atoms
from ase.build import bulk
from ase.neighborlist import neighbor_list as ase_neighbor_list

from bounded import other_threads_ran_during, run_bounded
from brellix.neighborlist import neighbor_list, neighbor_list_batch


def open_system(kind, n=300, seed=7):
    """Random atoms at about 0.05 per A^3 around the cell (or without one)."""
    rng = np.random.default_rng(seed)
    side = (n / 0.05) ** (1 / 3)
    pos = rng.uniform(0, side, size=(n, 3))
    if kind == "zero cell":
        return Atoms("C" * n, positions=pos)
    if kind == "box":
        return Atoms("C" * n, positions=pos, cell=np.eye(3) * side)
    if kind == "partial cell":  # one lattice vector missing
        return Atoms("C" * n, positions=pos, cell=[[side, 0, 0], [0, side, 0], [0, 0, 0]])
    if kind == "slab":  # periodic in the plane, atoms above and below the cell
        pos[:, 2] = rng.uniform(-15, side + 15, size=n)
        return Atoms("C" * n, positions=pos, cell=np.eye(3) * side, pbc=[True, True, False])
    if kind == "wire":  # periodic along z only, the cell much wider than the atoms
        pos[:, :2] *= 0.3
        return Atoms("C" * n, positions=pos, cell=np.diag([4 * side, 4 * side, side]),
                     pbc=[False, False, True])
    raise ValueError(kind)


def triples(i, j, S):
    return sorted(zip(i.tolist(), j.tolist(), map(tuple, S.tolist())))


@pytest.mark.parametrize("kind", ["zero cell", "box", "partial cell", "slab", "wire"])
def test_open_systems_match_ase(kind):
    atoms = open_system(kind)
    for cutoff in (1.5, 3.0):
        ours = neighbor_list("ijdDS", atoms, cutoff)
        theirs = ase_neighbor_list("ijdDS", atoms, cutoff)
        assert len(ours[0]) > 0
        assert triples(ours[0], ours[1], ours[4]) == triples(theirs[0], theirs[1], theirs[4])
        order = np.lexsort((ours[1], ours[0]))
        back = np.lexsort((theirs[1], theirs[0]))
        if not ours[4].any():  # no shift: D and d are plain differences, bit for bit
            assert np.array_equal(ours[2][order], theirs[2][back])
            assert np.array_equal(ours[3][order], theirs[3][back])


def test_a_large_molecule_takes_linear_work():
    # 50,000 atoms without a cell: quadratic work took minutes of CPU here.
    pairs = run_bounded("""
        import numpy as np
        from ase import Atoms
        from brellix.neighborlist import neighbor_list
        rng = np.random.default_rng(0)
        n = 50000
        pos = rng.uniform(0, (n / 0.05) ** (1 / 3), size=(n, 3))
        print(len(neighbor_list("i", Atoms(numbers=np.ones(n, int), positions=pos), 3.0)))
    """, cpu_seconds=20)
    assert pairs > 0


def brute_force_pairs(s, cutoff):
    """Images of one atom at the origin of a cube of side s closer than the
    cutoff, by the search's own operations."""
    count = 0
    reach = math.ceil(cutoff / s) + 1
    for S in itertools.product(range(-reach, reach + 1), repeat=3):
        if S == (0, 0, 0):
            continue
        D = [(0.0 + S[k] * s) for k in range(3)]
        count += math.sqrt((D[0] * D[0] + D[1] * D[1]) + D[2] * D[2]) < cutoff
    return count


@pytest.mark.parametrize("s", [1.0, 0.05, 0.01, 0.001, 1e-5])
def test_tiny_cells_take_the_work_of_their_pairs(s):
    pairs = run_bounded(f"""
        import numpy as np
        from ase import Atoms
        from brellix.neighborlist import neighbor_list
        atoms = Atoms("Cu", positions=[[0, 0, 0]], cell=np.eye(3) * {s!r}, pbc=True)
        print(len(neighbor_list("i", atoms, 3 * {s!r})))
    """, cpu_seconds=10)
    assert pairs == brute_force_pairs(s, 3 * s)  # 92 but where rounding decides


def test_a_long_small_search_lets_other_threads_run():
    atoms = bulk("Cu", "fcc", a=3.6, cubic=True).repeat((7, 6, 6))  # 1,008 atoms
    (i,), released = other_threads_ran_during(lambda: (neighbor_list("i", atoms, 14.0,
                                                                     n_threads=1),))
    assert len(i) > 500_000 and released


def test_a_batch_checks_each_structure_as_a_single_call_does():
    good = bulk("Cu", "fcc", a=3.6, cubic=True)
    nan_cell = good.copy()
    nan_cell.cell[0, 0] = np.nan
    singular = good.copy()
    singular.cell = [[3.6, 0, 0], [7.2, 0, 0], [0, 0, 3.6]]
    for bad, message in ((nan_cell, "non-finite"), (singular, "Cell matrix is singular")):
        with pytest.raises(np.linalg.LinAlgError) as single:
            neighbor_list("ij", bad, 3.0)
        assert message in str(single.value)
        for cutoff in (3.0, {("Cu", "Cu"): 3.0}, [np.full(4, 1.5)] * 2):
            with pytest.raises(np.linalg.LinAlgError, match=r"^images\[1\]: .*" + message):
                neighbor_list_batch("ij", [good, bad], cutoff)


@pytest.mark.skipif(bool(os.environ.get("BRELLIX_SANITIZED")),
                    reason="the memory available is the address-space limit, which ASan's "
                           "shadow memory rules out")
def test_a_result_that_cannot_fit_says_what_it_needs():
    message = run_bounded("""
        from ase.build import bulk
        from brellix.neighborlist import neighbor_list, neighbor_list_batch
        atoms = bulk("Cu", cubic=True)
        out = []
        for call in (lambda: neighbor_list("ij", atoms, 1e3),
                     lambda: neighbor_list_batch("ij", [atoms, atoms], 1e3)):
            try:
                call()
            except MemoryError as err:
                out.append(str(err))
        print(__import__("json").dumps(out))
    """, address_space=2 << 30)
    assert len(message) == 2 and message[1] == "images[0]: " + message[0]
    assert message[0].startswith("a neighbor list with cutoff 1000 needs at least ")
    assert "pairs of 16 bytes" in message[0] and "bytes of memory available" in message[0]
