import atexit
import os
import shutil
import tempfile
from fractions import Fraction

import numpy as np
import pytest

# brellix keeps frame indices in $XDG_CACHE_HOME/brellix: the tests, and the
# processes they start (the brellix command, Dask workers), keep theirs in a
# folder of their own, removed at the end.
_CACHE = tempfile.mkdtemp(prefix="brellix-test-cache-")
os.environ["XDG_CACHE_HOME"] = _CACHE
atexit.register(shutil.rmtree, _CACHE, True)

# Under the sanitizer build, the child interpreters the tests start keep the
# sanitizers but not LeakSanitizer's check at exit, which reports CPython's
# own memory and would change the child's exit status. This process read its
# options when it started, so its own exit-time check stays on.
if os.environ.get("BRELLIX_SANITIZED"):
    os.environ["ASAN_OPTIONS"] = os.environ.get("ASAN_OPTIONS", "").replace(
        "detect_leaks=1", "detect_leaks=0")


# Property tests draw their examples from a fixed seed (and keep no example
# database): a run finds what the previous one found, never a new failure
# by chance. Cases a search turned up once stay as @example rows.
try:
    from hypothesis import settings as _hypothesis_settings
except ImportError:  # hypothesis is one of the test requirements (pyproject.toml)
    pass
else:
    _hypothesis_settings.register_profile("fixed", derandomize=True, database=None)
    _hypothesis_settings.load_profile("fixed")


def pytest_configure(config):
    # The sanitizer stage leaves out the tests that start a cluster of worker
    # processes: at their exit the sanitizer's leak report on each worker
    # interpreter would change its exit status (tools/run_sanitized.sh).
    config.addinivalue_line(
        "markers", "cluster: starts a Dask cluster of worker processes on the loopback address")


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


def canonical(result):
    """The five arrays ordered by (i, j, S): the same pairs in any order give
    the same arrays."""
    i, j, d, D, S = result
    order = np.lexsort((S[:, 2], S[:, 1], S[:, 0], j, i))
    return [a[order] for a in result]


def float_bits(a):
    """The bits of a float array, for comparisons where -0.0 is not 0.0
    and NaN payloads count."""
    a = np.ascontiguousarray(a)
    assert a.dtype.kind == "f"
    return a.view(f"u{a.dtype.itemsize}")


def same_bits(a, b):
    """Same dtype, shape and contents, floats by their bits."""
    if a.dtype != b.dtype or a.shape != b.shape:
        return False
    if a.dtype.kind == "f":
        return np.array_equal(float_bits(a), float_bits(b))
    return np.array_equal(a, b)


def _shift_is_exact(S, cell):
    """Whether every product S[m] * cell[m][k] and every sum of any of them
    is a double: then S @ cell comes out the same in any order of the
    operations, with or without fused multiply-adds."""
    for k in range(3):
        p = [Fraction(int(S[m])) * Fraction(float(cell[m][k])) for m in range(3)]
        for subset in ((0,), (1,), (2,), (0, 1), (0, 2), (1, 2), (0, 1, 2)):
            exact = sum((p[m] for m in subset), Fraction(0))
            if Fraction(float(exact)) != exact:
                return False
    return True


def assert_same_pairs(ours, theirs, cell, positions, scaled=False):
    """The same (i, j, S) set exactly, the same dtypes, and d and D equal bit
    for bit wherever both sides compute them by the same operations.

    Returns how many pairs had d and D compared bit for bit.

    ASE computes D = positions[j] - positions[i] + S @ cell, with S @ cell a
    BLAS matrix product (fused multiply-adds, the kernel's order of the three
    terms); ours is ((S0 c0 + S1 c1) + S2 c2) + (positions[j] - positions[i]),
    and d = sqrt((Dx^2 + Dy^2) + Dz^2) on both sides. Where every product and
    partial sum of S @ cell is a double (S = 0, cells of dyadic entries), the
    operations give the same bits, and D and d must be equal bit for bit. For
    the other pairs each side's S @ cell carries at most 3 roundings of
    2^-53 times the sum of its terms' magnitudes; with scaled positions ASE
    also turns them into Cartesian ones by a BLAS product (again 3 roundings
    of each position's terms). Those pairs are compared within 8 * 2^-52 of
    the magnitudes involved (a bound on both sides' roundings), d within the
    norm of that bound plus 4 roundings of d.
    """
    a, b = canonical(ours), canonical(theirs)
    assert [x.dtype for x in a] == [x.dtype for x in b]
    key = lambda r: {(int(i), int(j), *map(int, s)) for i, j, s in zip(r[0], r[1], r[4])}
    if not (len(a[0]) == len(b[0]) and np.array_equal(a[0], b[0]) and np.array_equal(a[1], b[1])
            and np.array_equal(a[4], b[4])):
        only_ours, only_theirs = key(a) - key(b), key(b) - key(a)
        raise AssertionError(f"pairs only in ours: {sorted(only_ours)[:5]} "
                             f"({len(only_ours)}), only in theirs: {sorted(only_theirs)[:5]} "
                             f"({len(only_theirs)})")
    i, j, S = a[0], a[1], a[4]
    cell = np.asarray(cell, dtype=np.float64)
    shifts, which = np.unique(S.reshape(-1, 3), axis=0, return_inverse=True)
    exact = np.array([not scaled and _shift_is_exact(s, cell) for s in shifts],
                     dtype=bool)[which.reshape(-1)] if len(S) else np.zeros(0, dtype=bool)
    assert np.array_equal(float_bits(a[3][exact]), float_bits(b[3][exact]))
    assert np.array_equal(float_bits(a[2][exact]), float_bits(b[2][exact]))
    if not exact.all():
        pos = np.asarray(positions, dtype=np.float64)
        terms = np.abs(S[~exact]).astype(np.float64) @ np.abs(cell)
        if scaled:
            terms += np.abs(pos[i[~exact]]) @ np.abs(cell) + np.abs(pos[j[~exact]]) @ np.abs(cell)
            pos = pos @ cell
        terms += np.abs(pos[i[~exact]]) + np.abs(pos[j[~exact]])
        bound = 8 * 2.0**-52 * terms
        assert np.all(np.abs(a[3][~exact] - b[3][~exact]) <= bound)
        d_bound = np.sqrt(np.sum(bound * bound, axis=1)) + 4 * 2.0**-52 * a[2][~exact]
        assert np.all(np.abs(a[2][~exact] - b[2][~exact]) <= d_bound)
    return int(exact.sum())


def assert_symmetric(i, j, d, D, S):
    index = {(int(a), int(b), *map(int, s)): k for k, (a, b, s) in enumerate(zip(i, j, S))}
    for k, (a, b, s) in enumerate(zip(i, j, S)):
        m = index[(int(b), int(a), *map(int, -s))]
        assert d[m] == d[k]
        assert np.array_equal(D[m], -D[k])


@pytest.fixture
def rng():
    return np.random.default_rng(20261217)
