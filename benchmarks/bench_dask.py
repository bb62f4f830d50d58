"""Data sets on Dask: brellix.dask and `brellix stats` on a LocalCluster of
worker processes against one process, and against a plain loop of ASE.

The data set: several files of small frames (108-atom fcc Cu/Ni with
energy, forces and stress, as a training set has them) and one large file
of the same frames, about --megabytes in all, written once into --folder.
Every row: one warm-up run, then the median of --runs timed runs, the rows
taking turns (benchmarks/timing.py); one process on one thread against the
workers of one thread each:
  stats --cutoff 5          in-process `brellix stats` vs the cluster: the same
                            statistics, compared whole
  graphs                    read + neighbor_lists, one process (partitions in
                            turn) vs the cluster (partitions of 5,000 and of 25
                            frames): the same pairs in every frame (a digest a frame)
  ASE                       ase.io.iread + ase.neighborlist.neighbor_list over the
                            first --ase-frames frames against brellix (read_columns,
                            neighbor_list_batch) on the same frames, pairs compared
  per-partition overhead    partitions of 25 frames against partitions of 5,000
  worker peak memory        over the largest partition's arrays
Run (in .venv-bench, from benchmarks/setup.sh):

    .venv-bench/bin/python benchmarks/bench_dask.py [--megabytes 1000] [--workers 2] [--runs 1]
"""

import argparse
import os
import resource
import sys

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
sys.path.insert(0, os.path.dirname(__file__))

import numpy as np  # noqa: E402
from timing import measure, protocol, ratio  # noqa: E402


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


def frame_digests(graph):
    """One (digest, pair count) a frame of a partition's graph: its pairs (i, j), counted
    from the frame's first atom, sorted (any order of a frame's pairs, and
    any cut of the frames into partitions, gives the same list)."""
    import hashlib

    i, j, structure, first = (np.asarray(graph[k], np.int64)
                              for k in ("i", "j", "structure", "first_atom"))
    frames = len(first) - 1  # first_atom ends with the atom count
    bounds = np.searchsorted(structure, np.arange(frames + 1))
    out = []
    for k in range(frames):
        a, b = i[bounds[k]:bounds[k + 1]] - first[k], j[bounds[k]:bounds[k + 1]] - first[k]
        order = np.lexsort((b, a))
        out.append((hashlib.sha256(np.stack([a[order], b[order]]).tobytes()).hexdigest(),
                    len(a)))
    return out


def pair_digest(i, j):
    """What frame_digests gives for one frame's pairs."""
    import hashlib

    i, j = np.asarray(i, np.int64), np.asarray(j, np.int64)
    order = np.lexsort((j, i))
    return hashlib.sha256(np.stack([i[order], j[order]]).tobytes()).hexdigest(), len(i)


def in_process_graphs(files, per_partition):
    """The frames' digests, partition after partition, in this process on one thread."""
    from brellix.io.frame_index import FrameIndex
    from brellix.io.partitions import plan, read_partition
    from brellix.neighborlist import neighbor_list_batch

    parts = plan(files, [FrameIndex.load(p) for p in files], per_partition)
    return [d for part in parts
            for d in frame_digests(neighbor_list_batch("ij", read_partition(part), 5.0,
                                                       n_threads=1))]


def ase_graphs(path, frames):
    """ASE's loop over the first frames of a file: read, then the pairs."""
    import ase.io
    from ase.neighborlist import neighbor_list

    return [pair_digest(*neighbor_list("ij", atoms, 5.0))
            for atoms in ase.io.iread(path, f":{frames}", format="extxyz")]


