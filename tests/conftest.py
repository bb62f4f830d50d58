import numpy as np
import pytest


def random_system(rng, n_max=24):
    """A random triclinic system: cell, pbc, Cartesian positions (some atoms
    outside the cell), and a cutoff from tiny to several cell lengths."""
    n = int(rng.integers(1, n_max + 1))
    lengths = rng.uniform(2.0, 9.0, size=3)
    cell = np.diag(lengths) + rng.uniform(-0.35, 0.35, size=(3, 3)) * lengths[:, None]
    frac = rng.uniform(-0.15, 1.15, size=(n, 3))
    pbc = [bool(x) for x in rng.integers(0, 2, size=3)]
    cutoff = float(rng.choice([rng.uniform(0.05, 1.0), rng.uniform(1.0, 4.0),
                               rng.uniform(4.0, 3.0 * lengths.min())]))
    return pbc, cell, frac, cutoff


def pair_map(i, j, d, D, S):
    return {(int(a), int(b), *map(int, s)): (float(x), v) for a, b, x, v, s in zip(i, j, d, D, S)}


def assert_same_pairs(ours, theirs, cutoff_of, atol=1e-12):
    """Same (i, j, S) set, away from pairs within ~1e-10 of their cutoff;
    d and D equal within atol on the common pairs."""
    a, b = pair_map(*ours), pair_map(*theirs)
    for key in a.keys() ^ b.keys():
        d = (a.get(key) or b.get(key))[0]
        assert abs(d - cutoff_of(key)) < 1e-10, f"pair {key} d={d} only on one side"
    for key in a.keys() & b.keys():
        assert abs(a[key][0] - b[key][0]) <= atol
        np.testing.assert_allclose(a[key][1], b[key][1], rtol=0, atol=atol)


def assert_symmetric(i, j, d, D, S):
    index = {(int(a), int(b), *map(int, s)): k for k, (a, b, s) in enumerate(zip(i, j, S))}
    for k, (a, b, s) in enumerate(zip(i, j, S)):
        m = index[(int(b), int(a), *map(int, -s))]
        assert d[m] == d[k]
        assert np.array_equal(D[m], -D[k])


@pytest.fixture
def rng():
    return np.random.default_rng(20261217)
