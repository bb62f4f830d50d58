"""Where every frame of an extended XYZ file starts: ``brellix.io.FrameIndex``.

Reading frame k of a large file should not mean scanning the whole file
each time. An index holds each frame's byte offset, line number and atom
count, and what identifies the file it was built for: its size,
modification and change times (in ns), inode, and a fingerprint of its
bytes (a hash of its first and last 64 KB and of the first two lines of up
to 64 frames spread over it). An index whose file differs in any of these
is stale, and is rebuilt, never trusted. Reads through an index also check
that the bytes where their frames should start and end are frame bounds;
where they are not, the index is stale whatever the checks above said: a
``RuntimeWarning`` says so, and the read is made with an index built anew.

``load`` keeps indices in a folder of indices: the one given
(``index_dir``), else ``$XDG_CACHE_HOME/brellix/frame-index`` (by default
``~/.cache/brellix/frame-index``), never beside the data unless that folder
is the one given. A saved index is named after the file's base name and a
hash of its full path, so that files of one name in different folders
never share one, and holds that path, checked on loading. Files that are
not regular files (``/dev/stdin``, pipes) are indexed but never saved.

``read``, ``iread`` and ``read_columns`` take ``frame_index=`` and read
only the bytes of the frames they select; ``byte_range`` and
``partitions`` give what splitting a file across workers needs.

Offsets count bytes of the file as it is stored, or of its decompressed
text for ``.gz``, ``.bz2`` and ``.xz`` names (reading frame k then still
decompresses what comes before it). A file with '\\r' line ends, or whose
frames the engine cannot delimit (a count line that is not a plain number,
a frame cut short), or that is not a regular file, is indexed by count
only (``offsets`` None): reads with it read the file from its start.
"""

from __future__ import annotations

import hashlib
import io
import os
import stat as stat_module
import warnings

import numpy as np

from ..arguments import whole_number
from .compression import compression_of
from .file_output import output_file
from .line_reader import LineReader
from .source import (
    END,
    LINE,
    NATOMS,
    START,
    Scanner,
    name_of,
    open_file,
    open_window,
    select_frames,
)

__all__ = ["FrameIndex"]

_SUFFIX = ".frames.npz"
_VERSION = 2
_EDGE = 1 << 16  # bytes hashed at each end of the file
_SAMPLES = 64  # frames whose first two lines are hashed
_LINE_CAP = 4096  # bytes of a line at most, read when checking a frame start


def is_index_file(path) -> bool:
    """Whether the name is one of a saved index (globs of data skip them)."""
    return os.fspath(path).endswith(_SUFFIX)


def default_folder() -> str:
    """The folder of saved indices when none is given."""
    cache = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(cache, "brellix", "frame-index")


def _identity(path: str) -> tuple[int, int, int, int]:
    info = os.stat(path)
    return info.st_size, info.st_mtime_ns, info.st_ctime_ns, info.st_ino


def _regular(path: str) -> bool:
    try:
        return stat_module.S_ISREG(os.stat(path).st_mode)
    except OSError:
        return False


def _sampled(count: int) -> np.ndarray:
    return np.unique(np.linspace(0, count - 1, min(count, _SAMPLES)).astype(np.int64)) \
        if count else np.zeros(0, np.int64)


def _fingerprint(path: str, size: int, offsets) -> str:
    """A hash of the file's first and last 64 KB as stored and, for a plain
    file with offsets, of the first two lines of sampled frames."""
    h = hashlib.blake2b(digest_size=16)
    h.update(size.to_bytes(8, "little"))
    with open(path, "rb") as raw:
        h.update(raw.read(_EDGE))
        if size > _EDGE:
            raw.seek(max(size - _EDGE, _EDGE))
            h.update(raw.read(_EDGE))
        if offsets is not None and not compression_of(path):
            for k in _sampled(len(offsets) - 1):
                raw.seek(int(offsets[k]))
                h.update(raw.readline(_LINE_CAP))
                h.update(raw.readline(_LINE_CAP))
    return h.hexdigest()


