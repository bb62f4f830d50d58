"""max_neighbors: each atom's k nearest pairs within the cutoff, by
distance, ties in the order of the full list, against a brute-force sort of
the full list, for every cutoff kind, half lists, thread counts and paths."""

import ase.io
import numpy as np
import pytest
from ase import Atoms
from ase.build import bulk
from ase.neighborlist import neighbor_list as ase_neighbor_list

import brellix.io as bio
from brellix.neighborlist import neighbor_list, neighbor_list_batch, primitive_neighbor_list
from conftest import assert_same_pairs, same_bits
from test_neighborlist_half import CUTOFFS, kept_by_order
from test_neighborlist_threads import system


def nearest_of(full, k):
    """The brute force: each i's pairs sorted by (d, place in the list), the
    first k kept."""
    i, d = full[0], full[2]
    place = np.arange(len(i))
    order = np.lexsort((place, d, i))
    rank = np.arange(len(order)) - np.searchsorted(i[order], i[order])
    order = order[rank < k]
    return [a[order] for a in full]


@pytest.mark.parametrize("seed, n, ordered", [(21, 300, False), (22, 3000, True),
                                              (23, 5000, False)])
@pytest.mark.parametrize("kind", sorted(CUTOFFS))
def test_the_nearest_pairs_of_each_atom(seed, n, ordered, kind):
    pbc, cell, pos, radii, numbers = system(seed, n, ordered)
    atoms = Atoms(numbers=numbers, positions=pos, cell=cell, pbc=pbc)
    cutoff = CUTOFFS[kind](radii, numbers)
    for bothways in (True, False):
        full = neighbor_list("ijdDS", atoms, cutoff, bothways=bothways, n_threads=1)
        counts = np.bincount(full[0], minlength=n)
        assert counts.max() > 4  # the cut bites
        for k in (0, 1, 4, int(counts.max())):
            want = nearest_of(full, k)
            for threads in (1, 3):
                got = neighbor_list("ijdDS", atoms, cutoff, bothways=bothways, n_threads=threads,
                                    max_neighbors=k)
                for a, b in zip(got, want):
                    assert same_bits(a, b)


def test_ties_keep_the_order_of_the_full_list():
    # A simple cubic crystal: six neighbors at one distance, four kept.
    atoms = Atoms("Po", cell=np.eye(3) * 3.0, pbc=True)
    full = neighbor_list("jdS", atoms, 3.5)
    got = neighbor_list("jdS", atoms, 3.5, max_neighbors=4)
    assert len(full[0]) == 6 and (full[1] == 3.0).all()
    assert all(same_bits(a, b[:4]) for a, b in zip(got, full))


# Lattices of several atoms per cell with cells and positions of dyadic
# entries: every distance of one shell has the same bits, so each cut at k
# falls inside a group of exact ties (and atoms reach their own images).
TIE_LATTICES = {
    "bcc": (bulk("Fe", "bcc", a=4.0, cubic=True), 4.2),
    "fcc": (bulk("Cu", "fcc", a=4.0, cubic=True), 4.5),
    "rocksalt": (bulk("NaCl", "rocksalt", a=4.0, cubic=True), 4.2),
    "fcc skewed": (bulk("Cu", "fcc", a=4.0).repeat((2, 1, 1)), 4.2),
    "fcc slab of 2,048": (bulk("Cu", "fcc", a=4.0, cubic=True).repeat(8), 4.5),
}


@pytest.mark.parametrize("name", sorted(TIE_LATTICES))
@pytest.mark.parametrize("bothways", [True, False])
def test_exact_ties_keep_the_order_of_the_full_list(name, bothways):
    atoms, cutoff = TIE_LATTICES[name]
    atoms = atoms.copy()
    if name.startswith("fcc slab"):
        atoms.pbc = [True, True, False]
    full = neighbor_list("ijdDS", atoms, cutoff, bothways=bothways, n_threads=1)
    # the full list itself against ASE's (its kept end for a half list)
    theirs = ase_neighbor_list("ijdDS", atoms, cutoff)
    if not bothways:
        theirs = [a[kept_by_order(theirs[0], theirs[1], theirs[4])] for a in theirs]
    assert_same_pairs(full, theirs, atoms.cell.complete(), atoms.positions)
    counts = np.bincount(full[0], minlength=len(atoms))
    shells = np.unique(full[2])
    assert len(shells) >= 2 and len(shells) < len(full[2]) / len(atoms)  # ties everywhere
    for k in sorted({1, 2, 3, 5, 7, 11, 13, int(counts.max()) - 1}):
        want = nearest_of(full, k)
        cut = [d[k - 1] == d[k] for d in np.split(full[2][np.lexsort((full[2], full[0]))],
                                                  np.cumsum(counts)[:-1]) if len(d) > k]
        assert k > 3 or any(cut)  # some cuts fall inside a tie
        for threads in (1, 3):
            got = neighbor_list("ijdDS", atoms, cutoff, bothways=bothways, n_threads=threads,
                                max_neighbors=k)
            for a, b in zip(got, want):
                assert same_bits(a, b)


