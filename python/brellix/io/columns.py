"""Extended XYZ frames as columns: ``brellix.io.read_columns`` and
``FrameColumns``, NumPy arrays built by the compiled frame engine with no
Python object per frame.

A frame's comment-line keys become per-frame columns of the type ASE's
reader gives them (int64, float64, bool, str; arrays (F, k); 3x3 matrices
(F, 3, 3)); its properties become per-atom columns, frame after frame (R
float64, I int32, L bool, S str). Calculated quantities are split as ASE's
reader splits them into a calculator: per-frame ones (``energy``,
``stress`` as its 6 Voigt components, ...) and per-atom ones (``forces``,
...) go to ``calc``. A key or property missing from some frames is held
with a fill there and ``present[key]`` says which frames have it; ints and
floats of one key share a float64 column (``ints[key]`` marks the ints);
values no array holds (``_JSON`` values, shapes that change) are an object
column, one Python value a frame; a key few frames have is held sparsely
(``column_table`` states the rule). Frames the engine leaves to the line
reader (VEC cell lines, ``_JSON`` values, ``Z`` columns, empty frames, any
Properties ASE accepts) are read by it and joined in. Nothing is dropped
or coerced: ``cols[k]`` is the Atoms ``brellix.io.read`` gives, and a
malformed frame raises the error reading it raises.
"""

from __future__ import annotations

import numpy as np
from ase.data import chemical_symbols

from .._extxyz import parse_columns
from ..arguments import thread_count
from .column_table import FrameColumns, atoms_part, engine_part, join_parts
from .frame_index import checked_index, indexed_frames
from .line_reader import LineReader, whole
from .source import (
    END,
    LINE,
    NATOMS,
    START,
    Scanner,
    as_index,
    bytes_ahead,
    chosen_rows,
    count_frames,
    forward_frames,
    name_of,
    opener,
    select_frames,
)

__all__ = ["FrameColumns", "read_columns", "read_selected"]


class _Assembly:
    """The parts of the chosen frames, in the order they were read, and the
    frames' numbers.

    The rows of each part's per-atom arrays and frame arrays are copied, as
    the part comes, onto the end of one array per column and form (key,
    dtype, row shape), and the part's own arrays are freed then. When the
    frames' count and atoms are known or foreseen before the first part
    (`size`: from a frame index, or extrapolated from the first frames over
    the bytes of the file left), a column that the first part to have it
    has in all its frames is made at once as large as the frames left can
    fill, and trimmed at the end (it is then never moved, and memory freed
    between parts is not left scattered between grown arrays; what is made
    beyond the frames that come is never written, so it takes address
    space, not memory); any other, or one that outgrows what was foreseen,
    grows in place as parts come (numpy's resize reallocates, and large
    blocks are remapped, not copied). The joined columns are then those
    arrays themselves where a column is one such array from end to end,
    and the read holds the columns and one part at once, not every part's
    arrays and their concatenation."""

    _FIXED = ("natoms", "cell", "pbc", "numbers", "positions")
    _PER_ATOM = ("numbers", "positions")

    def __init__(self, name, size=None):
        self.name = name
        self.parts = []
        self.numbers = []
        self.stores = {}  # (column, dtype, row shape) -> [array, rows used]
        self.size = size  # (frames, atoms) of all parts, when known
        self.done = [0, 0]  # frames and atoms of the parts added

    def _grow(self, key, piece, per_atom, whole):
        """Appends piece (rows of atoms or frames; `whole`: all those of its
        part) to the array of `key`; (key, start, stop) of its rows."""
        store = self.stores.get(key)
        if store is None:
            rows = len(piece)
            if self.size is not None and whole:
                rows = max(rows, self.size[per_atom] - self.done[per_atom])
            array = np.empty((rows, *piece.shape[1:]), piece.dtype)
            array[:len(piece)] = piece
            store = self.stores[key] = [array, len(piece)]
            return key, 0, len(piece)
        array, start = store
        stop = start + len(piece)
        if stop > len(array):
            array.resize((stop, *array.shape[1:]), refcheck=False)  # no views of it exist yet
        array[start:stop] = piece
        store[1] = stop
        return key, start, stop

    def add(self, part, numbers):
        atoms = len(part.numbers)
        for name in self._FIXED:
            piece = getattr(part, name)
            setattr(part, name, self._grow((name, piece.dtype.str, piece.shape[1:]), piece,
                                           name in self._PER_ATOM, True))
        arrays = []
        for name, kind, frames, values in part.arrays:
            if kind != "object":
                values = self._grow(("arrays", name, values.dtype.str, values.shape[1:]), values,
                                    True, len(values) == atoms)
            arrays.append((name, kind, frames, values))
        part.arrays = arrays
        self.parts.append(part)
        self.numbers.append(numbers)
        self.done[0] += len(part.natoms)
        self.done[1] += atoms

    def result(self) -> FrameColumns:
        for array, used in self.stores.values():
            if used < len(array):  # made for more frames than came
                array.resize((used, *array.shape[1:]), refcheck=False)  # no views of it yet
        stores = {key: array for key, (array, _) in self.stores.items()}
        self.stores = {}
        for part in self.parts:  # the rows of each part, as views of the grown arrays
            for name in self._FIXED:
                key, start, stop = getattr(part, name)
                setattr(part, name, stores[key][start:stop])
            part.arrays = [(name, kind, frames, values if kind == "object" else
                            stores[values[0]][values[1]:values[2]])
                           for name, kind, frames, values in part.arrays]
        del stores
        numbers = np.concatenate(self.numbers) if self.numbers else None
        return join_parts(self.parts, numbers)


