"""neighbor_list_batch over plain arrays (positions of all structures one
after another, a cell and pbc per structure, ptr the first atom of each):
each structure's pairs, order and bits are those of its own single call,
pairs never join two structures, float32 positions keep the float64 pairs,
and bad shapes or pointers are refused naming the structure."""

import numpy as np
import pytest
from ase import Atoms
from ase.neighborlist import neighbor_list as ase_neighbor_list

from brellix.neighborlist import neighbor_list_batch, primitive_neighbor_list
from conftest import canonical, random_system, same_bits

QUANTITIES = "ijdDS"


def batch(seed, sizes, pbcs=None, zero_cells=()):
    """Structures of the given atom counts, as (positions, cells, pbc, ptr,
    numbers); zero_cells names structures whose cell is all zeros."""
    rng = np.random.default_rng(seed)
    positions, cells, pbc = [], [], []
    for k, n in enumerate(sizes):
        own_pbc, cell, _, _ = random_system(rng)
        frac = rng.uniform(-0.15, 1.15, size=(n, 3))
        positions.append(frac @ cell)
        if k in zero_cells:
            cell = np.zeros((3, 3))
            own_pbc = [False] * 3
        cells.append(cell)
        pbc.append(own_pbc if pbcs is None else pbcs[k])
    ptr = np.concatenate([[0], np.cumsum(sizes)]).astype(np.int64)
    numbers = rng.choice([1, 6, 8], size=int(ptr[-1])).astype(np.int64)
    return (np.concatenate(positions).reshape(-1, 3), np.array(cells), np.array(pbc, dtype=bool),
            ptr, numbers)


def single_calls(quantities, positions, cells, pbc, ptr, cutoff, numbers=None, **kw):
    """The concatenated graph built from one primitive_neighbor_list call per
    structure."""
    parts = []
    for k, (a, b) in enumerate(zip(ptr, ptr[1:])):
        own = cutoff[a:b] if isinstance(cutoff, np.ndarray) else cutoff
        got = primitive_neighbor_list("i" + quantities, pbc[k], cells[k], positions[a:b], own,
                                      None if numbers is None else numbers[a:b], n_threads=1,
                                      **kw)
        parts.append(got)
    want = {q: np.concatenate([p[m + 1] for p in parts]) for m, q in enumerate(quantities)}
    counts = [len(p[0]) for p in parts]
    want["structure"] = np.repeat(np.arange(len(parts)), counts)
    for q in "ij":
        if q in want:
            want[q] = want[q] + np.repeat(ptr[:-1], counts)
    return want


SHAPES = {
    "one structure": dict(sizes=[40]),
    "empty structures": dict(sizes=[0, 12, 0, 0, 7, 0]),
    "mixed pbc": dict(sizes=[15, 20, 9, 30],
                      pbcs=[[True] * 3, [False] * 3, [True, False, True], [False, True, False]]),
    "one-atom structures": dict(sizes=[1, 1, 5, 1]),
    "a zero cell": dict(sizes=[10, 8, 6], zero_cells=(1,)),
    "many small": dict(sizes=list(range(2, 40, 3))),
}
CUTOFFS = {"scalar": 3.1, "pairs": {("H", "C"): 1.2, (6, 8): 2.6, ("O", "O"): 3.0},
           "radii": "per atom"}
KEYWORDS = [{}, {"self_interaction": True}, {"bothways": False}, {"max_neighbors": 3}]


@pytest.mark.parametrize("shape", sorted(SHAPES))
@pytest.mark.parametrize("form", sorted(CUTOFFS))
def test_each_structure_gets_its_own_single_call(shape, form):
    positions, cells, pbc, ptr, numbers = batch(len(shape) + len(form), **SHAPES[shape])
    cutoff = CUTOFFS[form]
    if form == "radii":
        cutoff = np.random.default_rng(7).uniform(0.4, 1.6, len(positions))
    by_pairs = numbers if form == "pairs" else None
    for k, keywords in enumerate(KEYWORDS):
        want = single_calls(QUANTITIES, positions, cells, pbc, ptr, cutoff, by_pairs, **keywords)
        got = neighbor_list_batch(QUANTITIES, positions, cells, pbc, ptr, cutoff,
                                  numbers=by_pairs, n_threads=1 + k % 2, **keywords)
        assert sorted(got) == sorted([*want, "first_atom"])
        assert same_bits(got["first_atom"], ptr)
        for q in want:
            assert same_bits(got[q], want[q].astype(got[q].dtype)), q
            assert got[q].dtype == want[q].dtype, q
        # no pair joins two structures
        owner = np.searchsorted(ptr, got["i"], side="right") - 1
        assert np.array_equal(owner, got["structure"])
        assert np.array_equal(np.searchsorted(ptr, got["j"], side="right") - 1, owner)


