"""Where every reading path gets its frames: the one frame source.

``read``, ``iread``, ``read_columns``, ``FrameIndex`` and the partition
reader of ``brellix.dask`` all come here to

- open a file by path (decompressed by its ``.gz``, ``.bz2`` or ``.xz``
  suffix, as ASE does) or take an open stream (``open_file``, ``opener``),
  or open a byte range of a file (``open_window``);
- find its frames, block by block, without parsing them (``Scanner``: each
  block's ``_extxyz.scan_frames`` table, whose row columns are ``START``,
  ``LINE``, ``NATOMS``, ``END`` and ``KIND``), or count them
  (``count_frames``);
- turn a selection (an int, a slice, ASE's index strings) into the frame
  numbers it selects, with the one message for an integer out of range
  (``as_index``, ``select_frames``, ``forward_frames``);
- tell whether a file is still as it was when indexed (``file_stamp``,
  ``unchanged``).

Blocks are 4 MB, grown to hold the largest frame. Frames the engine cannot
delimit (a count line that is not a plain number, a frame cut short) are
left to the line reader, from that frame on.
"""

from __future__ import annotations

import contextlib
import io
import operator
import os
import stat
from collections.abc import Callable, Iterator

import numpy as np
from ase.io.formats import open_with_compression, string2index

from .._extxyz import scan_frames
from .errors import decompression_error, out_of_range
from .line_reader import LineReader

_BLOCK = 1 << 22
_REST_CHUNK = 1 << 16  # what the line reader asks for at a time
START, LINE, NATOMS, END, KIND = 0, 1, 2, 6, 7  # columns of a scan_frames row
PLAIN, IRREGULAR = 0, 2


class Frame:
    """A frame found in a block, not parsed yet: row k of the block's table."""

    __slots__ = ("data", "table", "k")

    def __init__(self, data, table: np.ndarray, k: int):
        self.data = data
        self.table = table
        self.k = k

    @property
    def row(self) -> np.ndarray:
        return self.table[self.k]


class _ByteSource:
    """A binary or text stream read as UTF-8 bytes with universal newlines;
    a '\\r' at the end of a read waits for the next one.

    With `reuse`, binary streams are read into one buffer kept from call to
    call (a view of it is returned, valid until the next call): a new
    buffer of a few MB per block costs more in page faults than the reading.
    """

    def __init__(self, stream, reuse: bool):
        self.stream = stream
        self.carry = b""
        self.binary = hasattr(stream, "readinto") and not isinstance(stream, io.TextIOBase)
        self.reuse = reuse
        self.buffer = bytearray()
        self.normalized = False  # some '\r' was read as a line end
        if reuse and self.binary:
            with contextlib.suppress(IndexError):
                self.buffer = _SPARE.pop()
        self.left = _bytes_left(stream) if self.binary else None

    def close(self) -> None:
        """Gives the buffer back for the next read (one is kept)."""
        if self.reuse and len(self.buffer) <= 2 * _BLOCK and not _SPARE:
            _SPARE.append(self.buffer)
        self.buffer = bytearray()

    def read(self, size: int, before: bytes = b""):
        """`before`, then up to `size` bytes of the stream (all of them for
        a negative size), and whether the stream gave any."""
        head = before + self.carry
        self.carry = b""
        if self.binary and size >= 0:
            buf = self.buffer if self.reuse else bytearray()
            if len(buf) < len(head) + size:
                # with room for the usual leftover of a block (a frame's
                # start), but no larger than what a file has left
                want = len(head) + size + (size >> 2 if self.reuse else 0)
                if self.left is not None:
                    want = min(want, len(head) + self.left + 1)
                if len(buf) < want:
                    buf = bytearray(want)
                if self.reuse:
                    self.buffer = buf
                size = min(size, len(buf) - len(head))
            with memoryview(buf) as view:
                view[:len(head)] = head  # (a bytearray's slice assignment copies head first)
                n = self.stream.readinto(view[len(head):len(head) + size]) or 0
            data = memoryview(buf)[:len(head) + n]
            got = n > 0
            if self.left is not None:
                self.left = max(self.left - n, 0)
        else:
            chunk = self.stream.read(size) if size >= 0 else self.stream.read()
            if isinstance(chunk, str):
                chunk = chunk.encode("utf-8", "surrogatepass")
            got = bool(chunk)
            data = memoryview(head + chunk)
        if got and len(data) and data[-1] == 0x0D:
            data, self.carry = data[:-1], b"\r"
        if _has_cr(data):
            data = memoryview(bytes(data).replace(b"\r\n", b"\n").replace(b"\r", b"\n"))
            self.normalized = True
        return data, got


