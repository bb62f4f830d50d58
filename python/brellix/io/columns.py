"""Extended XYZ frames as columns: ``brellix.io.read_columns`` and
``FrameColumns``, NumPy arrays built by the compiled frame engine with no
Python object per frame.

A frame's comment-line keys become per-frame columns of the type ASE's
reader gives them (int64, float64, bool, str; arrays (F, k); 3x3 matrices
(F, 3, 3)); its properties become per-atom columns, frame after frame (R
float64, I int32, L bool, S str). A key missing from some frames is held
with a fill there (NaN for floats, 0 for ints, False for bools, "" for
text) and ``present[key]`` says which frames have it; the keys keep the
order the frames give them (where frames disagree on it, the first
frame's). Calculated quantities
are split as ASE's reader splits them into a calculator: per-frame ones
(``energy``, ``stress`` as its 6 Voigt components, ...) and per-atom ones
(``forces``, ...) go to ``calc``.

Frames that columns cannot hold raise ``XYZError`` naming the file, line
and key: a key or property whose type or shape changes between frames, a
property missing from a frame, and frames only the line reader reads (VEC
cell lines, a ``_JSON`` value, non-ASCII text in the comment line, an
unusual Properties column). A malformed frame raises the error reading it
would raise. Nothing is dropped or coerced.
"""

from __future__ import annotations

import numpy as np
from ase.calculators.calculator import all_properties
from ase.data import chemical_symbols
from ase.io.extxyz import per_config_properties

from .._extxyz import parse_columns
from ..threads import thread_count
from .atoms_assembly import DECLINED, build_atoms
from .errors import XYZError, XYZValueError
from .frame_index import checked_index, indexed_frames
from .line_reader import LineReader, whole
from .source import (
    END,
    LINE,
    START,
    Scanner,
    as_index,
    count_frames,
    forward_frames,
    name_of,
    opener,
    select_frames,
)

__all__ = ["FrameColumns", "read_columns", "read_selected"]

_VOIGT = np.array([0, 4, 8, 5, 2, 1])  # xx, yy, zz, yz, xz, xy of a flattened 3x3
_ASE_NAMES = {"charge": "charges"}
_FILL = {"int": 0, "float": np.nan, "bool": False, "text": ""}


def _ase():
    return frozenset(per_config_properties), frozenset(all_properties)


class FrameColumns:
    """Frames as columns (see the module's docstring).

    Attributes
    ----------
    natoms : (F,) int64
        Atoms of each frame.
    offsets : (F + 1,) int64
        Where each frame's atoms start in the per-atom columns (and the total
        last).
    cell : (F, 3, 3) float64
    pbc : (F, 3) bool
    numbers : (N,) int64
    positions : (N, 3) float64
    info : dict of str to array
        The comment-line keys ASE keeps in ``Atoms.info``, one row a frame.
    arrays : dict of str to array
        The per-atom properties ASE keeps in ``Atoms.arrays`` (ASE's names),
        one row an atom.
    calc : dict of str to array
        The calculated quantities: per frame (one row a frame) or per atom
        (one row an atom), as ASE's calculator holds them.
    present : dict of str to (F,) bool
        For every per-frame key, the frames that have it.
    """

    def __init__(self, natoms, cell, pbc, numbers, positions, info, arrays, calc, present,
                 order, kinds):
        self.natoms = natoms
        self.offsets = np.zeros(len(natoms) + 1, dtype=np.int64)
        np.cumsum(natoms, out=self.offsets[1:])
        self.cell = cell
        self.pbc = pbc
        self.numbers = numbers
        self.positions = positions
        self.info = info
        self.arrays = arrays
        self.calc = calc
        self.present = present
        self._order = order  # per-frame keys (info and calc) in the order of the file
        self._kinds = kinds  # per-frame key -> value kind, per-atom name -> (type, cols)

    def __len__(self) -> int:
        return len(self.natoms)

    def __iter__(self):
        for k in range(len(self)):
            yield self[k]

    def __getitem__(self, k):
        """Frame k as the Atoms ``brellix.io.read(path, k)`` gives."""
        k = range(len(self))[k]
        a, b = int(self.offsets[k]), int(self.offsets[k + 1])
        info = {}
        for key in self._order:
            if not self.present[key][k]:
                continue
            column = self.info[key] if key in self.info else self.calc[key]
            info[key] = _info_value(column[k], self._kinds[key][0], key)
        arrays = {}
        for name, (kind, _cols) in self._kinds["arrays"].items():
            column = self.arrays[name] if name in self.arrays else self.calc[name]
            value = column[a:b].copy() if kind != "S" else column[a:b].astype(object)
            arrays[name] = value
        atoms = build_atoms((info, self.numbers[a:b].copy(), self.positions[a:b].copy(), arrays,
                             self.cell[k].copy(), self.pbc[k].copy()))
        if atoms is DECLINED:
            raise XYZValueError(f"frame {k}: a calculated quantity is not a number")
        return atoms

    def select(self, index) -> FrameColumns:
        """The frames of `index` (an int, a slice, a str such as "2:9", or an
        array of frame numbers) as a new FrameColumns."""
        index = as_index(index) if isinstance(index, (int, np.integer, str)) else index
        frames = np.arange(len(self))[index]
        frames = np.atleast_1d(frames).astype(np.int64)
        counts = self.natoms[frames]
        starts = self.offsets[frames]
        atoms = np.repeat(starts - np.concatenate(([0], np.cumsum(counts)[:-1])), counts) + \
            np.arange(int(counts.sum()), dtype=np.int64)
        per_frame = {key: v[frames] for key, v in self.info.items()}
        calc = {key: v[frames] if key in self._order else v[atoms] for key, v in self.calc.items()}
        return FrameColumns(counts.copy(), self.cell[frames], self.pbc[frames],
                            self.numbers[atoms], self.positions[atoms], per_frame,
                            {name: v[atoms] for name, v in self.arrays.items()}, calc,
                            {key: v[frames] for key, v in self.present.items()},
                            list(self._order), self._kinds)

    def __repr__(self) -> str:
        return f"FrameColumns({len(self)} frames, {len(self.numbers)} atoms)"

    @classmethod
    def open(cls, folder) -> FrameColumns:
        """The column store in `folder` (made by ``brellix.data.pack``, or
        ``brellix pack``), memory-mapped: see ``brellix.data.open_columns``."""
        # The store's room (brellix.data) is built on this one, so it is
        # imported here, when first asked for: the one call from io up into data.
        from ..data.store import open_columns

        return open_columns(folder)


