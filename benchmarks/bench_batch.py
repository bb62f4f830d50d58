"""Neighbor lists of many small structures: brellix's batch call beside a
Python loop over ASE, matscipy and vesin (one call per structure).

Structures of about 100 atoms (rattled fcc Cu, 108 atoms, periodic), cutoff
5 A, i, j, S and d. Every row runs on all the structures: one warm-up, the
median of three runs, the rows taking turns (benchmarks/timing.py); every
structure's pairs are checked against brellix's. Ratios are a row's time
over brellix's batch on the same thread count. ASE's loop takes minutes at
10,000 structures and runs only with --with-ase. Run:

    pip install ase matscipy vesin
    python benchmarks/bench_batch.py [STRUCTURES] [--with-ase]
"""

import os
import sys

import numpy as np
from ase.build import bulk
from timing import measure, protocol, ratio, same_pairs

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


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    count = int(args[0]) if args else 10_000
    runs = 3
    images = structures(count)
    cores = len(os.sched_getaffinity(0))
    from brellix.neighborlist import neighbor_list_batch

    # (call, threads): every row runs on all the structures, with one protocol.
    rows = {
        ("brellix batch", 1): lambda: neighbor_list_batch("ijSd", images, 5.0, n_threads=1),
        ("brellix batch", cores): lambda: neighbor_list_batch("ijSd", images, 5.0,
                                                              n_threads=cores),
    }
    answers = {}  # row -> a function giving structure k's (i, j, S, d) from the row's result
    answers[("brellix batch", 1)] = answers[("brellix batch", cores)] = \
        lambda result, k: result[k]
    try:
        import vesin

        for threads in sorted({1, cores}):
            lists = vesin.NeighborList(cutoff=5.0, full_list=True, n_threads=threads)
            rows[("vesin loop", threads)] = lambda lists=lists: [
                lists.compute(points=a.positions, box=a.cell[:], periodic=True,
                              quantities="ijSd") for a in images]
            answers[("vesin loop", threads)] = lambda result, k: result[k]
    except ImportError:
        pass
    try:
        from matscipy.neighbours import neighbour_list

        rows[("matscipy loop", 1)] = lambda: [neighbour_list("ijSd", a, 5.0) for a in images]
        answers[("matscipy loop", 1)] = lambda result, k: result[k]
    except ImportError:
        pass
    if "--with-ase" in sys.argv:  # minutes at 10,000 structures: on request only
        from ase.neighborlist import neighbor_list as ase_neighbor_list

        rows[("ASE loop", 1)] = lambda: [ase_neighbor_list("ijSd", a, 5.0) for a in images]
        answers[("ASE loop", 1)] = lambda result, k: result[k]

    seconds_of, results = measure(rows, runs)
    reference = results[("brellix batch", 1)]
    agree = {row: all(same_pairs(answers[row](results[row], k), reference[k])
                      for k in range(count)) for row in rows}
    print(f"{count} structures of {len(images[0])} atoms, cutoff 5, {cores} cores usable; "
          f"{protocol(runs)} (pairs of every structure against brellix's on 1 thread)")
    print("| call | threads | seconds | per structure (us) | time / brellix batch on as many "
          "threads | same pairs |")
    print("|---|---|---|---|---|---|")
    for (name, threads), seconds in seconds_of.items():
        ours = seconds_of.get(("brellix batch", threads))
        print(f"| {name} | {threads} | {seconds:.3f} | {seconds / count * 1e6:.1f} | "
              f"{ratio(seconds, ours) if ours else '-'} | "
              f"{'yes' if agree[(name, threads)] else 'NO'} |", flush=True)
    return 0 if all(agree.values()) else 1


if __name__ == "__main__":
    sys.exit(main())