class FrameIndex:
    """The frames of one file: ``offsets`` (F + 1 byte offsets, the end of
    the last frame last; None for a file indexed by count only), ``lines``
    (the 1-based line of each frame's count line; None likewise) and
    ``natoms`` (F atom counts; None likewise), for the file ``path`` as it
    was when indexed: ``size`` bytes, last modified at ``mtime_ns``, changed
    at ``ctime_ns``, with inode ``inode`` and bytes of ``fingerprint``."""

    def __init__(self, path, size, mtime_ns, count, offsets=None, lines=None, natoms=None, *,
                 ctime_ns=0, inode=0, fingerprint=""):
        self.path = os.fspath(path)
        self.size = int(size)
        self.mtime_ns = int(mtime_ns)
        self.count = int(count)
        self.offsets = offsets
        self.lines = lines
        self.natoms = natoms
        self.ctime_ns = int(ctime_ns)
        self.inode = int(inode)
        self.fingerprint = str(fingerprint)
        # The file's (size, mtime, ctime, inode) when its bytes last matched
        # the fingerprint in this process: while the file keeps that
        # identity, fresh() needs no second look at its bytes (any write
        # moves ctime), so a read through the index stays one stat.
        self._matched_identity: tuple[int, int, int, int] | None = None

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
        regular = _regular(path)
        size, mtime, ctime, inode = _identity(path)
        starts, lines, natoms = [], [], []
        count = 0
        end = 0
        exact = regular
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
        identity: dict = {"ctime_ns": ctime, "inode": inode}
        if not exact:
            if regular:
                identity["fingerprint"] = _fingerprint(path, size, None)
            return cls(path, size, mtime, count, **identity)
        offsets = np.concatenate(starts + [np.array([end])]) if starts else np.zeros(1, np.int64)
        offsets = offsets.astype(np.int64)
        index = cls(path, size, mtime, count, offsets,
                    np.concatenate(lines) if lines else np.zeros(0, np.int64),
                    np.concatenate(natoms) if natoms else np.zeros(0, np.int64),
                    fingerprint=_fingerprint(path, size, offsets), **identity)
        index._matched_identity = (size, mtime, ctime, inode)
        return index

    def fresh(self) -> bool:
        """Whether the file is still the one the index was built for: the
        same size, modification and change times, inode and fingerprint."""
        try:
            now = _identity(self.path)
            if now != (self.size, self.mtime_ns, self.ctime_ns, self.inode):
                return False
            if not _regular(self.path):
                return True  # a pipe or device, indexed by count only: nothing to compare
            if now == self._matched_identity:
                return True
            if _fingerprint(self.path, self.size, self.offsets) != self.fingerprint:
                return False
            self._matched_identity = now
            return True
        except OSError:
            return False

    def saved_name(self, folder=None) -> str:
        """Where save() writes the index: in `folder`, else in the folder of
        indices (``$XDG_CACHE_HOME/brellix/frame-index``), named after the
        file's base name and a hash of its full path."""
        folder = default_folder() if folder is None else os.fspath(folder)
        full = os.path.realpath(self.path)
        key = hashlib.blake2b(os.fsencode(full), digest_size=8).hexdigest()
        return os.path.join(folder, f"{os.path.basename(full)}.{key}{_SUFFIX}")

    def save(self, folder=None) -> str:
        """Writes the index to `folder` (else the folder of indices, made if
        need be); returns where. A file that is not a regular file (a pipe,
        a device) has no index to save: ValueError."""
        if not _regular(self.path):
            raise ValueError(f"{self.path} is not a regular file: its index is not saved")
        target = self.saved_name(folder)
        if folder is None:
            os.makedirs(os.path.dirname(target), exist_ok=True)
        buffer = io.BytesIO()
        fields: dict = {"version": np.int64(_VERSION), "path": np.str_(os.path.realpath(self.path)),
                        "size": np.int64(self.size), "mtime_ns": np.int64(self.mtime_ns),
                        "ctime_ns": np.int64(self.ctime_ns), "inode": np.int64(self.inode),
                        "fingerprint": np.str_(self.fingerprint), "count": np.int64(self.count)}
        if self.seekable:
            fields.update(offsets=self.offsets, lines=self.lines, natoms=self.natoms)
        np.savez(buffer, **fields)
        with output_file(target, False) as stream:
            stream.flush()
            stream.buffer.write(buffer.getvalue())
        return target

    @classmethod
    def load(cls, path, folder=None) -> FrameIndex:
        """The index of the file at `path`: the one saved in `folder` (else
        in the folder of indices) when it is the index of this very file and
        still fresh, else built anew and saved there (where the folder can
        be written). A file that is not a regular file is indexed, never
        saved."""
        path = os.fspath(path)
        if not _regular(path):
            return cls.build(path)
        saved = cls(path, 0, 0, 0).saved_name(folder)
        try:
            with np.load(saved) as z:
                if int(z["version"]) == _VERSION and str(z["path"]) == os.path.realpath(path):
                    index = cls(path, int(z["size"]), int(z["mtime_ns"]), int(z["count"]),
                                z["offsets"] if "offsets" in z else None,
                                z["lines"] if "lines" in z else None,
                                z["natoms"] if "natoms" in z else None,
                                ctime_ns=int(z["ctime_ns"]), inode=int(z["inode"]),
                                fingerprint=str(z["fingerprint"]))
                    if index.fresh():
                        return index
        except (OSError, ValueError, KeyError):
            pass  # none, unreadable or of another version: build it
        index = cls.build(path)
        try:
            index.save(folder)
        except (OSError, ValueError):
            pass  # a read-only folder, or the file is gone: the index lives for this process
        return index

    def current(self) -> FrameIndex:
        """This index when fresh, else one built anew (a stale index is
        never trusted)."""
        if self.fresh() or not _regular(self.path):
            return self  # a pipe is not read twice: its index holds a count only
        return FrameIndex.build(self.path)

    def bound_problem(self, k: int) -> str | None:
        """Why offset k (the start of frame k, or the end of the last frame
        for k == count) is not a frame bound in the file as it is now, or
        None when it is (or the file is compressed, whose bytes are not
        checked here)."""
        if not self.seekable or compression_of(self.path):
            return None
        return bound_problem(self.path, int(self.offsets[k]),
                             int(self.natoms[k]) if k < self.count else None, k == self.count)

    def checked(self, first: int, stop: int) -> FrameIndex:
        """This index, once the bounds of frames first .. stop - 1 are found
        where it says; else (a stale index) a RuntimeWarning saying so and
        an index built anew."""
        if stop <= first:
            return self
        problem = self.bound_problem(first) or self.bound_problem(stop)
        if problem is None:
            return self
        warnings.warn(f"{self.path}: the frame index is stale ({problem}); the file is read "
                      f"with an index built anew", RuntimeWarning, stacklevel=4)
        return FrameIndex.build(self.path)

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
        `frames_per_partition` frames each (an int, 1 or more), covering
        every frame."""
        step = whole_number(frames_per_partition, "frames_per_partition")
        if step < 1:
            raise ValueError(f"frames_per_partition must be 1 or more, got {step}")
        return [(k, min(k + step, self.count)) for k in range(0, self.count, step)]


def bound_problem(path: str, offset: int, natoms: int | None, end: bool = False) -> str | None:
    """Why byte `offset` of the plain file at path is not where a frame
    starts (a line that begins there and holds the count `natoms`, or any
    count when None) or, with `end`, where the last frame ends; None when
    it is."""
    with open(path, "rb") as raw:
        if offset > 0:
            raw.seek(offset - 1)
            after_line = raw.read(1) == b"\n"
            if end and not after_line and offset == os.fstat(raw.fileno()).st_size:
                return None  # a last line with no line end
            if not after_line:
                return f"byte {offset} does not start a line"
        if end:
            return None
        line = raw.readline(_LINE_CAP)
    try:
        count = int(line.decode("ascii").strip())
    except ValueError:
        count = None
    if count is None or (natoms is not None and count != natoms):
        shown = line[:40].decode("utf-8", "replace").rstrip()
        want = "an atom count" if natoms is None else f"the atom count {natoms}"
        return f"a frame should start at byte {offset} with {want}, found {shown!r}"
    return None


def checked_index(frame_index, fileobj, index=None) -> FrameIndex:
    """The frame index for reading `fileobj` (the path it was built for, or
    a stream open on that file): rebuilt when stale, or when the bounds of
    the frames `index` selects are not where it says (with a warning)."""
    if not isinstance(frame_index, FrameIndex):
        raise TypeError(f"frame_index must be a FrameIndex, not {type(frame_index).__name__}")
    if isinstance(fileobj, (str, os.PathLike)):
        if os.path.realpath(fileobj) != os.path.realpath(frame_index.path):
            ours, theirs = os.fspath(fileobj), frame_index.path
            if ours == theirs or os.path.basename(ours) == os.path.basename(theirs):
                ours, theirs = os.path.realpath(ours), os.path.realpath(theirs)
            raise ValueError(f"frame_index is the index of {theirs!r}, not of {ours!r}")
    elif not _same_file(fileobj, frame_index.path):
        raise ValueError(f"frame_index is the index of the file {frame_index.path!r}; the "
                         f"stream {name_of(fileobj)!r} is not open on that file (give the "
                         f"path, or read the stream without frame_index)")
    frame_index = frame_index.current()
    if index is not None and frame_index.seekable:
        try:
            wanted = select_frames(index, len(frame_index), frame_index.path)
        except IndexError:
            return frame_index  # the read raises it
        if len(wanted):
            low, high = min(wanted[0], wanted[-1]), max(wanted[0], wanted[-1])
            frame_index = frame_index.checked(low, high + 1)
    return frame_index


def _same_file(stream, path) -> bool:
    """Whether the stream reads the file at path (the same device and inode)."""
    try:
        mine, theirs = os.fstat(stream.fileno()), os.stat(path)
    except (AttributeError, OSError, ValueError, io.UnsupportedOperation):
        return False
    return (mine.st_dev, mine.st_ino) == (theirs.st_dev, theirs.st_ino)


def indexed_frames(frame_index: FrameIndex, index):
    """How to read the frames `index` selects from their own bytes: None
    when it selects none, else (open, frames, line, backward, atoms): open()
    opens a stream of the bytes from the first of them to the last, `frames`
    (a range) counts the frames to take from that stream's start, `line` is
    the number of its first line, `backward` says the selection runs from
    the last of them to the first, and `atoms` is their atom count as the
    index holds it (None when it holds none)."""
    wanted = select_frames(index, len(frame_index), frame_index.path)
    if not len(wanted):
        return None
    ascending = wanted if wanted.step > 0 else wanted[::-1]
    first, last = ascending[0], ascending[-1]
    begin, end = frame_index.byte_range(first, last + 1)
    atoms = None if frame_index.natoms is None else \
        int(np.asarray(frame_index.natoms)[first:last + 1:ascending.step].sum())
    return (lambda: open_window(frame_index.path, begin, end),
            range(0, last - first + 1, ascending.step), int(frame_index.lines[first]),
            wanted.step < 0, atoms)
