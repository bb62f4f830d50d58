"""Where every frame of an extended XYZ file starts: ``brellix.io.FrameIndex``.

Reading frame k of a large file should not mean scanning the whole file
each time. An index holds each frame's byte offset, line number and atom
count, and the file's size and modification time when it was built. It is
saved next to the data (``NAME.frames.npz``, or in another folder) and
loaded back; an index whose file has changed size or modification time
since is stale, and is rebuilt, never trusted. ``read``, ``iread`` and
``read_columns`` take ``frame_index=`` and read only the bytes of the
frames they select; ``byte_range`` and ``partitions`` give what splitting a
file across workers needs.

Offsets count bytes of the file as it is stored, or of its decompressed
text for ``.gz``, ``.bz2`` and ``.xz`` names (reading frame k then still
decompresses what comes before it). A file with '\\r' line ends, or whose
frames the engine cannot delimit (a count line that is not a plain number,
a frame cut short), is indexed by count only (``offsets`` None): reads
with it read the file from its start.
"""

from __future__ import annotations

import io
import os

import numpy as np

from .file_output import output_file
from .line_reader import LineReader
from .source import (
    END,
    LINE,
    NATOMS,
    START,
    Scanner,
    file_stamp,
    name_of,
    open_file,
    open_window,
    select_frames,
    unchanged,
)

__all__ = ["FrameIndex"]

_SUFFIX = ".frames.npz"
_VERSION = 1


class FrameIndex:
    """The frames of one file: ``offsets`` (F + 1 byte offsets, the end of
    the last frame last; None for a file indexed by count only), ``lines``
    (the 1-based line of each frame's count line; None likewise) and
    ``natoms`` (F atom counts; None likewise), for the file ``path`` of
    ``size`` bytes last modified at ``mtime_ns``."""

    def __init__(self, path, size, mtime_ns, count, offsets=None, lines=None, natoms=None):
        self.path = os.fspath(path)
        self.size = int(size)
        self.mtime_ns = int(mtime_ns)
        self.count = int(count)
        self.offsets = offsets
        self.lines = lines
        self.natoms = natoms

    def __len__(self) -> int:
        return self.count

    def __repr__(self) -> str:
        return f"FrameIndex({self.path!r}, {self.count} frames)"

    @property
    def seekable(self) -> bool:
        """Whether frames can be read from their own bytes."""
        return self.offsets is not None

    @classmethod
    def build(cls, path) -> FrameIndex:
        """Scans the file once (its frames found, not parsed)."""
        path = os.fspath(path)
        size, mtime = file_stamp(path)
        starts, lines, natoms = [], [], []
        count = 0
        end = 0
        exact = True
        with open_file(path) as stream:
            scanner = Scanner(stream, path, LineReader(path).rest, True)
            for _data, table, rest in scanner.tables():
                if rest is not None:
                    exact = False
                    count += sum(1 for _ in rest)
                    break
                starts.append(table[:, START] + scanner.base)
                lines.append(table[:, LINE].copy())
                natoms.append(table[:, NATOMS].copy())
                count += len(table)
                end = scanner.base + int(table[-1, END])  # the end of its last frame
            exact = exact and not scanner.source.normalized
        if not exact:
            return cls(path, size, mtime, count)
        offsets = np.concatenate(starts + [np.array([end])]) if starts else np.zeros(1, np.int64)
        return cls(path, size, mtime, count, offsets.astype(np.int64),
                   np.concatenate(lines) if lines else np.zeros(0, np.int64),
                   np.concatenate(natoms) if natoms else np.zeros(0, np.int64))

    def fresh(self) -> bool:
        """Whether the file still has the size and modification time the
        index was built for."""
        return unchanged(self.path, self.size, self.mtime_ns)

    def saved_name(self, folder=None) -> str:
        """Where save() writes the index: beside the file, or in `folder`."""
        if folder is None:
            return self.path + _SUFFIX
        return os.path.join(os.fspath(folder), os.path.basename(self.path) + _SUFFIX)

    def save(self, folder=None) -> str:
        """Writes the index beside the file (or in `folder`); returns where."""
        target = self.saved_name(folder)
        buffer = io.BytesIO()
        fields: dict = {"version": np.int64(_VERSION), "size": np.int64(self.size),
                  "mtime_ns": np.int64(self.mtime_ns), "count": np.int64(self.count)}
        if self.seekable:
            fields.update(offsets=self.offsets, lines=self.lines, natoms=self.natoms)
        np.savez(buffer, **fields)
        with output_file(target, False) as stream:
            stream.flush()
            stream.buffer.write(buffer.getvalue())
        return target

    @classmethod
    def load(cls, path, folder=None) -> FrameIndex:
        """The index of the file at `path`: the one saved beside it (or in
        `folder`) when it is still fresh, else built anew (and saved, where
        the folder can be written)."""
        path = os.fspath(path)
        saved = cls(path, 0, 0, 0).saved_name(folder)
        try:
            with np.load(saved) as z:
                if int(z["version"]) == _VERSION:
                    index = cls(path, int(z["size"]), int(z["mtime_ns"]), int(z["count"]),
                                z["offsets"] if "offsets" in z else None,
                                z["lines"] if "lines" in z else None,
                                z["natoms"] if "natoms" in z else None)
                    if index.fresh():
                        return index
        except (OSError, ValueError, KeyError):
            pass  # none, unreadable or of another version: build it
        index = cls.build(path)
        try:
            index.save(folder)
        except OSError:
            pass  # a read-only folder: the index lives for this process only
        return index

    def current(self) -> FrameIndex:
        """This index when fresh, else one built anew (a stale index is
        never trusted)."""
        return self if self.fresh() else FrameIndex.build(self.path)

    def byte_range(self, start: int, stop: int) -> tuple[int, int]:
        """The bytes [first, end) that hold frames start .. stop - 1."""
        if not self.seekable:
            raise ValueError(f"{self.path}: the index has no offsets (a file with '\\r' line "
                             f"ends, or frames the engine cannot delimit)")
        start, stop, _ = slice(start, stop).indices(self.count)
        stop = max(stop, start)
        return int(self.offsets[start]), int(self.offsets[stop])

    def partitions(self, frames_per_partition: int) -> list[tuple[int, int]]:
        """Consecutive frame ranges [start, stop) of at most
        `frames_per_partition` frames each, covering every frame."""
        step = max(int(frames_per_partition), 1)
        return [(k, min(k + step, self.count)) for k in range(0, self.count, step)]