# One block buffer kept between reads: making a new one of a few MB costs
# more than reading a small file.
_SPARE: list[bytearray] = []


def _bytes_left(stream) -> int | None:
    """What a regular file has left from its position (None when unknown,
    or when the stream decompresses)."""
    try:
        if not isinstance(stream, (io.BufferedReader, io.FileIO)):
            return None
        info = os.fstat(stream.fileno())
        return max(info.st_size - stream.tell(), 0) if stat.S_ISREG(info.st_mode) else None
    except (OSError, ValueError):
        return None


def _has_cr(data: memoryview) -> bool:
    whole: bytes | bytearray = data.obj  # type: ignore[assignment]  # always one of these
    return whole.find(b"\r", 0, len(data)) >= 0  # data starts where its object does


class Scanner:
    """The frames of a stream, block by block: lists of Frame, and for the
    rest of a stream the engine cannot delimit, the line reader's frames.
    With `reuse`, each block's frames must be done with before the next
    block is asked for."""

    def __init__(self, stream, name: str, slow_rest: Callable, reuse: bool, first_line: int = 1):
        self.source = _ByteSource(stream, reuse)
        self.name = name
        self.slow_rest = slow_rest
        self.first_line = first_line  # the number of the stream's first line
        self.base = 0  # where the data of the block being yielded starts in the stream

    def _read(self, size: int, before: bytes, line: int):
        """source.read; an error of the stream names the place, the line
        where the frame being read starts: in the message for a damaged or
        truncated compressed file (decompression_error), else as a note."""
        try:
            return self.source.read(size, before)
        except Exception as err:
            named = decompression_error(err, self.name, line - 1)
            if named is not None:
                raise named from err
            err.add_note(f"while reading {self.name}:{line}")
            raise

    def _chunks(self, head: bytes, line: int) -> Iterator[bytes]:
        """head (line `line` on), then the rest of the stream, as bytes, a
        block at a time (each read when asked for)."""
        yield head
        line += head.count(b"\n")
        got = True
        while got:
            data, got = self._read(_REST_CHUNK, b"", line)
            if len(data):
                chunk = bytes(data)
                line += chunk.count(b"\n")
                yield chunk

    def blocks(self) -> Iterator[list]:
        """Lists of Frame, one list a block; the frames of a rest the engine
        cannot delimit come one by one, as the line reader's Atoms."""
        for data, table, rest in self.tables():
            if rest is not None:
                for atoms in rest:
                    yield [atoms]
            elif len(table):
                yield [Frame(data, table, k) for k in range(len(table))]

    def tables(self) -> Iterator[tuple]:
        """(data, table, None) for each block and the scan_frames table of its
        frames; last, for a rest the engine cannot delimit, (None, None,
        the line reader's frames of it)."""
        try:
            yield from self._tables()
        finally:
            self.source.close()

    def _tables(self) -> Iterator[tuple]:
        pending = b""
        line = self.first_line
        size = _BLOCK
        final = False
        while not final:
            data, got = self._read(size, pending, line)
            pending = b""  # copied into the block: freed before the next is made
            final = not got
            if not len(data):
                return
            table, consumed, lines = scan_frames(data, final, line)
            if len(table) and table[-1, KIND] == IRREGULAR:
                rest = table[-1]
                if len(table) > 1:
                    yield data, table[:-1], None
                # the line reader reads on from there, a block at a time
                first = int(rest[LINE])
                chunks = self._chunks(bytes(data[rest[START]:]), first)
                del data, table
                yield None, None, self.slow_rest(chunks, first)
                return
            if len(table):
                yield data, table, None
            pending = bytes(data[consumed:])
            self.base += consumed
            line += lines
            # A frame longer than the block: read as much again at once.
            size = max(_BLOCK, len(pending)) if not len(table) else _BLOCK


# --- opening ----------------------------------------------------------------------


