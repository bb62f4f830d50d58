"""brellix.neighborlist against ase.neighborlist on the same calls."""

import numpy as np
import pytest
from ase import Atoms
from ase.build import bulk, molecule
from ase.neighborlist import (
    neighbor_list as ase_neighbor_list,
    primitive_neighbor_list as ase_primitive,
)

from brellix.neighborlist import neighbor_list, primitive_neighbor_list
from conftest import assert_same_pairs, random_system


def as_five(fn, *args, **kwargs):
    return fn("ijdDS", *args, **kwargs)


@pytest.mark.parametrize("seed", range(40))
def test_primitive_matches_ase_for_every_cutoff_form(seed):
    rng = np.random.default_rng(seed)
    pbc, cell, frac, cutoff = random_system(rng)
    pos = frac @ cell
    numbers = rng.choice([1, 6, 8], size=len(pos))
    table = {(1, 1): 1.0, ("H", "C"): 2.0, (6, 8): 2.6, ("O", "O"): 3.0}
    radii = rng.uniform(0.4, 1.6, size=len(pos))
    for cut in (cutoff, radii, table):
        ours = as_five(primitive_neighbor_list, pbc, cell, pos, cut, numbers=numbers)
        theirs = as_five(ase_primitive, pbc, cell, pos, cut, numbers=numbers)
        assert_same_pairs(ours, theirs, cell, pos)


STRUCTURES = {
    "Cu": bulk("Cu", "fcc", a=3.6).repeat(3),
    "ethanol": molecule("CH3CH2OH"),                      # no cell at all
    "H2O slab": Atoms("H2O", positions=[[0, 0, 0], [0.9, 0, 0], [0, 0.9, 0]], cell=[5, 5, 0],
                      pbc=[1, 1, 0]),
}
PAIR_CUTOFFS = {("C", "H"): 1.2, ("C", "C"): 1.6, ("Cu", "Cu"): 2.6, (8, 1): 1.0}


@pytest.mark.parametrize("name, cutoff, pairs", [
    ("Cu", 1.2, False),          # below the nearest-neighbor distance (2.55): the empty answer
    ("Cu", 3.0, True), ("Cu", PAIR_CUTOFFS, True),
    ("ethanol", 1.2, True), ("ethanol", 3.0, True), ("ethanol", PAIR_CUTOFFS, True),
    ("H2O slab", 1.2, True), ("H2O slab", 3.0, True), ("H2O slab", PAIR_CUTOFFS, True),
])
def test_neighbor_list_matches_ase(name, cutoff, pairs):
    atoms = STRUCTURES[name]
    ours = as_five(neighbor_list, atoms, cutoff)
    theirs = as_five(ase_neighbor_list, atoms, cutoff)
    assert (len(theirs[0]) > 0) == pairs
    assert_same_pairs(ours, theirs, atoms.cell.complete(), atoms.positions)


PBC_WITH_OPEN_AXES = [[True, False, False], [False, True, False], [False, False, True],
                      [True, True, False], [False, True, True], [True, False, True],
                      [False, False, False]]


@pytest.mark.parametrize("seed", range(len(PBC_WITH_OPEN_AXES)))
def test_open_axes_of_skewed_cells_match_ase(seed):
    # Cells sheared by up to 0.6 of their lengths (cell vectors much longer
    # than the distances between faces) with open axes, and atoms spread
    # over several bins along each open axis.
    rng = np.random.default_rng(300 + seed)
    n = 700
    lengths = rng.uniform(8.0, 12.0, size=3)
    cell = np.diag(lengths) + rng.uniform(-0.6, 0.6, size=(3, 3)) * lengths[:, None] \
        * (1 - np.eye(3))
    pbc = PBC_WITH_OPEN_AXES[seed]
    pos = rng.uniform(-0.3, 1.3, size=(n, 3)) @ cell
    radii = rng.uniform(0.7, 1.4, size=n)
    for cutoff in (float(rng.uniform(1.5, 2.5)), radii):
        theirs = as_five(ase_primitive, pbc, cell, pos, cutoff)
        assert len(theirs[0]) > n
        for threads in (1, 2):
            ours = as_five(primitive_neighbor_list, pbc, cell, pos, cutoff, n_threads=threads)
            assert_same_pairs(ours, theirs, cell, pos)


