"""neighbor_lists: one result per cutoff, each a separate neighbor_list
call's pairs, order and bits, for every cutoff form, half lists and the
paths of large systems."""

import numpy as np
import pytest
from ase import Atoms
from ase.neighborlist import neighbor_list as ase_neighbor_list

from brellix.neighborlist import neighbor_list, neighbor_lists
from conftest import assert_same_pairs
from test_neighborlist_half import kept_by_order
from test_neighborlist_threads import TABLE, system


def by_pair(result):
    """(i, j, S) -> the bits of (d, D) of a five-quantity result."""
    i, j, d, D, S = result
    return {(a, b, *s): (x.hex(), *(c.hex() for c in v)) for a, b, x, v, s in
            zip(i.tolist(), j.tolist(), d.tolist(), D.tolist(), S.tolist())}


@pytest.mark.parametrize("seed, n, ordered", [(51, 200, False), (52, 5000, False),
                                              (53, 3000, True)])
@pytest.mark.parametrize("bothways", [True, False])
def test_each_list_is_a_separate_call(seed, n, ordered, bothways):
    pbc, cell, pos, radii, numbers = system(seed, n, ordered)
    atoms = Atoms(numbers=numbers, positions=pos, cell=cell, pbc=pbc)
    cutoffs = [1.5, radii, {(a, b): c for a, b, c in zip(*TABLE)}, 3.5, 0.7 * radii]
    got = neighbor_lists("ijdDS", atoms, cutoffs, n_threads=2, bothways=bothways)
    assert len(got) == len(cutoffs)
    for cutoff, result in zip(cutoffs, got):
        want = neighbor_list("ijdDS", atoms, cutoff, n_threads=1, bothways=bothways)
        assert len(want[0]) > 0 and by_pair(result) == by_pair(want)
        for ours, theirs in zip(result, want):  # the same order, dtypes and bits
            assert ours.dtype == theirs.dtype
            assert np.array_equal(ours.view(np.uint64), theirs.view(np.uint64))
        if n <= 200:  # and ASE's list (its kept end for a half list)
            theirs = ase_neighbor_list("ijdDS", atoms, cutoff)
            if not bothways:
                theirs = [a[kept_by_order(theirs[0], theirs[1], theirs[4])] for a in theirs]
            assert_same_pairs(result, theirs, atoms.cell.complete(), atoms.positions)


def test_quantities_and_forms_as_neighbor_list_returns_them():
    pbc, cell, pos, radii, numbers = system(54, 100)
    atoms = Atoms(numbers=numbers, positions=pos, cell=cell, pbc=pbc)
    one, two = neighbor_lists("d", atoms, [2.0, 3.0])
    assert sorted(one) == sorted(neighbor_list("d", atoms, 2.0))
    assert sorted(two) == sorted(neighbor_list("d", atoms, 3.0))
    assert neighbor_lists("ij", atoms, []) == []
    with pytest.raises(IndexError):  # as a separate call: radii shorter than the atoms
        neighbor_lists("ij", atoms, [2.0, radii[:-1]])