def read_columns(filename, index=":", *, n_threads=None, frame_index=None):
    """Read extended XYZ frames as columns (``FrameColumns``).

    Parameters
    ----------
    filename : str, path or file-like
        The file (``.gz``, ``.bz2``, ``.xz`` decompressed by suffix).
    index : int, slice or str
        Frame selection, as in ``brellix.io.read`` (default: all frames).
    n_threads : int, optional
        Threads that parse the frames, as in ``brellix.io.read``.
    frame_index : FrameIndex, optional
        The file's index: only the selected frames' bytes are read.

    Returns
    -------
    FrameColumns
        The selected frames; ``cols[k]`` is the Atoms ``brellix.io.read``
        gives for the k-th of them.
    """
    index = as_index(":" if index is None else index)
    threads = thread_count(n_threads)
    name = name_of(filename)
    if frame_index is not None:
        frame_index = checked_index(frame_index, filename, index)
        if frame_index.seekable:
            return _read_indexed(frame_index, index, name, threads)
    open_stream = opener(filename)
    forward = forward_frames(index)
    if forward is None:
        wanted = np.asarray(select_frames(index, count_frames(open_stream, name), name),
                            dtype=np.int64)
        ascending = np.unique(wanted)
        columns = read_selected(open_stream, name, ascending, threads)
        return columns.select(np.searchsorted(ascending, wanted))
    columns = read_selected(open_stream, name, forward, threads)
    if isinstance(index, int) and len(columns) == 0:
        select_frames(index, count_frames(open_stream, name), name)  # raises: out of range
    return columns


def _read_indexed(frame_index, index, name, threads) -> FrameColumns:
    """The selected frames, read from their own bytes."""
    plan = indexed_frames(frame_index, index)
    if plan is None:
        return _Assembly(name).result()
    open_stream, frames, line, backward, atoms = plan
    size = None if atoms is None else (len(frames), atoms)  # as the index counted them
    columns = read_selected(open_stream, name, frames, threads, line, size)
    return columns if not backward else columns.select(slice(None, None, -1))


def read_selected(open_stream, name, frames, threads, first_line=1, size=None) -> FrameColumns:
    """The columns of the frames in `frames` (a range or a sorted array) of
    the stream open_stream() opens, whose first line is `first_line`;
    `size`, their (frames, atoms) when the caller knows it, else foreseen
    from the first chosen frames where the stream's length is known."""
    lines = LineReader(name)
    assembly = _Assembly(name, size)
    last = frames[-1] if len(frames) else -1
    seen = 0
    with open_stream() as stream:
        ahead = bytes_ahead(stream) if size is None else None
        scanner = Scanner(stream, name, lines.rest, True, first_line)
        for data, table, rest in scanner.tables():
            if rest is not None:
                for atoms in rest:
                    if seen > last:
                        break
                    if seen in frames:  # a frame the file ends inside raises its own error
                        assembly.add(atoms_part(whole(atoms), f"{name}: frame {seen}"),
                                     np.array([seen]))
                    seen += 1
                break
            numbers = np.arange(seen, seen + len(table))
            chosen = chosen_rows(numbers, frames)
            seen += len(table)
            if len(chosen):
                if ahead is not None and assembly.size is None:
                    assembly.size = _foreseen_size(table[chosen], scanner.base, ahead, frames,
                                                   int(numbers[chosen[0]]))
                _add_block(assembly, data, table[chosen], numbers[chosen], lines,
                           chemical_symbols, threads)
            if seen > last:
                break
    return assembly.result()


def _foreseen_size(rows, base, ahead, frames, first) -> tuple[int, int]:
    """(frames, atoms) the selection is foreseen to have: the first chosen
    frames found (`rows` of a scan table, the block starting at byte `base`
    of a stream of `ahead` bytes; `first` the number of the first of them)
    extrapolated over the bytes from them to the stream's end, a little
    over, and no more frames than `frames` has left from `first` on."""
    start = base + int(rows[0, START])
    span = max(base + int(rows[-1, END]) - start, 1)
    scale = max(ahead - start, span) / span * 1.02
    if isinstance(frames, range):
        left = len(frames) - (first - frames.start) // frames.step
    else:
        left = len(frames) - int(np.searchsorted(frames, first))
    count = min(int(len(rows) * scale) + 1, left)
    atoms = int(int(rows[:, NATOMS].sum()) / len(rows) * count * 1.02) + 1
    return count, atoms


# Bytes of frames the engine parses in one call: the arrays of one such run,
# not of a whole block, are held beside the columns while it is copied in.
_RUN = 1 << 20


def _add_block(assembly, data, table, numbers, lines, symbols, threads):
    """The chosen frames of one block (`numbers` theirs in the file): those
    the engine joins, in runs of about _RUN bytes, then those it declines,
    read by the line reader."""
    runs = np.cumsum(table[:, END] - table[:, START]) // _RUN
    cuts = [0, *(np.flatnonzero(np.diff(runs)) + 1).tolist(), len(table)]
    declined = []
    for first, stop in zip(cuts[:-1], cuts[1:]):
        raw = parse_columns(data, table[first:stop], symbols, threads)
        out = raw["declined"]
        if len(out) < stop - first:
            assembly.add(engine_part(raw), np.delete(numbers[first:stop], out))
        declined += (out + first).tolist()
        del raw
    for k in declined:
        row = table[k]
        line = int(row[LINE])
        frame = lines.frame(bytes(data[row[START]:row[END]]), line)
        where = f"{lines.name}:{line}: frame {int(numbers[k])}"
        assembly.add(atoms_part(frame, where), numbers[k:k + 1])