def test_a_sparse_start_then_dense_structures():
    # The first structures have few pairs per atom and the later ones many:
    # the joined lists outgrow what the start suggested, and the pairs placed
    # before they grew stay as they were.
    rng = np.random.default_rng(11)
    sizes = [3, 40, 2, 120, 150, 90]
    sides = [30.0, 25.0, 20.0, 7.0, 7.5, 6.5]
    positions = np.concatenate([rng.uniform(0, s, (n, 3)) for n, s in zip(sizes, sides)])
    cells = np.array([np.diag([s, s * 1.1, s * 0.9]) for s in sides])
    pbc = np.ones((len(sizes), 3), dtype=bool)
    ptr = np.concatenate([[0], np.cumsum(sizes)]).astype(np.int64)
    want = single_calls(QUANTITIES, positions, cells, pbc, ptr, 4.0)
    assert len(want["i"]) > 20_000
    for threads in (1, 2):
        got = neighbor_list_batch(QUANTITIES, positions, cells, pbc, ptr, 4.0,
                                  n_threads=threads)
        for q in want:
            assert same_bits(got[q], want[q].astype(got[q].dtype)), (threads, q)
    for k in (0, 4):  # a sparse and a dense structure, as ASE finds them
        a, b = ptr[k], ptr[k + 1]
        atoms = Atoms("H" * int(b - a), positions=positions[a:b], cell=cells[k], pbc=pbc[k])
        theirs = canonical(ase_neighbor_list("ijdDS", atoms, 4.0))
        mine = got["structure"] == k
        ours = canonical([got["i"][mine] - a, got["j"][mine] - a, got["d"][mine],
                          got["D"][mine], got["S"][mine]])
        for x, y in zip(ours, theirs):
            assert np.array_equal(x, y), k


def test_float32_positions_give_the_float64_pairs_rounded():
    positions, cells, pbc, ptr, _ = batch(21, [30, 0, 25, 1, 40])
    positions32 = positions.astype(np.float32)
    want = neighbor_list_batch("ijSdD", positions32.astype(np.float64), cells, pbc, ptr, 3.3)
    got = neighbor_list_batch("ijSdD", positions32, cells, pbc, ptr, 3.3)
    for q in "ijS":
        assert same_bits(got[q], want[q])
    for q in "dD":
        assert got[q].dtype == np.float32
        assert same_bits(got[q], want[q].astype(np.float32))


def test_a_row_as_ase_finds_it():
    positions, cells, pbc, ptr, _ = batch(5, [20, 0, 33, 1])
    got = neighbor_list_batch("ijdDS", positions, cells, pbc, ptr, 2.9)
    for k, (a, b) in enumerate(zip(ptr, ptr[1:])):
        atoms = Atoms("H" * int(b - a), positions=positions[a:b], cell=cells[k], pbc=pbc[k])
        want = canonical(ase_neighbor_list("ijdDS", atoms, 2.9))
        mine = got["structure"] == k
        ours = canonical([got["i"][mine] - a, got["j"][mine] - a, got["d"][mine],
                          got["D"][mine], got["S"][mine]])
        assert np.array_equal(ours[0], want[0]) and np.array_equal(ours[1], want[1])
        assert np.array_equal(ours[4], want[4])
        assert np.array_equal(ours[2], want[2]) and np.array_equal(ours[3], want[3])


def refusal(change):
    positions, cells, pbc, ptr, _ = batch(3, [4, 5, 6])
    args = dict(positions=positions, cells=cells, pbc=pbc, ptr=ptr)
    args.update(change(args))
    return args


REFUSALS = [
    (lambda a: {"ptr": np.array([0, 5, 4, 15])}, ValueError,
     r"^ptr must not decrease: structure 1 would start at atom 5 and end at atom 4$"),
    (lambda a: {"ptr": np.array([0, 4, 9, 14])}, ValueError,
     r"^ptr must end at the 15 atoms of positions: structure 2 ends at atom 14$"),
    (lambda a: {"ptr": np.array([1, 4, 9, 15])}, ValueError,
     r"^ptr\[0\] must be 0 \(structure 0 starts at atom 0\), got 1$"),
    (lambda a: {"ptr": np.array([0, 4, 15])}, ValueError,
     r"^ptr must have 4 entries for the 3 cells"),
    (lambda a: {"ptr": np.array([0.0, 4, 9, 15])}, TypeError, r"^ptr must hold integers"),
    (lambda a: {"cells": a["cells"][:, :2]}, ValueError,
     r"^cells must have shape \(B, 3, 3\), one cell per structure, got \(3, 2, 3\)$"),
    (lambda a: {"pbc": a["pbc"][:2]}, ValueError,
     r"^pbc must have shape \(3, 3\) for the 3 cells, got \(2, 3\) \(structure 2 has no row\)$"),
    (lambda a: {"pbc": a["pbc"][:, :2]}, ValueError, r"^pbc must have shape \(3, 3\)"),
    (lambda a: {"positions": a["positions"][:, :2]}, ValueError,
     r"^positions must have shape \(N, 3\)"),
]


@pytest.mark.parametrize("change, cls, message", REFUSALS)
def test_bad_arrays_are_refused_naming_the_structure(change, cls, message):
    args = refusal(change)
    with pytest.raises(cls, match=message):
        neighbor_list_batch("ij", args["positions"], args["cells"], args["pbc"], args["ptr"], 2.0)


def test_a_structures_own_error_names_it():
    positions, cells, pbc, ptr, _ = batch(4, [4, 5, 6])
    cells[1, 0] = np.nan
    with pytest.raises(np.linalg.LinAlgError, match=r"^structure 1: the cell has a non-finite"):
        neighbor_list_batch("ij", positions, cells, pbc, ptr, 2.0)
    with pytest.raises(ValueError, match=r"element pair needs the atomic numbers"):
        neighbor_list_batch("ij", positions, cells, pbc, ptr, {("H", "H"): 1.0})
