"""The timing protocol and result checks every benchmark table shares.

Every side of a table gets the same treatment: one warm-up call, then the
same number of timed runs, the sides taking turns run by run (so that a
slow spell of the shared machine falls on all of them alike), and the same
statistic, the median. The results of the last run are returned so that
each side's answer can be checked against the reference's.
"""

import json
import statistics
import subprocess
import sys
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


# Run in a fresh interpreter by read_columns_peak: one read_columns call
# first (modules loaded, the reader's block buffer made), its result freed
# and the freed heap handed back to the system (malloc_trim), so that the
# second call's memory is fresh memory it makes, not pages the first left;
# then the peak resident size (VmHWM, reset) over the resident size before
# the call, and the bytes of every array the columns hold.
_PEAK_CHILD = """
import ctypes, json, sys
import brellix.io as bio

def status_kb(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])

def column_bytes(cols):
    total = sum(getattr(cols, name).nbytes
                for name in ("natoms", "offsets", "cell", "pbc", "numbers", "positions"))
    for table in (cols.info, cols.arrays, cols.calc, cols.present):
        total += sum(a.nbytes for a in table.values())
    return total

path, threads = sys.argv[1], int(sys.argv[2])
bio.read_columns(path, n_threads=threads)
ctypes.CDLL("libc.so.6").malloc_trim(0)
with open("/proc/self/clear_refs", "w") as refs:
    refs.write("5")
base = status_kb("VmRSS")
cols = bio.read_columns(path, n_threads=threads)
peak = status_kb("VmHWM") - base
print(json.dumps({"peak": peak * 1024, "arrays": column_bytes(cols)}))
"""


def read_columns_peak(path, threads=1):
    """(peak bytes, array bytes) of brellix.io.read_columns(path) in a fresh
    process (Linux): the peak resident size during the call over the size
    before it, and the bytes of the arrays it returns."""
    out = subprocess.run([sys.executable, "-c", _PEAK_CHILD, str(path), str(threads)],
                         check=True, capture_output=True, text=True).stdout
    result = json.loads(out.strip().splitlines()[-1])
    return result["peak"], result["arrays"]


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