def _info_value(value, kind, key):
    """A column's value for one frame, of the type ASE's reader gives."""
    if kind in ("int_scalar", "float_scalar"):
        return value  # numpy.int64 / numpy.float64
    if kind == "boolean":
        return bool(value)
    if kind == "bool_list":
        return [bool(b) for b in value]
    if kind == "text":
        return value.item()  # a str, not numpy.str_
    if key == "stress" and value.shape == (6,):
        return value.copy()  # held as Voigt components, read as them
    return value.copy()


# --- assembling the columns of the blocks ------------------------------------------


def _per_frame(kind, width, values):
    """A block's info column as its final shape and type."""
    if kind == "text":
        width = max(values.shape[1], 1)
        return np.ascontiguousarray(values).view(f"<U{width}").reshape(len(values))
    if kind in ("int_scalar", "float_scalar", "boolean"):
        return values.reshape(len(values))
    if kind in ("int_matrix", "float_matrix"):
        return values.reshape(len(values), 3, 3)
    return values


def _per_atom(kind, cols, values, natoms):
    if kind == "S":
        width = max(values.shape[1], 1)
        values = np.ascontiguousarray(values).view(f"<U{width}").reshape(natoms, cols)
    return values.reshape(natoms) if cols == 1 else values


class _Assembly:
    """Joins the columns of successive blocks, checking that they agree."""

    def __init__(self, name):
        self.name = name
        self.parts = []  # (part, first frame line)
        self.frames = 0

    def add(self, part, lines):
        self.parts.append((part, lines))

    def fault(self, line, key, reason):
        return XYZError(f"{self.name}:{line}: {key!r} cannot be read as a column: {reason}")

    def result(self) -> FrameColumns:
        per_config, all_properties = _ase()
        kinds: dict = {"arrays": {}}
        order: list = []
        first_schema = None
        for part, lines in self.parts:
            for key, kind, width, _values, present in part["info"]:
                known = kinds.get(key)
                if known is None:
                    kinds[key] = (kind, width)
                    order.append(key)
                elif known != (kind, width):
                    line = int(lines[int(np.flatnonzero(present)[0])])
                    raise self.fault(line, key, "its type or length changes from an earlier "
                                                 "frame")
            schema = [(name, kind, cols) for name, kind, cols, _ in part["arrays"]]
            if first_schema is None:
                kinds["arrays"] = {_ASE_NAMES.get(n, n): (t, c) for n, t, c in schema}
                first_schema = schema
            elif schema != first_schema:
                names = [s for s, f in zip(schema, first_schema) if s != f] or schema
                raise self.fault(int(lines[0]), names[0][0],
                                  "the frame's properties differ from the first frame's")
        parts = [part for part, _ in self.parts]
        order = _merged_order(order, [[e[0] for e in part["info"]] for part in parts])
        if not parts:
            return FrameColumns(np.zeros(0, np.int64), np.zeros((0, 3, 3)),
                                np.zeros((0, 3), bool), np.zeros(0, np.int64), np.zeros((0, 3)),
                                {}, {}, {}, {}, [], {"arrays": {}})

        def cat(key):
            return np.concatenate([p[key] for p in parts]) if len(parts) > 1 else parts[0][key]

        natoms = cat("natoms")
        info, calc, present = {}, {}, {}
        for key in order:
            kind, width = kinds[key]
            columns, masks = [], []
            for part in parts:
                entry = next((e for e in part["info"] if e[0] == key), None)
                if entry is None:
                    frames = len(part["natoms"])
                    masks.append(np.zeros(frames, bool))
                    columns.append(_filled(kind, width, frames))
                else:
                    masks.append(entry[4])
                    columns.append(_per_frame(kind, width, entry[3]))
            value = np.concatenate(columns) if len(columns) > 1 else columns[0]
            present[key] = np.concatenate(masks) if len(masks) > 1 else masks[0]
            if key in per_config:
                if key == "stress" and value.ndim == 3:
                    value = value.reshape(len(value), 9)[:, _VOIGT]
                calc[key] = value
            else:
                info[key] = value
        arrays: dict = {}
        for k, (name, kind, cols) in enumerate(first_schema or []):
            value = np.concatenate([_per_atom(kind, cols, p["arrays"][k][3],
                                              int(p["natoms"].sum())) for p in parts])
            name = _ASE_NAMES.get(name, name)
            (calc if name in all_properties else arrays)[name] = value
        return FrameColumns(natoms, cat("cell"), cat("pbc"), cat("numbers"), cat("positions"),
                            info, arrays, calc, present, order, kinds)