def lattice(n, seed, spatial):
    """n atoms on a jittered lattice (at most a few in each of ASE's bins, so
    that ASE stays fast) in a triclinic cell of dyadic entries (S @ cell is
    exact, so d and D are compared bit for bit), a fifth of them outside
    the cell along z; numbered along space or in random order."""
    rng = np.random.default_rng(seed)
    m = int(round(n ** (1 / 3)))
    shape = (m, m, -(-n // (m * m)))
    grid = np.stack(np.meshgrid(*map(np.arange, shape), indexing="ij"), -1).reshape(-1, 3)[:n]
    frac = (grid + 0.5 + rng.uniform(-0.35, 0.35, size=(n, 3))) / shape
    frac[:, 2] = frac[:, 2] * 1.2 - 0.1
    cell = np.array([[1, 0, 0], [0.13, 1, 0], [-0.21, 0.07, 1]]) * (np.array(shape) * 3.4)[:, None]
    cell = np.round(cell * 2**10) / 2**10
    pos = frac @ cell
    pos = pos[np.lexsort(np.floor(pos / 3.0).T)] if spatial else pos[rng.permutation(n)]
    numbers = rng.choice([1, 6, 8], size=n)
    radii = rng.uniform(0.8, 1.6, size=n)
    return cell, pos, numbers, radii


# The sizes where the threaded search (2,048 atoms on) and the bin-order
# passes (4,096 on, atoms in random order) start, and beyond: on one thread
# 20,000 random atoms take the bin-order search with copied pairs, 5,000
# the index order; on two, random atoms count then fill in bin order, atoms
# along space go in chunks in index order.
@pytest.mark.parametrize("n, pbc", [(5000, [True, True, False]), (20000, [True, True, True])])
@pytest.mark.parametrize("spatial", [False, True])
@pytest.mark.parametrize("kind", ["scalar", "radii", "pairs"])
def test_threaded_and_bin_order_paths_match_ase(n, pbc, spatial, kind):
    cell, pos, numbers, radii = lattice(n, 77 + n, spatial)
    cutoff = {"scalar": 3.0, "radii": radii,
              "pairs": {(1, 1): 2.2, ("H", "C"): 2.6, (6, 8): 3.0, ("O", "O"): 2.9}}[kind]
    theirs = as_five(ase_primitive, pbc, cell, pos, cutoff, numbers=numbers)
    assert len(theirs[0]) > n / 3
    for threads in (1, 2):
        ours = as_five(primitive_neighbor_list, pbc, cell, pos, cutoff, numbers=numbers,
                       n_threads=threads)
        assert assert_same_pairs(ours, theirs, cell, pos) == len(theirs[0])  # all by bits


def test_return_forms():
    atoms = bulk("Cu", "fcc", a=3.6)
    i = neighbor_list("i", atoms, 3.0)
    assert isinstance(i, np.ndarray) and i.dtype == np.int64
    d, i2 = neighbor_list("di", atoms, 3.0)
    assert np.array_equal(i, i2) and d.dtype == np.float64
    assert len(neighbor_list("ijdDS", atoms, 3.0)) == 5
    empty = primitive_neighbor_list("ijdDS", [True] * 3, np.eye(3), np.zeros((0, 3)), 1.0)
    assert [a.shape for a in empty] == [(0,), (0,), (0,), (0, 3), (0, 3)]
    with pytest.raises(ValueError, match="Unsupported quantity"):
        neighbor_list("x", atoms, 3.0)


def test_inputs_are_not_copied_when_already_float64(monkeypatch):
    from brellix import _neighbors

    atoms = bulk("Cu", "fcc", a=3.6).repeat(2)
    positions, cell = atoms.positions, np.asarray(atoms.cell)
    seen = []
    real = _neighbors.neighbor_list

    def spy(pbc, cell_arg, positions_arg, *rest, **kwargs):
        seen.append((cell_arg, positions_arg))
        return real(pbc, cell_arg, positions_arg, *rest, **kwargs)

    monkeypatch.setattr(_neighbors, "neighbor_list", spy)
    primitive_neighbor_list("ij", atoms.pbc, cell, positions, 3.0)
    assert len(seen) == 1 and seen[0][1] is positions and seen[0][0] is cell
