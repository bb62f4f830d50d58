"""Data sets on Dask: brellix.dask and `brellix stats` on a LocalCluster of
worker processes against one process, and against a plain loop of ASE.

The data set: several files of small frames (108-atom fcc Cu/Ni with
energy, forces and stress, as a training set has them) and one large file
of the same frames, about --megabytes in all, written once into --folder.
Measured, one run each (ratios; the machine's speed varies):
  stats --cutoff 5          one process (in-process `brellix stats`) vs the cluster
  read + neighbor_lists     one process (partitions in turn) vs the cluster
  ASE                       a loop of ase.io.read + ase.neighborlist.neighbor_list
                            over a sample of frames, scaled to the data set
  per-partition overhead    partitions of 25 frames against partitions of 5,000
  worker peak memory        over the largest partition's arrays
Run (in .venv-bench, from benchmarks/setup.sh):

    .venv-bench/bin/python benchmarks/bench_dask.py [--megabytes 1000] [--workers 2]
"""

import argparse
import os
import resource
import sys
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
sys.path.insert(0, os.path.dirname(__file__))

import numpy as np  # noqa: E402


def make_data_set(folder, megabytes):
    from bench_extxyz_files import make_frames

    import brellix.io as bio

    os.makedirs(folder, exist_ok=True)
    frames = make_frames(2000, 3)  # about 23 MB of text
    per_file = 23.3
    files = []
    small = max(1, int(megabytes * 0.6 / per_file))
    for k in range(small):
        path = os.path.join(folder, f"train-{k:03d}.xyz")
        if not os.path.exists(path):
            bio.write(path, frames)
        files.append(path)
    big = os.path.join(folder, "trajectory.xyz")
    if not os.path.exists(big):
        repeats = max(1, int(megabytes * 0.4 / per_file))
        bio.write(big, [f for _ in range(repeats) for f in frames])
    files.append(big)
    return files


def timed(fn):
    start = time.perf_counter()
    result = fn()
    return time.perf_counter() - start, result


def in_process_graphs(files, per_partition):
    from brellix.io.frame_index import FrameIndex
    from brellix.io.partitions import plan, read_partition
    from brellix.neighborlist import neighbor_list_batch

    parts = plan(files, [FrameIndex.load(p) for p in files], per_partition)
    pairs = 0
    for part in parts:
        graph = neighbor_list_batch("ij", read_partition(part), 5.0, n_threads=1)
        pairs += len(graph["i"])
    return pairs


def ase_per_frame(path, sample=100):
    """Seconds a frame for ASE's own loop doing what `stats --cutoff 5` does."""
    import ase.io
    from ase.neighborlist import neighbor_list

    start = time.perf_counter()
    for atoms in ase.io.iread(path, f":{sample}", format="extxyz"):
        atoms.get_potential_energy() / len(atoms)
        np.sqrt((atoms.get_forces() ** 2).sum(axis=1))
        i, d = neighbor_list("id", atoms, 5.0)
        np.bincount(i, minlength=len(atoms))
        d.min() if len(d) else None
    return (time.perf_counter() - start) / sample


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--megabytes", type=float, default=1000)
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument(
        "--folder", default=os.path.join(os.environ.get("TMPDIR", "/tmp"), "brellix-dask-bench")
    )
    args = parser.parse_args()
    from distributed import Client, LocalCluster

    import brellix.dask as bdask
    from brellix.cli.stats_run import run as stats_run
    from brellix.io.frame_index import FrameIndex

    files = make_data_set(args.folder, args.megabytes)
    size = sum(os.path.getsize(p) for p in files) / 1e6
    frames = sum(len(FrameIndex.load(p)) for p in files)
    print(
        f"data set: {len(files)} files, {size:.0f} MB, {frames} frames of 108 atoms "
        f"(the largest file {os.path.getsize(files[-1]) / 1e6:.0f} MB)"
    )
    rows = []
    t_one, one = timed(lambda: stats_run(files, cutoff=5.0))
    t_graph_one, pairs = timed(lambda: in_process_graphs(files, 5000))
    with (
        LocalCluster(
            n_workers=args.workers,
            threads_per_worker=1,
            processes=True,
            host="127.0.0.1",
            dashboard_address=None,
        ) as cluster,
        Client(cluster) as client,
    ):
        client.wait_for_workers(args.workers, timeout=60)
        t_many, many = timed(
            lambda: stats_run(files, cutoff=5.0, scheduler=client.scheduler.address)
        )
        assert many == one, "the cluster's statistics differ from one process's"

        def graphs(per_partition):
            bag = bdask.read_columns(files, frames_per_partition=per_partition)
            return sum(bdask.neighbor_lists(bag, 5.0).map(lambda g: len(g["i"])).compute())

        t_graph_many, pairs_many = timed(lambda: graphs(5000))
        assert pairs_many == pairs
        parts_big = len(bdask.partitions(files, frames_per_partition=5000))
        parts_small = len(bdask.partitions(files, frames_per_partition=25))
        t_small, _ = timed(lambda: graphs(25))
        overhead = (t_small - t_graph_many) * args.workers / max(parts_small - parts_big, 1)
        peaks = client.run(lambda: resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024)
    t_ase = ase_per_frame(files[0]) * frames
    # A partition's own arrays: numbers, positions and forces, and its pair list (i, j)
    per_part = min(5000, frames)
    arrays_mb = (per_part * 108 * (8 + 24 + 24) + pairs / max(frames, 1) * per_part * 16) / 1e6
    rows += [
        ("stats --cutoff 5", t_one, t_many),
        ("read + neighbor_lists", t_graph_one, t_graph_many),
    ]
    print(f"{'task':<24} {'1 process':>10} {f'{args.workers} workers':>10} {'speed-up':>9}")
    for name, a, b in rows:
        print(f"{name:<24} {a:9.1f}s {b:9.1f}s {a / b:8.2f}x")
    print(
        f"ASE loop for the same statistics (from {100} frames): {t_ase:.0f} s, "
        f"{t_ase / t_many:.0f}x the cluster, {t_ase / t_one:.0f}x one process"
    )
    print(
        f"per-partition overhead: {overhead * 1e3:.1f} ms ({parts_small} partitions of 25 "
        f"frames against {parts_big} of 5,000)"
    )
    print(
        f"worker peak memory: {max(peaks.values()):.0f} MB, against a "
        f"partition's arrays ({arrays_mb:.0f} MB of numbers, positions, forces and pairs): "
        f"{max(peaks.values()) / arrays_mb:.1f}x (the interpreter and libraries included)"
    )
    print(
        f"partitions: {parts_big} of at most 5,000 frames; one file's frames split across "
        f"{len(bdask.partitions(files[-1:], frames_per_partition=5000))} of them"
    )


if __name__ == "__main__":
    main()
