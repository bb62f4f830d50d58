"""Data sets cut into partitions of whole frames: the plan of ``brellix.dask``
and of ``brellix stats``, without Dask.

A partition is a run of consecutive frames of one file, read from its own
bytes (the frame index gives them), so that a worker reads only its part of
a large file; a compressed file, which cannot be read from the middle, is
one partition. Partitions are cut the same way for the same inputs, and
every result is a function of the frames alone, never of how they were cut.
"""

from __future__ import annotations

import glob as globbing
import os
from dataclasses import dataclass

from .columns import read_columns, read_selected
from .compression import compression_of
from .frame_index import bound_problem, is_index_file
from .source import open_window

__all__ = ["Partition", "plan", "read_partition"]


@dataclass(frozen=True)
class Partition:
    """Frames start .. stop - 1 of the file at path, as it was when indexed
    (size, mtime_ns, ctime_ns and inode), held in bytes first .. end - 1 from line `line`;
    `whole` for a file read from its start (compressed, or indexed by count
    only)."""

    path: str
    start: int
    stop: int
    size: int
    mtime_ns: int
    first: int = 0
    end: int = 0
    line: int = 1
    whole: bool = False
    ctime_ns: int = 0
    inode: int = 0


def expand(paths) -> list[str]:
    """The files of a list, a glob or one path, in the order given (a glob's
    matches sorted, saved frame indices left out)."""
    if isinstance(paths, (str, os.PathLike)):
        paths = [os.fspath(paths)]
    out = []
    for p in paths:
        p = os.fspath(p)
        # a glob skips saved frame indices (an index_dir may be the data's folder)
        matches = sorted(m for m in globbing.glob(p) if not is_index_file(m)) \
            if globbing.has_magic(p) else [p]
        if not matches:
            raise FileNotFoundError(f"no file matches {p!r}")
        out.extend(matches)
    return out


def plan(files, indices, frames_per_partition: int) -> list[Partition]:
    """The partitions of the files, given their frame indices."""
    step = int(frames_per_partition)
    if step < 1:
        raise ValueError(f"frames_per_partition must be 1 or more, got {frames_per_partition}")
    parts = []
    for path, index in zip(files, indices):
        if compression_of(path) or not index.seekable:
            parts.append(Partition(path, 0, index.count, index.size, index.mtime_ns, whole=True,
                                   ctime_ns=index.ctime_ns, inode=index.inode))
            continue
        for start, stop in index.partitions(step):
            first, end = index.byte_range(start, stop)
            parts.append(Partition(path, start, stop, index.size, index.mtime_ns, first, end,
                                   int(index.lines[start]), ctime_ns=index.ctime_ns,
                                   inode=index.inode))
    return parts


def _check_unchanged(part: Partition) -> None:
    """OSError when the file is not as it was indexed, or the partition's
    bytes do not begin and end at frame bounds (a stale index)."""
    info = os.stat(part.path)
    if (info.st_size, info.st_mtime_ns, info.st_ctime_ns, info.st_ino) != \
            (part.size, part.mtime_ns, part.ctime_ns, part.inode):
        raise OSError(f"{part.path}: the file changed after it was indexed; index it again")
    if not part.whole:
        problem = bound_problem(part.path, part.first, None) or \
            bound_problem(part.path, part.end, None, end=True)
        if problem:
            raise OSError(f"{part.path}: the frame index is stale ({problem}); index it again")


def read_partition(part: Partition):
    """The partition's frames as FrameColumns (one thread: the workers are
    the parallelism)."""
    _check_unchanged(part)
    if part.whole:
        return read_columns(part.path, slice(part.start, part.stop), n_threads=1)
    return read_selected(lambda: open_window(part.path, part.first, part.end), part.path,
                         range(0, part.stop - part.start), 1, part.line)