def test_max_neighbors_in_a_batch_and_refused_below_zero():
    images = [Atoms(numbers=system(40 + s, 60)[4], positions=system(40 + s, 60)[2],
                    cell=system(40 + s, 60)[1], pbc=system(40 + s, 60)[0]) for s in range(4)]
    got = neighbor_list_batch("ijd", images, 3.0, max_neighbors=3, n_threads=2)
    for atoms, parts in zip(images, got):
        want = neighbor_list("ijd", atoms, 3.0, max_neighbors=3, n_threads=1)
        assert all(same_bits(a, b) for a, b in zip(parts, want))
        # and each atom's three nearest of ASE's list (no ties in these systems)
        i, j, d = ase_neighbor_list("ijd", atoms, 3.0)
        order = np.lexsort((d, i))
        i, j, d = i[order], j[order], d[order]
        rank = np.arange(len(i)) - np.searchsorted(i, i)
        assert sorted(zip(parts[0].tolist(), parts[1].tolist(), parts[2].round(9).tolist())) \
            == sorted(zip(i[rank < 3].tolist(), j[rank < 3].tolist(),
                          d[rank < 3].round(9).tolist()))
    with pytest.raises(ValueError, match="max_neighbors"):
        neighbor_list("ij", images[0], 3.0, max_neighbors=-1)


# value of max_neighbors, the error (None: accepted), its message; checked
# as n_threads is
MAX_NEIGHBORS_ARGUMENTS = [
    (2, None, ""), (np.int64(2), None, ""), (2**63 - 1, None, ""),
    (True, TypeError, "max_neighbors must be an int, not bool"),
    (np.True_, TypeError, "max_neighbors must be an int, not bool"),
    (2.0, TypeError, "max_neighbors must be an int, not float"),
    ("2", TypeError, "max_neighbors must be an int, not str"),
    (-1, ValueError, "max_neighbors must be 0 or more, got -1"),
    (2**63, ValueError, "max_neighbors must be at most 9223372036854775807, got "
                        "9223372036854775808"),
    (10**30, ValueError, f"max_neighbors must be at most 9223372036854775807, got {10**30}"),
]


@pytest.mark.parametrize("value, error, message", MAX_NEIGHBORS_ARGUMENTS, ids=repr)
def test_every_public_max_neighbors_takes_ints_only(tmp_path, value, error, message):
    def second_frame(graph):  # its atoms are 4 to 7 of the columns
        return graph["i"][graph["structure"] == 1] - 4

    atoms = bulk("Cu", "fcc", a=3.6, cubic=True)
    ase.io.write(tmp_path / "cu.xyz", [atoms, atoms], format="extxyz")
    cols = bio.read_columns(tmp_path / "cu.xyz")
    calls = {  # each gives the first atoms of its pairs
        "neighbor_list": lambda: neighbor_list("i", atoms, 3.0, max_neighbors=value),
        "primitive": lambda: primitive_neighbor_list("i", atoms.pbc, atoms.cell,
                                                     atoms.positions, 3.0,
                                                     max_neighbors=value),
        "batch": lambda: neighbor_list_batch("i", [atoms, atoms], 3.0,
                                             max_neighbors=value)[1],
        "batch of columns": lambda: second_frame(neighbor_list_batch("i", cols, 3.0,
                                                                     max_neighbors=value)),
    }
    for name, call in calls.items():
        if error is None:
            first = call()
            # 12 neighbors within 3.0 of each of the 4 atoms
            assert np.bincount(first).tolist() == [min(int(value), 12)] * 4, name
        else:
            with pytest.raises(error) as err:
                call()
            assert str(err.value) == message, name
