"""Whole extended XYZ files through the compiled frame engine.

A file is read in blocks of bytes (never line by line through Python):
``_extxyz.scan_frames`` finds the frames of a block, the selection (an
index, a slice) is applied to the frames found, and only the chosen frames
are parsed, by ``_extxyz.parse_frames``, on several threads, into arrays
and info dicts; ``Atoms`` objects are then assembled from them directly.

Frames the engine declines (VEC cell lines, comment lines or Properties
it cannot type exactly as ASE does, any malformed line) are read by the
line reader below it (``_line_reader``), which gives the frame or the
error with its file and line; a file whose frame boundaries cannot be
found (a count line that is not a plain number, a frame cut short) is read
by the line reader from that frame on. A last frame the file ends inside
counts as a frame, as in ASE, and raises its error only when selected.

Blocks are 4 MB, grown to hold the largest frame; ``iread`` keeps one
block and its frames in memory at a time.
"""

from __future__ import annotations

import contextlib
import io
import os
import stat
from collections import deque
from collections.abc import Callable, Iterator

import numpy as np

from . import _extxyz
from ._atoms_assembly import DECLINED, build_atoms
from ._errors import decompression_error, out_of_range
from ._gc import collector_paused
from ._line_reader import LineReader, whole

_BLOCK = 1 << 22
_REST_CHUNK = 1 << 16  # what the line reader asks for at a time
_START, _LINE, _NATOMS, _END, _KIND = 0, 1, 2, 6, 7  # columns of a scan_frames row
_PLAIN, _IRREGULAR = 0, 2


class _Frame:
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
            buf[:len(head)] = head
            with memoryview(buf) as view:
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


class _Scanner:
    """The frames of a stream, block by block: lists of _Frame, and for the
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
        """Lists of _Frame, one list a block; the frames of a rest the engine
        cannot delimit come one by one, as the line reader's Atoms."""
        for data, table, rest in self.tables():
            if rest is not None:
                for atoms in rest:
                    yield [atoms]
            elif len(table):
                yield [_Frame(data, table, k) for k in range(len(table))]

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
            final = not got
            if not len(data):
                return
            table, consumed, lines = _extxyz.scan_frames(data, final, line)
            if len(table) and table[-1, _KIND] == _IRREGULAR:
                rest = table[-1]
                if len(table) > 1:
                    yield data, table[:-1], None
                # the line reader reads on from there, a block at a time
                first = int(rest[_LINE])
                chunks = self._chunks(bytes(data[rest[_START]:]), first)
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


class FrameReader:
    """Reads the frames of one stream; the frames the engine declines go to
    the line reader, with `parser` for their comment lines. A `parser`
    other than ASE's key_val_str_to_dict (None) sends every frame there."""

    def __init__(self, stream, name: str, parser, threads: int, symbols, first_line: int = 1):
        self.stream = stream
        self.first_line = first_line
        self.name = name
        self.parser = parser
        self.lines = LineReader(name, parser)
        self.threads = threads
        self.symbols = symbols

    # --- turning frames into Atoms

    def materialize(self, items: list) -> list:
        """Atoms for a list of _Frame (or Atoms or a CutFrame, passed
        through), parsing the frames of one block in one call."""
        out = [None] * len(items)
        by_block: dict[int, list[int]] = {}
        for k, item in enumerate(items):
            if isinstance(item, _Frame):
                if self.parser is None and item.table[item.k, _KIND] == _PLAIN:
                    by_block.setdefault(id(item.table), []).append(k)
                else:
                    out[k] = self._slow(item)
            else:
                out[k] = item
        for positions in by_block.values():
            data = items[positions[0]].data
            first = items[positions[0]]
            rows = [items[k].k for k in positions]
            table = first.table if len(rows) == len(first.table) else first.table[rows]
            # The frames of a block are some ten container objects each, none
            # in a reference cycle: the cyclic collector, which would run
            # several times per block and walk every object alive, waits
            # until they are built.
            with collector_paused():
                results = _extxyz.parse_frames(data, table, self.symbols, self.threads)
                for k, result in zip(positions, results):
                    out[k] = self._slow(items[k]) if result is None else self._build(items[k],
                                                                                        result)
        return out

    def _build(self, frame: _Frame, result):
        """The Atoms of a parsed frame; where ASE's classes refuse what the
        frame holds (a calculated quantity that is text, say), the assembly
        declines it and the line reader reads the frame again, reporting
        the fault with its line."""
        atoms = build_atoms(result)
        return self._slow(frame) if atoms is DECLINED else atoms

    def _slow(self, frame: _Frame):
        row = frame.row
        return self.lines.frame(bytes(frame.data[row[_START]:row[_END]]), int(row[_LINE]))

    # --- selections

    def _blocks(self, reuse: bool) -> Iterator[list]:
        return _Scanner(self.stream, self.name, self.lines.rest, reuse, self.first_line).blocks()

    def forward(self, start: int, stop: int | None, step: int) -> Iterator:
        """Frames start, start + step, ... before stop, block by block;
        self.count is the number of frames seen."""
        count = self.count = 0
        for block in self._blocks(reuse=True):  # each block done before the next
            chosen = []
            for item in block:
                if stop is not None and count >= stop:
                    break
                if count >= start and (count - start) % step == 0:
                    chosen.append(item)
                count += 1
            self.count = count
            yield from self.materialize(chosen)
            if stop is not None and count >= stop:
                return

    def last(self, k: int):
        """The k-th frame from the end (Atoms or a CutFrame), and the number
        of frames."""
        tail: deque = deque(maxlen=k)
        count = 0
        for block in self._blocks(reuse=False):
            tail.extend(block)
            count += len(block)
        return (self.materialize([tail[0]])[0] if len(tail) == k else None), count

    def every(self) -> list:
        frames = []
        for block in self._blocks(reuse=True):
            frames.extend(self.materialize(block))
        return frames


def read_frames(stream, name: str, index, properties_parser, threads: int,
                first_line: int = 1) -> Iterator:
    """The frames of `index` (an int or a slice) of a binary or text
    stream, read by the engine; an integer out of range raises
    FrameIndexOutOfRange (an IndexError) naming the file and its frame
    count. `first_line` is the number of the stream's first line in the file
    (for messages)."""
    from ase.data import chemical_symbols
    from ase.io.extxyz import key_val_str_to_dict

    if properties_parser is key_val_str_to_dict:
        properties_parser = None
    reader = FrameReader(stream, name, properties_parser, threads, chemical_symbols, first_line)
    if isinstance(index, int):
        if index >= 0:
            found = list(reader.forward(index, index + 1, 1))
            count = reader.count
        else:
            atoms, count = reader.last(-index)
            found = [] if atoms is None else [atoms]
        if not found:
            raise out_of_range(name, index, count)
        yield whole(found[0])
        return
    # A frame the file ends inside counts, as in ASE, and raises only once it
    # is selected: "-3:-1" reads the frames before it.
    start, stop, step = index.start, index.stop, index.step
    if (start or 0) >= 0 and (stop is None or stop >= 0) and (step or 1) > 0:
        yield from map(whole, reader.forward(start or 0, stop, step or 1))
        return
    yield from map(whole, reader.every()[index])