def checked_index(frame_index, fileobj) -> FrameIndex:
    """The frame index for reading `fileobj` (a path it was built for):
    rebuilt when stale."""
    if not isinstance(frame_index, FrameIndex):
        raise TypeError(f"frame_index must be a FrameIndex, not {type(frame_index).__name__}")
    if not isinstance(fileobj, (str, os.PathLike)) or \
            os.path.realpath(fileobj) != os.path.realpath(frame_index.path):
        raise ValueError(f"frame_index is the index of {frame_index.path!r}, not of "
                         f"{name_of(fileobj)!r}")
    return frame_index.current()


def indexed_frames(frame_index: FrameIndex, index):
    """How to read the frames `index` selects from their own bytes: None
    when it selects none, else (open, frames, line, backward): open() opens
    a stream of the bytes from the first of them to the last, `frames` (a
    range) counts the frames to take from that stream's start, `line` is the
    number of its first line, and `backward` says the selection runs from
    the last of them to the first."""
    wanted = select_frames(index, len(frame_index), frame_index.path)
    if not len(wanted):
        return None
    ascending = wanted if wanted.step > 0 else wanted[::-1]
    first, last = ascending[0], ascending[-1]
    begin, end = frame_index.byte_range(first, last + 1)
    return (lambda: open_window(frame_index.path, begin, end),
            range(0, last - first + 1, ascending.step), int(frame_index.lines[first]),
            wanted.step < 0)
