"""Whole extended XYZ files as ``Atoms`` through the compiled frame engine.

A file is read in blocks of bytes (never line by line through Python):
the frame source (``source.Scanner``, over ``_extxyz.scan_frames``) finds
the frames of a block, the selection (an
index, a slice) is applied to the frames found, and only the chosen frames
are parsed, by ``_extxyz.parse_frames``, on several threads, into arrays
and info dicts; ``Atoms`` objects are then assembled from them directly.

Frames the engine declines (VEC cell lines, comment lines or Properties
it cannot type exactly as ASE does, any malformed line) are read by the
line reader below it (``line_reader``), which gives the frame or the
error with its file and line; a file whose frame boundaries cannot be
found (a count line that is not a plain number, a frame cut short) is read
by the line reader from that frame on. A last frame the file ends inside
counts as a frame, as in ASE, and raises its error only when selected.

``iread`` keeps one block (4 MB, or the largest frame) and its frames in
memory at a time.
"""

from __future__ import annotations

from collections import deque
from collections.abc import Iterator

from ase.data import chemical_symbols
from ase.io.extxyz import key_val_str_to_dict

from .._extxyz import parse_frames
from ..collector import collector_paused
from .atoms_assembly import DECLINED, build_atoms
from .line_reader import LineReader, whole
from .source import END, KIND, LINE, PLAIN, START, Frame, Scanner, forward_frames, select_frames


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
        """Atoms for a list of Frame (or Atoms or a CutFrame, passed
        through), parsing the frames of one block in one call."""
        out = [None] * len(items)
        by_block: dict[int, list[int]] = {}
        for k, item in enumerate(items):
            if isinstance(item, Frame):
                if self.parser is None and item.table[item.k, KIND] == PLAIN:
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
                results = parse_frames(data, table, self.symbols, self.threads)
                for k, result in zip(positions, results):
                    out[k] = self._slow(items[k]) if result is None else self._build(items[k],
                                                                                        result)
        return out

    def _build(self, frame: Frame, result):
        """The Atoms of a parsed frame; where ASE's classes refuse what the
        frame holds (a calculated quantity that is text, say), the assembly
        declines it and the line reader reads the frame again, reporting
        the fault with its line."""
        atoms = build_atoms(result)
        return self._slow(frame) if atoms is DECLINED else atoms

    def _slow(self, frame: Frame):
        row = frame.row
        return self.lines.frame(bytes(frame.data[row[START]:row[END]]), int(row[LINE]))

    # --- selections

    def _blocks(self, reuse: bool) -> Iterator[list]:
        return Scanner(self.stream, self.name, self.lines.rest, reuse, self.first_line).blocks()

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
    count. `first_line` is the number of the
    stream's first line in the file (for messages)."""
    if properties_parser is key_val_str_to_dict:
        properties_parser = None
    reader = FrameReader(stream, name, properties_parser, threads, chemical_symbols, first_line)
    forward = forward_frames(index)
    if isinstance(index, int):
        if forward is not None:
            found = list(reader.forward(index, index + 1, 1))
            count = reader.count
        else:
            atoms, count = reader.last(-index)
            found = [] if atoms is None else [atoms]
        if not found:
            select_frames(index, count, name)  # raises: out of range
        yield whole(found[0])
        return
    # A frame the file ends inside counts, as in ASE, and raises only once it
    # is selected: "-3:-1" reads the frames before it.
    if forward is not None:
        yield from map(whole, reader.forward(forward.start, forward.stop, forward.step))
        return
    yield from map(whole, reader.every()[index])
