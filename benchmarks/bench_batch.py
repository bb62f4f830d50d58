"""Neighbor lists of many small structures: brellix's batch call beside a
Python loop over ASE, matscipy and vesin (one call per structure).

Structures of about 100 atoms (rattled fcc Cu, 108 atoms, periodic), cutoff
5 A, all five quantities. Times are the best of three; ratios are peer time
over brellix's batch on the same core count. Run:

    pip install ase matscipy vesin
    python benchmarks/bench_batch.py [STRUCTURES]
"""

import os
import sys
import time

import numpy as np
from ase.build import bulk

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")


def structures(count):
    base = bulk("Cu", "fcc", a=3.6, cubic=True).repeat(3)
    images = []
    rng = np.random.default_rng(0)
    for _ in range(count):
        atoms = base.copy()
        atoms.positions += rng.normal(0, 0.05, atoms.positions.shape)
        images.append(atoms)
    return images


def timed(fn):
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


def best_in_turns(rows, rounds=3):
    """The best of `rounds` for each row, the rows taking turns: the first
    touches of fresh memory (slow on some virtual machines, and every row here
    returns hundreds of megabytes) fall on all rows alike, not on the first."""
    times = {name: [] for name in rows}
    for _ in range(rounds):
        for name, fn in rows.items():
            times[name].append(timed(fn))
    return {name: min(t) for name, t in times.items()}


def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 10_000
    images = structures(count)
    cores = len(os.sched_getaffinity(0))
    from brellix.neighborlist import neighbor_list_batch

    rows = {
        "brellix batch, 1 thread": lambda: neighbor_list_batch("ijdDS", images, 5.0, n_threads=1),
        f"brellix batch, {cores} threads": lambda: neighbor_list_batch("ijdDS", images, 5.0,
                                                                      n_threads=cores),
    }
    try:
        import vesin

        one = vesin.NeighborList(cutoff=5.0, full_list=True, n_threads=1)
        rows["vesin loop, 1 thread"] = lambda: [
            one.compute(points=a.positions, box=a.cell[:], periodic=True, quantities="ijSdD")
            for a in images]
    except ImportError:
        pass
    try:
        from matscipy.neighbours import neighbour_list

        rows["matscipy loop"] = lambda: [neighbour_list("ijdDS", a, 5.0) for a in images]
    except ImportError:
        pass
    from ase.neighborlist import neighbor_list as ase_neighbor_list

    few = images[: max(1, count // 20)]
    ase_scale = len(images) / len(few)
    rows["ASE loop"] = lambda: [ase_neighbor_list("ijdDS", a, 5.0) for a in few]

    print(f"{count} structures of {len(images[0])} atoms, cutoff 5, {cores} cores usable")
    print("| call | seconds | per structure (us) | time / brellix batch (1 thread) |")
    print("|---|---|---|---|")
    ase_row = rows.pop("ASE loop")
    seconds_of = best_in_turns(rows)
    seconds_of["ASE loop"] = timed(ase_row)
    ours = None
    for name, seconds in seconds_of.items():
        if name == "ASE loop":
            seconds *= ase_scale  # measured on a twentieth of the structures
        ours = ours or seconds
        print(f"| {name} | {seconds:.3f} | {seconds / count * 1e6:.1f} | {seconds / ours:.1f}x |",
              flush=True)


if __name__ == "__main__":
    main()