def brellix_graphs(path, frames):
    """The same frames read as columns and searched in one batch, on one thread."""
    import brellix.io as bio
    from brellix.neighborlist import neighbor_list_batch

    cols = bio.read_columns(path, slice(0, frames), n_threads=1)
    return frame_digests(neighbor_list_batch("ij", cols, 5.0, n_threads=1))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--megabytes", type=float, default=1000)
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--runs", type=int, default=1,
                        help="timed runs of every row, after one warm-up run (1)")
    parser.add_argument("--ase-frames", type=int, default=200,
                        help="frames of the ASE comparison (200)")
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
    print(f"one process on one thread against {args.workers} worker processes of one thread; "
          f"{protocol(args.runs)}")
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

        def graphs(per_partition):
            bag = bdask.read_columns(files, frames_per_partition=per_partition)
            return [d for part in bdask.neighbor_lists(bag, 5.0).map(frame_digests).compute()
                    for d in part]

        seconds, results = measure({
            "stats --cutoff 5, 1 process": lambda: stats_run(files, cutoff=5.0),
            "stats --cutoff 5, cluster": lambda: stats_run(
                files, cutoff=5.0, scheduler=client.scheduler.address),
            "graphs, 1 process": lambda: in_process_graphs(files, 5000),
            "graphs, cluster": lambda: graphs(5000),
            "graphs, cluster, partitions of 25": lambda: graphs(25),
        }, args.runs)
        parts_big = len(bdask.partitions(files, frames_per_partition=5000))
        parts_small = len(bdask.partitions(files, frames_per_partition=25))
        peaks = client.run(lambda: resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024)
    same_stats = results["stats --cutoff 5, cluster"] == results["stats --cutoff 5, 1 process"]
    reference = results["graphs, 1 process"]
    same_graphs = all(results[k] == reference for k in
                      ("graphs, cluster", "graphs, cluster, partitions of 25"))
    sample = min(args.ase_frames, len(FrameIndex.load(files[0])))
    ase_seconds, ase_results = measure({"ASE": lambda: ase_graphs(files[0], sample),
                                        "brellix": lambda: brellix_graphs(files[0], sample)},
                                       args.runs)
    same_ase = ase_results["ASE"] == ase_results["brellix"] == reference[:sample]
    print(f"| task | 1 process | {args.workers} workers | speed-up | same result |")
    print("|---|---|---|---|---|")
    for name, same in (("stats --cutoff 5", same_stats), ("graphs", same_graphs)):
        a, b = seconds[f"{name}, 1 process"], seconds[f"{name}, cluster"]
        print(f"| {name} | {a:.1f} s | {b:.1f} s | {a / b:.2f}x | {'yes' if same else 'NO'} |")
    print(f"read + neighbor list of the first {sample} frames of {os.path.basename(files[0])}, "
          "one thread each: ASE's loop (ase.io.iread, neighbor_list) "
          f"{ase_seconds['ASE']:.2f} s, brellix (read_columns, neighbor_list_batch) "
          f"{ase_seconds['brellix']:.2f} s, {ratio(ase_seconds['ASE'], ase_seconds['brellix'])}; "
          f"same pairs in every frame: {'yes' if same_ase else 'NO'}")
    overhead = (seconds["graphs, cluster, partitions of 25"] - seconds["graphs, cluster"]) \
        * args.workers / max(parts_small - parts_big, 1)
    print(
        f"per-partition overhead: {overhead * 1e3:.1f} ms ({parts_small} partitions of 25 "
        f"frames against {parts_big} of 5,000)"
    )
    # A partition's own arrays: numbers, positions and forces, and its pair list (i, j)
    per_part = min(5000, frames)
    pairs = sum(count for _, count in reference)
    arrays_mb = (per_part * 108 * (8 + 24 + 24) + pairs / max(frames, 1) * per_part * 16) / 1e6
    print(
        f"worker peak memory: {max(peaks.values()):.0f} MB, against a "
        f"partition's arrays ({arrays_mb:.0f} MB of numbers, positions, forces and pairs): "
        f"{max(peaks.values()) / arrays_mb:.1f}x (the interpreter and libraries included)"
    )
    print(
        f"partitions: {parts_big} of at most 5,000 frames; one file's frames split across "
        f"{len(bdask.partitions(files[-1:], frames_per_partition=5000))} of them"
    )
    return 0 if same_stats and same_graphs and same_ase else 1


if __name__ == "__main__":
    sys.exit(main())
