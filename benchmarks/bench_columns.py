"""A training set's hot path: the neighbor graph of every frame of a file.

5,000 frames of 108 atoms (rattled fcc Cu/Ni with energy, forces and stress),
cutoff 5 A, "ij" and the concatenated graph:
  Atoms    brellix.io.read(path, ":") then neighbor_list_batch on the Atoms
  columns  brellix.io.read_columns(path) then neighbor_list_batch on the columns
each on one thread and on every core, medians of equal runs after a warm-up,
the two graphs checked equal. Then the peak memory of read_columns in a fresh
process (its peak resident size, reset before the call, over the size
before it) against the bytes of the arrays it returns
(timing.read_columns_peak). Run:

    .venv-bench/bin/python benchmarks/bench_columns.py [FRAMES]
"""

import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(__file__))
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

CUTOFF = 5.0


def graph_from_atoms(path, threads):
    import brellix.io as bio
    from brellix.neighborlist import neighbor_list_batch

    frames = bio.read(path, ":", n_threads=threads)
    return neighbor_list_batch("ij", frames, CUTOFF, n_threads=threads, concatenate=True)


def graph_from_columns(path, threads):
    import brellix.io as bio
    from brellix.neighborlist import neighbor_list_batch

    cols = bio.read_columns(path, n_threads=threads)
    return neighbor_list_batch("ij", cols, CUTOFF, n_threads=threads)


def main():
    from bench_extxyz_files import make_frames, median_time
    from timing import read_columns_peak

    import brellix.io as bio

    count = int(sys.argv[1]) if len(sys.argv) > 1 else 5000
    cores = len(os.sched_getaffinity(0))
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "small.xyz")
        bio.write(path, make_frames(count, 3))
        megabytes = os.path.getsize(path) / 2**20
        a = graph_from_atoms(path, 1)
        c = graph_from_columns(path, 1)
        for key in ("i", "j", "structure"):
            if key in a and not np.array_equal(a[key], c[key]):
                raise SystemExit(f"the graphs differ in {key}")
        print(f"{count} frames of 108 atoms, {megabytes:.0f} MB, cutoff {CUTOFF}, "
              f"{len(a['i']):,} pairs; graphs checked equal")
        print("| threads | read + batch (Atoms) ms | read_columns + batch ms | speed-up |")
        print("|---|---|---|---|")
        for threads in sorted({1, cores}):
            slow = median_time(lambda t=threads: graph_from_atoms(path, t), 3)
            fast = median_time(lambda t=threads: graph_from_columns(path, t), 3)
            print(f"| {threads} | {slow * 1e3:.0f} | {fast * 1e3:.0f} | {slow / fast:.2f}x |",
                  flush=True)
        peak, arrays = read_columns_peak(path)
        print(f"read_columns peak memory {peak / 2**20:.0f} MB over the process's baseline, "
              f"arrays {arrays / 2**20:.0f} MB: {peak / arrays:.2f}x")


if __name__ == "__main__":
    main()