def _merged_order(seen, orders):
    """The keys (`seen`: in order of first appearance) in an order every
    block's order agrees with, the earliest seen first where they leave it
    open (and where they disagree)."""
    follows = {(a, b) for keys in orders for a, b in zip(keys, keys[1:])}
    waiting = {key: 0 for key in seen}
    for _, b in follows:
        waiting[b] += 1
    out: list = []
    left = list(seen)
    while left:
        key = next((k for k in left if waiting[k] == 0), left[0])
        left.remove(key)
        out.append(key)
        for a, b in follows:
            if a == key:
                waiting[b] -= 1
    return out


def _filled(kind, width, frames):
    """A column of `frames` rows where the key is missing."""
    if kind == "text":
        return np.full(frames, "", dtype="<U1")
    base = "int" if kind.startswith("int") else "float" if kind.startswith("float") else "bool"
    dtype = {"int": np.int64, "float": np.float64, "bool": bool}[base]
    shape = (frames,) if kind in ("int_scalar", "float_scalar", "boolean") else \
        (frames, 3, 3) if kind.endswith("matrix") else (frames, width)
    return np.full(shape, _FILL[base], dtype=dtype)


# --- reading ----------------------------------------------------------------------


def _why_not(data: bytes, name: str, line: int) -> str:
    """What keeps a frame the engine declined (and the line reader read) out
    of columns."""
    text = data.decode("utf-8", "replace")
    lines = text.split("\n")
    comment = lines[1] if len(lines) > 1 else ""
    if "_JSON " in comment:
        key = comment.split("_JSON ")[0].rstrip("=\"' ").split()[-1:] or ["?"]
        return f"{name}:{line}: key {key[0]!r} holds a _JSON value, which no column can hold"
    if any(row.lstrip().startswith("VEC") for row in lines[2:]):
        return f"{name}:{line}: the frame gives its cell as VEC lines, which columns do not hold"
    if not comment.isascii():
        return f"{name}:{line}: the comment line has non-ASCII text, which columns do not hold"
    return (f"{name}:{line}: the frame reads only as an Atoms (its comment line or Properties "
            f"are beyond columns); use brellix.io.read")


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
    open_stream, frames, line, backward = plan
    columns = read_selected(open_stream, name, frames, threads, line)
    return columns if not backward else columns.select(slice(None, None, -1))


def read_selected(open_stream, name, frames, threads, first_line=1) -> FrameColumns:
    """The columns of the frames in `frames` (a range or a sorted array) of
    the stream open_stream() opens, whose first line is `first_line`."""
    lines = LineReader(name)
    assembly = _Assembly(name)
    last = frames[-1] if len(frames) else -1
    seen = 0
    with open_stream() as stream:
        for data, table, rest in Scanner(stream, name, lines.rest, True,
                                         first_line).tables():
            if rest is not None:
                for atoms in rest:
                    if seen in frames:
                        whole(atoms)  # a frame the file ends inside raises its own error
                        raise XYZError(f"{name}: frame {seen} follows a count line or frame the "
                                       f"engine cannot delimit; it reads only as an Atoms")
                    seen += 1
                break
            numbers = np.arange(seen, seen + len(table))
            chosen = np.flatnonzero(np.isin(numbers, frames) if not isinstance(frames, range)
                                    else _in_range(numbers, frames))
            seen += len(table)
            if len(chosen):
                _add_block(assembly, data, table[chosen], chosen, lines, name, chemical_symbols,
                           threads)
            if seen > last:
                break
    return assembly.result()


def _in_range(numbers, frames: range):
    return (numbers >= frames.start) & (numbers < frames.stop) & \
        ((numbers - frames.start) % frames.step == 0)


def _add_block(assembly, data, table, chosen, lines, name, symbols, threads):
    part = parse_columns(data, table, symbols, threads)
    stop = part["stop"]
    if stop >= 0:
        row = table[stop]
        line = int(row[LINE])
        if part["stop_reason"]:
            raise assembly.fault(line, part["stop_key"], part["stop_reason"])
        frame = bytes(data[row[START]:row[END]])
        lines.frame(frame, line)  # a malformed frame raises its own located error
        raise XYZError(_why_not(frame, name, line))
    assembly.add(part, table[:, LINE])
