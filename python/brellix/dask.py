"""Data sets beyond one process: brellix on Dask (``pip install brellix[dask]``).

The files are cut into partitions of whole frames, from each file's frame
index (``brellix.io.FrameIndex``, kept in `index_dir`, else in
``$XDG_CACHE_HOME/brellix``; never beside the data unless `index_dir` is its folder),
so that one large file's parts go to different workers and each worker
reads only its own bytes; a compressed file is one partition. The same
inputs give the same partitions, and no result depends on the number of
workers or partitions.

    import brellix.dask
    cols = brellix.dask.read_columns("data/*.xyz", frames_per_partition=5000)
    graphs = brellix.dask.neighbor_lists(cols, 5.0)          # one graph a partition
    brellix.dask.write(cols, "out/part-{:05d}.xyz")           # one shard a partition

A column store (``brellix.data.pack``) is read by partition too, each
worker memory-mapping the store and taking its run of frames:

    cols = brellix.dask.read_store("data.columns", frames_per_partition=5000)

Everything runs on the scheduler Dask is set to use: a
``distributed.Client`` made before (``Client("tcp://scheduler:8786")``, or
dask-jobqueue's clusters), else Dask's local default.
"""

from __future__ import annotations

import glob as globbing
import os

try:
    import dask
    import dask.bag as db
except ModuleNotFoundError as _err:  # an extra: say how to get it
    if (_err.name or "").partition(".")[0] != "dask":
        raise
    raise ModuleNotFoundError("brellix.dask needs Dask: pip install 'brellix[dask]'",
                              name="dask") from _err

from . import io as bio
from .io.column_table import FrameColumns
from .io.frame_index import FrameIndex
from .io.partitions import Partition, expand, plan, read_partition
from .neighbors.batch import neighbor_list_batch

__all__ = ["read_columns", "read_frames", "read_store", "neighbor_lists", "write", "partitions"]


def _index(path: str, index_dir):
    return FrameIndex.load(path, index_dir)


def partitions(paths, *, frames_per_partition=5000, index_dir=None) -> list[Partition]:
    """The partitions of the files (a list, or globs, whose matches skip
    saved indices, or one path): their indices are loaded, or built (on the
    cluster, a task a file) and saved in `index_dir`, else in the worker's
    ``$XDG_CACHE_HOME/brellix``."""
    files = expand(paths)
    indices = dask.compute(*[dask.delayed(_index, pure=True)(p, index_dir) for p in files])
    return plan(files, indices, frames_per_partition)


def read_columns(paths, *, frames_per_partition=5000, index_dir=None) -> db.Bag:
    """A bag with one ``brellix.io.FrameColumns`` a partition (see
    ``partitions``): each worker reads only its partition's bytes."""
    parts = partitions(paths, frames_per_partition=frames_per_partition, index_dir=index_dir)
    return db.from_sequence(parts, partition_size=1).map(read_partition)


def read_frames(paths, *, frames_per_partition=5000, index_dir=None) -> db.Bag:
    """The same partitions as ``read_columns``, as a bag of ``ase.Atoms``."""
    return read_columns(paths, frames_per_partition=frames_per_partition,
                        index_dir=index_dir).map_partitions(_atoms_of)


def _store_part(run, folder: str) -> FrameColumns:
    start, stop = run
    return FrameColumns.open(folder).select(slice(start, stop))


def read_store(folder, *, frames_per_partition=5000) -> db.Bag:
    """A bag with one ``brellix.io.FrameColumns`` a partition of the
    column store in `folder` (made by ``brellix.data.pack``): runs of
    `frames_per_partition` frames in the store's order, each taken by its
    worker from the memory-mapped columns (the store is checked here first,
    and again by each worker as it opens it). The frames, graphs and shards
    are the same whatever the partition size."""
    step = int(frames_per_partition)  # as the files' partitions take it
    if step < 1:
        raise ValueError(f"frames_per_partition must be 1 or more, got {frames_per_partition}")
    cols = FrameColumns.open(folder)
    total = len(cols)
    runs = [(start, min(start + step, total)) for start in range(0, total, step)] or [(0, 0)]
    return db.from_sequence(runs, partition_size=1).map(_store_part, cols.folder)


def _atoms_of(columns_list):
    return [atoms for cols in columns_list for atoms in cols]


def _graph_of(part, quantities, cutoff, options):
    out = []
    frames: list = []
    for item in part:
        if hasattr(item, "select"):  # FrameColumns
            out.append(neighbor_list_batch(quantities, item, cutoff, n_threads=1, **options))
        else:
            frames.append(item)
    if frames:
        out.append(neighbor_list_batch(quantities, frames, cutoff, n_threads=1,
                                       concatenate=True, **options))
    return out


def neighbor_lists(bag: db.Bag, cutoff, quantities="ij", **options) -> db.Bag:
    """One neighbor graph a partition: ``neighbor_list_batch(quantities,
    frames, cutoff, concatenate=True)`` (``structure``, ``first_atom`` and
    the quantities, i and j counted from the partition's first atom),
    straight from the columns of ``read_columns`` (or from the Atoms of
    ``read_frames``). `options` as for ``neighbor_list_batch``."""
    return bag.map_partitions(_graph_of, quantities, cutoff, options)


def _write_shard(part, path: str) -> str:
    """A shard by brellix.io.write's rule (a new file renamed into place),
    after removing what a killed earlier try of it left behind."""
    folder, base = os.path.split(os.path.abspath(path))
    os.makedirs(folder, exist_ok=True)
    for stale in globbing.glob(os.path.join(folder, f".{globbing.escape(base)}.*.tmp")):
        try:
            os.unlink(stale)
        except FileNotFoundError:
            pass
    if len(part) == 1 and hasattr(part[0], "select"):  # one FrameColumns
        bio.write(path, part[0])
        return path
    frames: list = []
    for item in part:
        frames.extend(item if hasattr(item, "select") else [item])
    bio.write(path, frames)
    return path


def write(bag: db.Bag, pattern: str, *, compute=True):
    """Writes one shard a partition, to ``pattern.format(k)`` for partition
    k: the frames and bytes a serial ``brellix.io.write`` of the same frames
    gives, each shard written by its rule (a new file renamed into place, so
    that no partial shard is ever left, a worker killed mid-write included).
    Returns the paths (or, with ``compute=False``, the delayed writes).

    A pattern that gives two partitions the same file (no ``{}`` in it, with
    more than one partition) raises ``ValueError`` before anything is
    written: each shard would replace the one before it."""
    parts = bag.to_delayed()
    paths = [pattern.format(k) for k in range(len(parts))]
    seen: dict = {}
    for k, path in enumerate(paths):
        key = os.path.realpath(path)
        if key in seen:
            raise ValueError(f"the pattern {pattern!r} gives partitions {seen[key]} and {k} "
                             f"the same file {path!r}; put a field such as '{{:05d}}' in it, "
                             f"for the partition's number")
        seen[key] = k
    writes = [dask.delayed(_write_shard, pure=False)(p, path) for p, path in zip(parts, paths)]
    if not compute:
        return writes
    return list(dask.compute(*writes))
