"""`python -m brellix`: a neighbor list of a built-in crystal beside ASE's."""

import sys
import time

import numpy as np


def _fcc_copper(repeat, a=3.6, rattle=0.05, seed=0):
    base = np.array([[0, 0, 0], [0, 0.5, 0.5], [0.5, 0, 0.5], [0.5, 0.5, 0]]) * a
    grid = np.stack(np.meshgrid(*[np.arange(repeat)] * 3, indexing="ij"), -1).reshape(-1, 3) * a
    positions = (grid[:, None, :] + base[None, :, :]).reshape(-1, 3)
    positions += np.random.default_rng(seed).normal(0, rattle, positions.shape)
    return np.eye(3) * a * repeat, positions


def _best_time(fn, repeats):
    best = float("inf")
    for _ in range(repeats):
        t0 = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - t0)
    return best, result


def main(argv=None):
    from brellix._pairgrid import primitive_neighbor_list_nx

    cell, positions = _fcc_copper(10)
    pbc, cutoff = [True, True, True], 5.0
    print(f"fcc Cu, {len(positions)} atoms, cutoff {cutoff} A, periodic")
    t_ours, ours = _best_time(lambda: primitive_neighbor_list_nx(pbc, cell, positions, cutoff), 5)
    print(f"brellix: {len(ours[0])} pairs in {t_ours * 1e3:.2f} ms")
    try:
        from ase.neighborlist import primitive_neighbor_list
    except ImportError:
        print("ASE not installed: no comparison")
        return 0
    t_ase, theirs = _best_time(
        lambda: primitive_neighbor_list("ijdDS", pbc, cell, positions, cutoff), 2)
    print(f"ASE:     {len(theirs[0])} pairs in {t_ase * 1e3:.2f} ms")
    print(f"speed-up: {t_ase / t_ours:.0f}x")
    return 0 if len(ours[0]) == len(theirs[0]) else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
