"""The timing protocol and result checks every benchmark table shares.

Every side of a table gets the same treatment: one warm-up call, then the
same number of timed runs, the sides taking turns run by run (so that a
slow spell of the shared machine falls on all of them alike), and the same
statistic, the median. The results of the last run are returned so that
each side's answer can be checked against the reference's.
"""

import statistics
import time

import numpy as np

WARMUP = 1


def measure(rows, runs=3):
    """{name: fn} -> ({name: median seconds}, {name: last result}): each fn
    called once untimed, then `runs` times timed, in turns."""
    if runs < 1:
        raise ValueError(f"runs must be at least 1, got {runs}")
    results = {}
    for _ in range(WARMUP):
        for name, fn in rows.items():
            results[name] = fn()
    times = {name: [] for name in rows}
    for _ in range(runs):
        for name, fn in rows.items():
            t0 = time.perf_counter()
            results[name] = fn()
            times[name].append(time.perf_counter() - t0)
    return {name: statistics.median(t) for name, t in times.items()}, results


def protocol(runs):
    """The line each table prints under its title."""
    return (f"each side: {WARMUP} warm-up call, then the median of {runs} timed "
            f"run{'s' if runs != 1 else ''}, the sides taking turns; every result checked")


def canonical_pairs(i, j, S, d=None):
    """(i, j, S) sorted, and d in that order: the same pairs in any order
    give the same arrays."""
    i, j, S = np.asarray(i, np.int64), np.asarray(j, np.int64), np.asarray(S, np.int64)
    order = np.lexsort((S[:, 2], S[:, 1], S[:, 0], j, i))
    return i[order], j[order], S[order], (None if d is None else np.asarray(d)[order])


def same_pairs(ours, theirs, d_tolerance=1e-9):
    """Whether two lists hold the same (i, j, S) pairs, and distances equal
    within d_tolerance (peers round the last bits their own way). Each side
    is (i, j, S) or (i, j, S, d)."""
    a, b = canonical_pairs(*ours), canonical_pairs(*theirs)
    if not (len(a[0]) == len(b[0]) and all(np.array_equal(x, y) for x, y in zip(a[:3], b[:3]))):
        return False
    if a[3] is None or b[3] is None:
        return True
    return bool(np.all(np.abs(a[3] - b[3]) <= d_tolerance))


def ratio(theirs, ours):
    return f"{theirs / ours:.1f}x" if ours > 0 else "-"
