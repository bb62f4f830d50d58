"""The neighbor lists against ASE and against a literal Python transcription
of the bin rules (which also fixes the order and every bit)."""

import numpy as np
import pytest
from ase.neighborlist import primitive_neighbor_list

from brellix._pairgrid import (
    primitive_neighbor_list_dict_nx,
    primitive_neighbor_list_nx,
    primitive_neighbor_list_radii_nx,
)
from conftest import assert_same_pairs, assert_symmetric, random_system
from reference_search import as_arrays, reference_neighbor_list


def ase_pairs(pbc, cell, pos, cutoff, **kw):
    return primitive_neighbor_list("ijdDS", pbc, cell, pos, cutoff, **kw)


@pytest.mark.parametrize("seed", range(300))
def test_scalar_cutoff_matches_ase(seed):
    rng = np.random.default_rng(seed)
    pbc, cell, frac, cutoff = random_system(rng)
    scaled = bool(seed % 2)
    pos = frac if scaled else frac @ cell
    self_interaction = seed % 5 == 0
    max_nbins = int(rng.choice([1, 2, 8, 1000000]))
    ours = primitive_neighbor_list_nx(pbc, cell, pos, cutoff, self_interaction, scaled, max_nbins)
    theirs = ase_pairs(pbc, cell, pos, cutoff, self_interaction=self_interaction,
                       use_scaled_positions=scaled, max_nbins=max_nbins)
    # The _nx entries test d^2 < cutoff^2 where ASE tests d < cutoff; the two
    # differ only for a pair whose distance rounds to the cutoff, which none
    # of these systems has: the sets must be equal.
    assert_same_pairs(ours, theirs, cell, pos, scaled)
    assert np.all(np.diff(ours[0]) >= 0)
    assert_symmetric(*ours)


@pytest.mark.parametrize("seed", range(80))
def test_bitwise_equal_to_reference_transcription(seed):
    rng = np.random.default_rng(1000 + seed)
    pbc, cell, frac, cutoff = random_system(rng, n_max=10)
    if seed % 2:
        frac = frac % 1.0  # all atoms inside the cell: one shift group (runs of bins)
    cutoff = min(cutoff, 6.0)
    scaled = bool(seed % 2)
    pos = frac if scaled else frac @ cell
    max_nbins = int(rng.choice([1, 3, 1000000]))
    ours = primitive_neighbor_list_nx(pbc, cell, pos, cutoff, seed % 3 == 0, scaled, max_nbins)
    ref = as_arrays(reference_neighbor_list(pbc, cell, pos, cutoff, seed % 3 == 0, scaled,
                                            max_nbins))
    for got, want in zip(ours, ref):
        assert got.dtype == want.dtype
        assert np.array_equal(got.view(np.int64), want.view(np.int64))  # same bits, same order


@pytest.mark.parametrize("seed", range(80))
def test_radii_and_pair_table_match_ase(seed):
    rng = np.random.default_rng(5000 + seed)
    pbc, cell, frac, _ = random_system(rng)
    pos = frac @ cell
    n = len(pos)
    numbers = rng.choice([1, 6, 8], size=n).astype(np.int64)
    radii = rng.uniform(0.3, 2.5, size=n)
    ours = primitive_neighbor_list_radii_nx(pbc, cell, pos, radii)
    theirs = ase_pairs(pbc, cell, pos, radii)
    assert_same_pairs(ours, theirs, cell, pos)
    assert_symmetric(*ours)

    table = {(1, 1): 1.1, (1, 6): 2.3, (6, 8): 3.1, (8, 8): 4.4}
    zi, zj, cut = zip(*[(a, b, c) for (a, b), c in table.items()])
    ours = primitive_neighbor_list_dict_nx(pbc, cell, pos, numbers, zi, zj, cut)
    theirs = primitive_neighbor_list("ijdDS", pbc, cell, pos, table, numbers=numbers)

    assert_same_pairs(ours, theirs, cell, pos)
    assert_symmetric(*ours)


def test_filters_keep_the_order_of_the_scalar_search(rng):
    pbc, cell, frac, _ = random_system(rng, n_max=40)
    pos = frac @ cell
    radii = rng.uniform(0.5, 2.0, size=len(pos))
    full = primitive_neighbor_list_nx(pbc, cell, pos, 2 * radii.max())
    kept = full[2] < radii[full[0]] + radii[full[1]]
    filtered = primitive_neighbor_list_radii_nx(pbc, cell, pos, radii)
    for got, want in zip(filtered, full):
        assert np.array_equal(got, want[kept])

    numbers = rng.choice([1, 8], size=len(pos)).astype(np.int64)
    table = {(1, 1): 1.0, (1, 8): 2.5, (8, 8): 3.5}
    zi, zj, cut = zip(*[(a, b, c) for (a, b), c in table.items()])
    full = primitive_neighbor_list_nx(pbc, cell, pos, 3.5)
    limit = np.array([table[tuple(sorted((numbers[a], numbers[b])))]
                      for a, b in zip(full[0], full[1])])
    kept = full[2] < limit
    filtered = primitive_neighbor_list_dict_nx(pbc, cell, pos, numbers, zi, zj, cut)
    for got, want in zip(filtered, full):
        assert np.array_equal(got, want[kept])
