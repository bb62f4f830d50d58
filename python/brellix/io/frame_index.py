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

from ._frame_engine import _END, _LINE, _NATOMS, _START, _Scanner
from ._line_reader import LineReader

__all__ = ["FrameIndex"]

_SUFFIX = ".frames.npz"
_VERSION = 1


def _stat(path: str) -> tuple[int, int]:
    info = os.stat(path)
    return info.st_size, info.st_mtime_ns


def _open(path: str):
    from ase.io.formats import open_with_compression

    return open_with_compression(path, "rb")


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
        size, mtime = _stat(path)
        starts, lines, natoms = [], [], []
        count = 0
        end = 0
        exact = True
        with _open(path) as stream:
            scanner = _Scanner(stream, path, LineReader(path).rest, True)
            for _data, table, rest in scanner.tables():
                if rest is not None:
                    exact = False
                    count += sum(1 for _ in rest)
                    break
                starts.append(table[:, _START] + scanner.base)
                lines.append(table[:, _LINE].copy())
                natoms.append(table[:, _NATOMS].copy())
                count += len(table)
                end = scanner.base + int(table[-1, _END])  # the end of its last frame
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
        try:
            return _stat(self.path) == (self.size, self.mtime_ns)
        except OSError:
            return False

    def saved_name(self, folder=None) -> str:
        """Where save() writes the index: beside the file, or in `folder`."""
        if folder is None:
            return self.path + _SUFFIX
        return os.path.join(os.fspath(folder), os.path.basename(self.path) + _SUFFIX)

    def save(self, folder=None) -> str:
        """Writes the index beside the file (or in `folder`); returns where."""
        from ._file_output import output_file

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


class Window(io.RawIOBase):
    """`length` bytes of a binary stream from its position (read-only)."""

    def __init__(self, stream, length: int):
        self.stream = stream
        self.left = length

    def readable(self) -> bool:
        return True

    def readinto(self, buffer) -> int:
        with memoryview(buffer) as view:
            want = min(len(view), self.left)
            if want <= 0:
                return 0
            n = self.stream.readinto(view[:want]) or 0
        self.left -= n
        return n


def open_frames(index: FrameIndex, start: int, stop: int):
    """A binary stream of the bytes of frames start .. stop - 1 of the
    indexed file, and the number of its first line; the caller closes it."""
    first, end = index.byte_range(start, stop)
    stream = _open(index.path)
    try:
        stream.seek(first)
    except Exception:
        stream.close()
        raise
    line = int(index.lines[start]) if start < index.count else 1
    return io.BufferedReader(Window(stream, end - first)), stream, line