def name_of(fileobj) -> str:
    """The name messages give a path or a stream."""
    if isinstance(fileobj, (str, os.PathLike)):
        return os.fspath(fileobj)
    name = getattr(fileobj, "name", None)
    return name if isinstance(name, str) else "<stream>"


@contextlib.contextmanager
def open_file(fileobj, rewind: bool = True) -> Iterator:
    """A binary stream of a path (decompressed by its suffix, closed after
    the block), or the stream `fileobj` itself (rewound to its start first
    when `rewind` and it is seekable; left open)."""
    if isinstance(fileobj, (str, os.PathLike)):
        with open_with_compression(os.fspath(fileobj), "rb") as stream:
            yield stream
        return
    if rewind and getattr(fileobj, "seekable", lambda: False)():
        fileobj.seek(0)
    yield fileobj


def opener(fileobj, rewind: bool = True) -> Callable:
    """A function that opens the file (or rewinds the stream) anew for each
    pass over it."""
    return lambda: open_file(fileobj, rewind)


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


@contextlib.contextmanager
def open_window(path: str, first: int, end: int) -> Iterator:
    """A binary stream of bytes first .. end - 1 of the file at `path` (of
    its decompressed text for a compressed name)."""
    with open_file(path) as stream:
        stream.seek(first)
        with io.BufferedReader(Window(stream, end - first)) as window:
            yield window


def file_stamp(path: str) -> tuple[int, int]:
    """The file's size and modification time (ns): what an index of it
    was built for."""
    info = os.stat(path)
    return info.st_size, info.st_mtime_ns


def unchanged(path: str, size: int, mtime_ns: int) -> bool:
    """Whether the file still has this size and modification time."""
    try:
        return file_stamp(path) == (size, mtime_ns)
    except OSError:
        return False


# --- selecting ----------------------------------------------------------------------


def as_index(index):
    """index as a slice or an int (ASE's index strings, NumPy integers)."""
    if index is None:
        return -1
    if isinstance(index, str):
        index = string2index(index)
    if isinstance(index, slice):
        return index
    try:
        return operator.index(index)
    except TypeError:
        raise TypeError(f"frame index must be an int, a slice or a str, "
                        f"not {type(index).__name__}") from None


def select_frames(index, count: int, name: str) -> range:
    """The frame numbers `index` (an int or a slice) selects of `count`
    frames, in its order; an integer out of range raises
    FrameIndexOutOfRange (an IndexError) naming the file and its frame
    count."""
    if isinstance(index, int):
        try:
            k = range(count)[index]
        except IndexError:
            raise out_of_range(name, index, count) from None
        return range(k, k + 1)
    return range(count)[index]


def forward_frames(index) -> range | None:
    """The frames of an index that reading forward can pick without knowing
    the frame count (a non-negative int, a slice with no negative bound or
    step), as a range (stopping far beyond any file for an open end); None
    for an index that needs the count."""
    if isinstance(index, int):
        return range(index, index + 1) if index >= 0 else None
    start, stop, step = index.start or 0, index.stop, index.step or 1
    if start >= 0 and (stop is None or stop >= 0) and step > 0:
        return range(start, 2**62 if stop is None else stop, step)
    return None


def chosen_rows(numbers: np.ndarray, frames) -> np.ndarray:
    """Where in `numbers` (ascending frame numbers) the frames of `frames`
    (a range or a sorted array) are."""
    if isinstance(frames, range):
        inside = (numbers >= frames.start) & (numbers < frames.stop) & \
            ((numbers - frames.start) % frames.step == 0)
    else:
        inside = np.isin(numbers, frames)
    return np.flatnonzero(inside)


def bytes_ahead(stream) -> int | None:
    """The bytes left from its position in a stream that reads a regular
    file as it is, or a window of one (open_window); None for any other
    (a pipe, a decompressed file, a stream of text)."""
    window = getattr(stream, "raw", None)
    if isinstance(window, Window):
        return window.left if _bytes_left(window.stream) is not None else None
    return _bytes_left(stream)


def count_frames(open_stream: Callable, name: str) -> int:
    """The number of frames of the stream open_stream() opens (found, not
    parsed)."""
    count = 0
    with open_stream() as stream:
        for _data, table, rest in Scanner(stream, name, LineReader(name).rest, True).tables():
            count += len(table) if rest is None else sum(1 for _ in rest)
    return count
