"""Half lists (bothways=False): exactly one pair of each mirror pair
(i, j, S) / (j, i, -S), the documented end of it, in the order of the full
list and with its bits, for every cutoff kind and thread count, in single
searches and in batches."""

import numpy as np
import pytest
from ase import Atoms

from brellix.neighborlist import neighbor_list, neighbor_list_batch
from conftest import same_bits
from test_neighborlist_threads import TABLE, system

CUTOFFS = {
    "scalar": lambda radii, numbers: 3.0,
    "radii": lambda radii, numbers: radii,
    "pairs": lambda radii, numbers: {(a, b): c for a, b, c in zip(*TABLE)},
}


def kept_end(i, j, S):
    """The documented rule: i < j; for i == j the shift whose first non-zero
    component is positive (a zero shift, a self pair, is kept)."""
    first = np.where(S[:, 0] != 0, S[:, 0], np.where(S[:, 1] != 0, S[:, 1], S[:, 2]))
    return (i < j) | ((i == j) & (first >= 0))


# Sizes that take each path: the calling thread alone, chunks in index order
# (atoms along space), and two passes in bin order (atoms in random order).
@pytest.mark.parametrize("seed, n, ordered", [(11, 200, False), (12, 3000, True),
                                              (13, 5000, False)])
@pytest.mark.parametrize("kind", sorted(CUTOFFS))
def test_half_list_is_the_kept_end_of_the_full_list(seed, n, ordered, kind):
    pbc, cell, pos, radii, numbers = system(seed, n, ordered)
    atoms = Atoms(numbers=numbers, positions=pos, cell=cell, pbc=pbc)
    cutoff = CUTOFFS[kind](radii, numbers)
    full = neighbor_list("ijdDS", atoms, cutoff, self_interaction=True, n_threads=1)
    keep = kept_end(full[0], full[1], full[4])
    assert 0 < keep.sum() < len(keep)
    # One of each mirror pair, the self pairs once.
    mirrors = {(int(a), int(b), *map(int, s)) for a, b, s in zip(full[0], full[1], full[4])}
    halves = {(int(a), int(b), *map(int, s))
              for a, b, s in zip(full[0][keep], full[1][keep], full[4][keep])}
    assert all((k[1], k[0], -k[2], -k[3], -k[4]) in mirrors for k in halves)
    assert 2 * len(halves) - int(((full[0] == full[1]) & ~full[4].any(axis=1)).sum()) \
        == len(mirrors)
    for threads in (1, 2, 3):
        half = neighbor_list("ijdDS", atoms, cutoff, self_interaction=True, n_threads=threads,
                             bothways=False)
        for got, want in zip(half, full):
            assert same_bits(got, want[keep])


def test_half_lists_in_a_batch():
    images = []
    for seed in range(6):
        pbc, cell, pos, radii, numbers = system(30 + seed, 40)
        images.append(Atoms(numbers=numbers, positions=pos, cell=cell, pbc=pbc))
    got = neighbor_list_batch("ijS", images, 3.0, bothways=False, n_threads=2)
    for atoms, (i, j, S) in zip(images, got):
        want = neighbor_list("ijS", atoms, 3.0, bothways=False, n_threads=1)
        assert all(same_bits(a, b) for a, b in zip((i, j, S), want))
