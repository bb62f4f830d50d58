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
(``_column_table`` states the rule). Frames the engine leaves to the line
reader (VEC cell lines, ``_JSON`` values, ``Z`` columns, empty frames, any
Properties ASE accepts) are read by it and joined in. Nothing is dropped
or coerced: ``cols[k]`` is the Atoms ``brellix.io.read`` gives, and a
malformed frame raises the error reading it raises.
"""

from __future__ import annotations

import os

import numpy as np

from . import _extxyz
from ._column_table import FrameColumns, atoms_part, engine_part, join_parts
from ._frame_engine import _LINE, _Scanner
from ._frame_index import open_frames
from ._line_reader import LineReader, whole
from ._reading import as_index, checked_index, name_of, selected_frames
from ._threads import thread_count

__all__ = ["FrameColumns", "read_columns"]



class _Assembly:
    """The parts of the chosen frames, in the order they were read, and the
    frames' numbers."""

    def __init__(self, name):
        self.name = name
        self.parts = []
        self.numbers = []

    def add(self, part, numbers):
        self.parts.append(part)
        self.numbers.append(numbers)

    def result(self) -> FrameColumns:
        numbers = np.concatenate(self.numbers) if self.numbers else None
        return join_parts(self.parts, numbers)


# --- reading ----------------------------------------------------------------------


def _frame_numbers(index, count):
    """The frames an index selects, in its order, of `count` frames."""
    if isinstance(index, int):
        return np.array([range(count)[index]], dtype=np.int64)
    return np.arange(count, dtype=np.int64)[index]


def _count_frames(open_stream, name) -> int:
    count = 0
    with open_stream() as stream:
        for _data, table, rest in _Scanner(stream, name, LineReader(name).rest, True).tables():
            count += len(table) if rest is None else sum(1 for _ in rest)
    return count


def _opener(fileobj):
    """A function opening the file (a path, decompressed by suffix) or
    rewinding the stream, for each pass."""
    import contextlib

    if isinstance(fileobj, (str, os.PathLike)):
        from ase.io.formats import open_with_compression

        return lambda: open_with_compression(os.fspath(fileobj), "rb")

    @contextlib.contextmanager
    def rewound():
        if getattr(fileobj, "seekable", lambda: False)():
            fileobj.seek(0)
        yield fileobj

    return rewound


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
        frame_index = checked_index(frame_index, filename)
        if frame_index.seekable:
            return _read_indexed(frame_index, index, name, threads)
    open_stream = _opener(filename)
    forward = isinstance(index, slice) and (index.start or 0) >= 0 and \
        (index.stop is None or index.stop >= 0) and (index.step or 1) > 0
    if isinstance(index, int) and index >= 0:
        wanted = None
        rng = range(index, index + 1)
    elif forward:
        wanted = None
        rng = range(index.start or 0, index.stop if index.stop is not None else 2**62,
                    index.step or 1)
    else:
        count = _count_frames(open_stream, name)
        try:
            wanted = _frame_numbers(index, count)
        except IndexError:
            raise IndexError(f"{name}: frame index {index} is out of range: the file has "
                             f"{count} frame{'' if count == 1 else 's'}") from None
        rng = range(0)
    if wanted is not None:
        columns = _read_selected(open_stream, name, np.unique(wanted), threads)
        position = np.searchsorted(np.unique(wanted), wanted)
        return columns.select(position)
    columns = _read_selected(open_stream, name, rng, threads)
    if isinstance(index, int) and len(columns) == 0:
        count = _count_frames(open_stream, name)
        raise IndexError(f"{name}: frame index {index} is out of range: the file has "
                         f"{count} frame{'' if count == 1 else 's'}")
    return columns


def _read_indexed(frame_index, index, name, threads) -> FrameColumns:
    """The selected frames, read from their own bytes."""
    import contextlib

    wanted = selected_frames(frame_index, index)
    if not len(wanted):
        return _Assembly(name).result()
    ascending = wanted if wanted.step > 0 else wanted[::-1]
    first = ascending[0]

    @contextlib.contextmanager
    def window():
        stream_window, stream, _ = open_frames(frame_index, first, ascending[-1] + 1)
        with stream, stream_window:
            yield stream_window

    frames = range(0, ascending[-1] - first + 1, ascending.step)
    line = int(frame_index.lines[first])
    columns = _read_selected(window, name, frames, threads, line)
    return columns if wanted.step > 0 else columns.select(slice(None, None, -1))


def _read_selected(open_stream, name, frames, threads, first_line=1) -> FrameColumns:
    """The columns of the frames in `frames` (a range or a sorted array)."""
    from ase.data import chemical_symbols

    lines = LineReader(name)
    assembly = _Assembly(name)
    last = frames[-1] if len(frames) else -1
    seen = 0
    with open_stream() as stream:
        for data, table, rest in _Scanner(stream, name, lines.rest, True,
                                          first_line).tables():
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
            chosen = np.flatnonzero(np.isin(numbers, frames) if not isinstance(frames, range)
                                    else _in_range(numbers, frames))
            seen += len(table)
            if len(chosen):
                _add_block(assembly, data, table[chosen], numbers[chosen], lines,
                           chemical_symbols, threads)
            if seen > last:
                break
    return assembly.result()


def _in_range(numbers, frames: range):
    return (numbers >= frames.start) & (numbers < frames.stop) & \
        ((numbers - frames.start) % frames.step == 0)


def _add_block(assembly, data, table, numbers, lines, symbols, threads):
    """The chosen frames of one block (`numbers` theirs in the file): those
    the engine joins, and those it declines read by the line reader."""
    raw = _extxyz.parse_columns(data, table, symbols, threads)
    declined = raw["declined"]
    if len(declined) < len(table):
        assembly.add(engine_part(raw), np.delete(numbers, declined))
    for k in declined.tolist():
        row = table[k]
        line = int(row[_LINE])
        frame = lines.frame(bytes(data[row[0]:row[6]]), line)
        where = f"{lines.name}:{line}: frame {int(numbers[k])}"
        assembly.add(atoms_part(frame, where), numbers[k:k + 1])
