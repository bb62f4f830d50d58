"""``FrameColumns``, and the one place where the groups the frame engine
gives for a key are joined into its column.

A part is a run of frames as the engine joined them (``_extxyz.parse_columns``)
or one frame read line by line (``atoms_part``): per key (or property) the
groups of frames that give it one kind and width, each with the frames that
have it and their values, and per frame its layout (its keys in its order).

The rule that joins the groups of one key, for comment-line keys and
per-atom properties alike:

- one kind and width in every frame that has it: a column of that type;
- ints in some frames and floats in others, of one width, every int exact
  in a float64 (|i| <= 2**53): a float64 column, and ``ints[key]`` marks the
  frames that gave ints, which ``cols[k]`` gives back as ints;
- anything else (text and numbers, widths that change, ``_JSON`` values, a
  value of a type no column holds): an object column, one Python value a
  frame (for a property, the frame's array).

A frame without the key holds the fill there (NaN for floats, 0 for ints,
False for bools, "" for text, None for objects) and ``present[key]`` is
False. A per-frame key that fewer than one frame in eight has (in data sets
of 64 frames or more) is held sparsely, as a ``SparseColumn`` of its frames
and values, so that a key in a handful of frames costs only those frames.
"""

from __future__ import annotations

import copy
from collections.abc import Mapping
from typing import NamedTuple, cast

import numpy as np
from ase.calculators.calculator import all_properties
from ase.constraints import FixAtoms, FixCartesian
from ase.io.extxyz import per_config_properties

from .atoms_assembly import DECLINED, build_atoms
from .column_store import load_store
from .column_types import letter_of
from .errors import XYZValueError
from .source import as_index

__all__ = ["FrameColumns", "StoredColumns", "SparseColumn", "ColumnParts", "Part", "atoms_part",
           "engine_part", "join_parts"]

_VOIGT = np.array([0, 4, 8, 5, 2, 1])  # xx, yy, zz, yz, xz, xy of a flattened 3x3
_ASE_NAMES = {"charge": "charges"}
_EXACT = 2**53  # ints up to this size are exact in a float64

_PER_CONFIG = frozenset(per_config_properties)  # per-frame calculator results
_ALL_PROPERTIES = frozenset(all_properties)


# --- columns ------------------------------------------------------------------------


class SparseColumn:
    """A per-frame column that few frames have: ``frames`` (ascending frame
    numbers) and ``values`` (one row each); every other frame holds
    ``fill``. ``numpy.asarray(column)`` gives the dense column."""

    __slots__ = ("frames", "values", "fill", "length")

    def __init__(self, frames, values, fill, length):
        self.frames = frames
        self.values = values
        self.fill = fill
        self.length = length

    def __len__(self) -> int:
        return self.length

    @property
    def dtype(self):
        return self.values.dtype

    @property
    def shape(self):
        return (self.length, *self.values.shape[1:])

    @property
    def ndim(self) -> int:
        return self.values.ndim

    def present(self):
        mask = np.zeros(self.length, bool)
        mask[self.frames] = True
        return mask

    def __array__(self, dtype=None, copy=None):
        dense = _filled(self.values, self.length, self.fill)
        dense[self.frames] = self.values
        return dense if dtype is None else dense.astype(dtype)

    def __getitem__(self, index):
        if isinstance(index, (int, np.integer)):
            k = range(self.length)[index]
            at = int(np.searchsorted(self.frames, k))
            if at < len(self.frames) and self.frames[at] == k:
                return self.values[at]
            return self.fill
        return np.asarray(self)[index]

    def take(self, frames):
        """The rows of `frames` (an array of frame numbers) as a column."""
        at = np.searchsorted(self.frames, frames)
        at = np.minimum(at, max(len(self.frames) - 1, 0))
        hit = (self.frames[at] == frames) if len(self.frames) else np.zeros(len(frames), bool)
        return SparseColumn(np.flatnonzero(hit).astype(np.int64), self.values[at[hit]],
                            self.fill, len(frames))

    def __repr__(self) -> str:
        return f"SparseColumn({len(self.frames)} of {self.length} frames, {self.values.dtype})"


def _filled(like, length, fill):
    """A column of `length` rows shaped as the rows of `like`, all `fill`."""
    return np.full((length, *like.shape[1:]), fill, dtype=like.dtype)


class _Column:
    """One key's column over the frames: values (an array, a SparseColumn or
    an object array), which frames have the key, which gave ints, and the
    kind (an info kind name, a property type letter, or "object")."""

    __slots__ = ("values", "present", "ints", "kind")

    def __init__(self, values, present, ints, kind):
        self.values = values
        self.present = present
        self.ints = ints
        self.kind = kind

    def is_present(self):
        return self.present if self.present is not None else self.values.present()

    def take(self, frames, atoms=None):
        """The column of the chosen frames (and, per atom, atoms)."""
        present = None if self.present is None else self.present[frames]
        ints = None if self.ints is None else self.ints[frames]
        if isinstance(self.values, SparseColumn):
            values = self.values.take(frames)
        elif atoms is not None and self.kind != "object":
            values = self.values[atoms]
        else:
            values = self.values[frames]
        return _Column(values, present, ints, self.kind)


class ColumnParts(NamedTuple):
    """What one key's column is made of (``FrameColumns.column_parts``):
    ``per`` ("frame": one row a frame, or "atom": one row an atom),
    ``values`` (an array, a SparseColumn, or an object array with one value
    a frame), ``present`` ((F,) bool), ``ints`` ((F,) bool, the frames that
    gave ints to a float64 column, or None) and ``kind`` (the info kind
    name, such as "float_scalar" or "text", the property's type letter, or
    "object")."""

    per: str
    values: object
    present: np.ndarray
    ints: np.ndarray | None
    kind: str


class ReadOnlyColumns(Mapping):
    """A read-only view of one family of columns (``FrameColumns.info``,
    ``.arrays``, ``.calc``, ``.present``, ``.ints``). The arrays may be
    edited in place, and ``cols[k]`` and ``write`` then give the edited
    values; keys cannot be added or removed (``select`` gives new columns)."""

    __slots__ = ("_name", "_items")

    def __init__(self, name, items):
        self._name = name
        self._items = items  # key -> a function of no argument giving the value

    def __getitem__(self, key):
        try:
            get = self._items[key]
        except KeyError:
            raise KeyError(f"FrameColumns.{self._name} has no key {key!r}") from None
        return get()

    def __iter__(self):
        return iter(self._items)

    def __len__(self) -> int:
        return len(self._items)

    def __setitem__(self, key, value):
        raise TypeError(f"FrameColumns.{self._name} is read-only: edit its arrays in place, or "
                        f"make new columns with select()")

    def __delitem__(self, key):
        raise TypeError(f"FrameColumns.{self._name} is read-only: edit its arrays in place, or "
                        f"make new columns with select()")

    def __repr__(self) -> str:
        return f"FrameColumns.{self._name}({{{', '.join(map(repr, self._items))}}})"


class FrameColumns:
    """Frames as columns (see ``brellix.io.read_columns``).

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
    info : mapping of str to column
        The comment-line keys ASE keeps in ``Atoms.info``, one row a frame.
    arrays : mapping of str to column
        The per-atom properties ASE keeps in ``Atoms.arrays`` (ASE's names),
        one row an atom.
    calc : mapping of str to column
        The calculated quantities: per frame (one row a frame) or per atom
        (one row an atom), as ASE's calculator holds them.
    present : mapping of str to (F,) bool
        For every key and property, the frames that have it.
    ints : mapping of str to (F,) bool
        For a float64 column whose frames gave ints in some frames and floats
        in others, the frames that gave ints.

    A column is a NumPy array; a per-frame key that few frames have is a
    ``SparseColumn``; a key whose values no one array holds is an object
    array with one Python value a frame (for a property, that frame's
    array). The mappings are read-only; their arrays may be edited in place.
    """

    def __init__(self, natoms, cell, pbc, numbers, positions, per_frame, per_atom, layout,
                 layouts):
        self.natoms = natoms
        self.offsets = np.zeros(len(natoms) + 1, dtype=np.int64)
        np.cumsum(natoms, out=self.offsets[1:])
        self.cell = cell
        self.pbc = pbc
        self.numbers = numbers
        self.positions = positions
        self._per_frame = per_frame  # key -> _Column, in order of first appearance
        self._per_atom = per_atom  # ASE name -> _Column
        self._layout = layout  # (F,) int32
        self._layouts = layouts  # [(per-frame keys, per-atom names)], each in a frame's order
        per_config, all_properties = _PER_CONFIG, _ALL_PROPERTIES

        def values(columns, keys):
            return {key: (lambda c=columns[key]: c.values) for key in keys}

        self.info = ReadOnlyColumns("info", values(per_frame, [
            k for k in per_frame if k not in per_config]))
        self.arrays = ReadOnlyColumns("arrays", values(per_atom, [
            k for k in per_atom if k not in all_properties]))
        calc = values(per_frame, [k for k in per_frame if k in per_config])
        calc.update(values(per_atom, [k for k in per_atom if k in all_properties]))
        self.calc = ReadOnlyColumns("calc", calc)
        present = {key: c.is_present for key, c in per_frame.items()}
        present.update({name: c.is_present for name, c in per_atom.items()
                        if name not in present})
        self.present = ReadOnlyColumns("present", present)
        ints = {key: (lambda c=c: c.ints) for key, c in per_frame.items() if c.ints is not None}
        ints.update({name: (lambda c=c: c.ints) for name, c in per_atom.items()
                     if c.ints is not None and name not in ints})
        self.ints = ReadOnlyColumns("ints", ints)

    def __reduce__(self):
        # the mappings hold functions: pickle what they are made from
        return (FrameColumns, (self.natoms, self.cell, self.pbc, self.numbers, self.positions,
                               self._per_frame, self._per_atom, self._layout, self._layouts))

    def __len__(self) -> int:
        return len(self.natoms)

    def __iter__(self):
        for k in range(len(self)):
            yield self[k]

    def __getitem__(self, k):
        """Frame k as the Atoms ``brellix.io.read(path, k)`` gives; a slice
        (or an array of frame numbers) gives the columns of those frames, as
        ``select``."""
        if not isinstance(k, (int, np.integer)):
            return self.select(k)
        k = range(len(self))[k]
        a, b = int(self.offsets[k]), int(self.offsets[k + 1])
        keys, names = self._layouts[int(self._layout[k])]
        info = {key: _frame_value(self._per_frame[key], k) for key in keys}
        arrays = {name: _atom_value(self._per_atom[name], k, a, b) for name in names}
        atoms = build_atoms((info, self.numbers[a:b].copy(), self.positions[a:b].copy(), arrays,
                             self.cell[k].copy(), self.pbc[k].copy()))
        if atoms is DECLINED:
            raise XYZValueError(f"frame {k}: a calculated quantity is not a number")
        return atoms

    def select(self, index) -> FrameColumns:
        """The frames of `index` (an int, a slice, a str such as "2:9", or an
        array of frame numbers) as a new FrameColumns."""
        if isinstance(index, str):
            index = as_index(index)
        frames = np.atleast_1d(np.arange(len(self))[index]).astype(np.int64)
        counts = self.natoms[frames]
        starts = self.offsets[frames]
        atoms = np.repeat(starts - np.concatenate(([0], np.cumsum(counts)[:-1])), counts) + \
            np.arange(int(counts.sum()), dtype=np.int64)
        return FrameColumns(counts.copy(), self.cell[frames], self.pbc[frames],
                            self.numbers[atoms], self.positions[atoms],
                            {key: c.take(frames) for key, c in self._per_frame.items()},
                            {name: c.take(frames, atoms) for name, c in self._per_atom.items()},
                            self._layout[frames], self._layouts)

    def __repr__(self) -> str:
        return f"FrameColumns({len(self)} frames, {len(self.numbers)} atoms)"

    def column_parts(self) -> list[tuple[str, ColumnParts]]:
        """Every key's column as (key, ColumnParts): the per-frame keys in
        order of first appearance, then the per-atom properties."""
        out = [(key, ColumnParts("frame", c.values, c.is_present(), c.ints, c.kind))
               for key, c in self._per_frame.items()]
        out += [(name, ColumnParts("atom", c.values, c.is_present(), c.ints, c.kind))
                for name, c in self._per_atom.items()]
        return out

    def layouts(self) -> tuple[np.ndarray, list]:
        """(layout, layouts): for each frame the number of its layout, and
        the layouts, each (per-frame keys, per-atom names) in a frame's
        order."""
        return self._layout, list(self._layouts)

    @classmethod
    def from_parts(cls, natoms, cell, pbc, numbers, positions, columns, layout,
                   layouts) -> FrameColumns:
        """Columns from their parts: `columns` a list of (key, ColumnParts)
        as ``column_parts`` gives, `layout` and `layouts` as ``layouts``."""
        per_frame = {key: _Column(c.values, c.present, c.ints, c.kind)
                     for key, c in columns if c.per == "frame"}
        per_atom = {name: _Column(c.values, c.present, c.ints, c.kind)
                    for name, c in columns if c.per == "atom"}
        out = cls.__new__(cls)
        FrameColumns.__init__(out, natoms, cell, pbc, numbers, positions, per_frame, per_atom,
                              layout, [(tuple(k), tuple(n)) for k, n in layouts])
        return out

    @classmethod
    def open(cls, folder) -> StoredColumns:
        """The column store in `folder` (made by ``brellix.data.pack``, or
        ``brellix pack``), memory-mapped.

        Every column is checked against the manifest (present, its dtype and
        shape, its length on disk) and the frame and atom counts against
        each other; a store that does not match raises ``ColumnStoreError``
        naming what does not."""
        store = load_store(folder)
        columns = [(name, ColumnParts(*parts)) for name, *parts in store.columns]
        out = cast(StoredColumns, StoredColumns.from_parts(
            store.natoms, store.cell, store.pbc, store.numbers, store.positions, columns,
            store.layout, store.layouts))
        out.folder = store.folder
        out.manifest = store.manifest
        return out


class StoredColumns(FrameColumns):
    """A column store's frames as ``brellix.io.FrameColumns`` over
    memory-mapped arrays: ``cols[k]`` is frame k as ``brellix.io.read``
    gives it, with nothing parsed and only that frame's rows touched
    (``select`` gives plain FrameColumns of the frames taken out of the
    maps). ``folder`` and ``manifest`` say what was opened."""

    folder: str
    manifest: dict

    def __reduce__(self):
        # a whole store pickles as its folder, opened again where it is unpickled
        return FrameColumns.open, (self.folder,)

    def __repr__(self) -> str:
        return f"StoredColumns({len(self)} frames, {len(self.numbers)} atoms at {self.folder!r})"


def _frame_value(column: _Column, k: int):
    """A per-frame key's value in frame k, of the type ASE's reader gives."""
    value = column.values[k]
    kind = column.kind
    if kind == "object":
        return copy.deepcopy(value)
    if column.ints is not None and column.ints[k]:
        return np.int64(value) if np.ndim(value) == 0 else value.astype(np.int64)
    if kind in ("int_scalar", "float_scalar"):
        return value  # numpy.int64 / numpy.float64
    if kind == "boolean":
        return bool(value)
    if kind == "bool_list":
        return [bool(b) for b in value]
    if kind == "text":
        return str(value)  # a str, not numpy.str_
    return value.copy()


def _atom_value(column: _Column, k: int, a: int, b: int):
    """A property's array in frame k (atoms a to b)."""
    if column.kind == "object":
        return column.values[k].copy()
    value = column.values[a:b]
    if column.kind == "S":
        return value.astype(object)
    if column.ints is not None and column.ints[k]:
        return value.astype(np.int32)
    return value.copy()


# --- parts ----------------------------------------------------------------------


class Part:
    """A run of frames: natoms, cell, pbc, numbers, positions; `info`:
    [(key, kind, frames, values)], `arrays`: [(name, type, frames, values)]
    with values one row a frame (or atom) of their final type (an object
    array for kind "object"); `layouts`: [(keys, names)] and `layout` (F,)."""

    __slots__ = ("natoms", "cell", "pbc", "numbers", "positions", "info", "arrays", "layout",
                 "layouts")

    def __init__(self, natoms, cell, pbc, numbers, positions, info, arrays, layout, layouts):
        self.natoms = natoms
        self.cell = cell
        self.pbc = pbc
        self.numbers = numbers
        self.positions = positions
        self.info = info
        self.arrays = arrays
        self.layout = layout
        self.layouts = layouts


def _rows(kind, width, values):
    """An engine group's values as one row a frame of the final type."""
    count = len(values)
    if kind == "text":
        width = max(values.shape[1], 1)
        return np.ascontiguousarray(values).view(f"<U{width}").reshape(count)
    if kind in ("int_scalar", "float_scalar", "boolean"):
        return values.reshape(count)
    if kind in ("int_matrix", "float_matrix"):
        return values.reshape(count, 3, 3)
    return values


def engine_part(raw: dict) -> Part:
    """A part from the dict of ``_extxyz.parse_columns`` (without the
    frames it declined)."""
    per_config = _PER_CONFIG
    info = []
    for key, kind, width, frames, values in raw["info"]:
        values = _rows(kind, width, values)
        if key == "stress" and key in per_config and values.ndim == 3:
            # a calculator holds a 3x3 stress as its 6 Voigt components
            values = values.reshape(len(values), 9)[:, _VOIGT]
            kind = kind.replace("matrix", "array")
        info.append((key, kind, frames, values))
    arrays = []
    for name, kind, cols, frames, values in raw["arrays"]:
        if kind == "S":
            width = max(values.shape[1], 1)
            values = np.ascontiguousarray(values).view(f"<U{width}").reshape(-1, cols)
        if cols == 1:
            values = values.reshape(len(values))
        arrays.append((_ASE_NAMES.get(name, name), kind, frames, values))
    layouts = [(tuple(info[g][0] for g in keys), tuple(arrays[g][0] for g in names))
               for keys, names in raw["layouts"]]
    return Part(raw["natoms"], raw["cell"], raw["pbc"], raw["numbers"], raw["positions"], info,
                arrays, raw["layout"], layouts)


def _info_kind(value):
    """The kind a column of a frame's info value has ("object": none)."""
    if type(value) is np.int64:
        return "int_scalar"
    if type(value) is np.float64:
        return "float_scalar"
    if type(value) is bool:
        return "boolean"
    if type(value) is str:
        return "text"
    if type(value) is list and value and all(type(b) is bool for b in value):
        return "bool_list"
    if type(value) is np.ndarray and value.dtype in (np.int64, np.float64):
        base = "int" if value.dtype == np.int64 else "float"
        if value.ndim == 1:
            return f"{base}_array"
        if value.shape == (3, 3):
            return f"{base}_matrix"
    return "object"


def _array_kind(value):
    """The type letter of a property's column ("object": none)."""
    if type(value) is not np.ndarray or value.ndim not in (1, 2):
        return "object"
    return letter_of(value) or "object"


def _move_mask(atoms, where):
    """The move_mask property the frame's constraints were made from (None
    without constraints)."""
    constraints = atoms.constraints
    if not constraints:
        return None
    n = len(atoms)
    if len(constraints) == 1 and type(constraints[0]) is FixAtoms:
        mask = np.ones(n, bool)
        mask[constraints[0].index] = False
        return mask
    if all(type(c) is FixCartesian for c in constraints) and len(constraints) == n:
        mask = np.ones((n, 3), bool)
        for c in constraints:
            mask[c.index[0]] = ~c.mask
        return mask
    raise XYZValueError(f"{where}: key 'move_mask': the frame's constraints are not a move_mask "
                        f"column")


def atoms_part(atoms, where="") -> Part:
    """A part of one frame from the Atoms the line reader gave (`where`:
    "file:line: frame k", for messages)."""
    results = atoms.calc.results if atoms.calc is not None else {}
    per_config = _PER_CONFIG
    frame = np.zeros(1, np.int64)
    info, keys = [], []
    for key, value in [*atoms.info.items(),
                       *((k, v) for k, v in results.items() if k in per_config)]:
        kind = _info_kind(value)
        if kind == "object":
            row = np.empty(1, object)
            row[0] = value
        else:
            row = np.asarray(value)[None] if kind != "bool_list" else np.array([value], bool)
        info.append((key, kind, frame, row))
        keys.append(key)
    arrays, names = [], []
    move_mask = _move_mask(atoms, where)
    per_atom = [(n, v) for n, v in atoms.arrays.items() if n not in ("numbers", "positions")]
    if move_mask is not None:
        per_atom.append(("move_mask", move_mask))
    per_atom += [(n, v) for n, v in results.items() if n not in per_config]
    for name, value in per_atom:
        kind = _array_kind(value)
        if kind == "object":
            row = np.empty(1, object)
            row[0] = value
        else:
            row = value.astype(str) if kind == "S" else value
        arrays.append((name, kind, frame, row))
        names.append(name)
    return Part(np.array([len(atoms)], np.int64), atoms.cell.array[None].copy(),
                np.asarray(atoms.pbc, bool)[None].copy(), atoms.arrays["numbers"].copy(),
                atoms.arrays["positions"].copy(), info, arrays, np.zeros(1, np.int32),
                [(tuple(keys), tuple(names))])


# --- joining -------------------------------------------------------------------


_FILLS = {"int": 0, "float": np.nan, "bool": False, "text": ""}


def _fill_of(kind, dtype):
    if kind == "object":
        return None
    if kind in ("R",) or dtype.kind == "f":
        return np.nan
    if dtype.kind == "U":
        return ""
    if dtype.kind == "b":
        return False
    return 0


def _joined_kind(groups):
    """The column kind of a key from its groups [(kind, frames, values)],
    and whether it is a float column holding ints ("object": one value a
    frame)."""
    kinds = [g[0] for g in groups]
    if "object" in kinds or len({g[2].shape[1:] for g in groups}) > 1:
        return "object", False
    first = kinds[0]
    if all(k == first for k in kinds):
        return first, False
    shapes = {k.split("_", 1)[-1] for k in kinds}
    bases = {k.split("_", 1)[0] for k in kinds}
    if len(shapes) == 1 and bases == {"int", "float"}:
        return f"float_{shapes.pop()}", True
    if set(kinds) == {"R", "I"}:
        return "R", True
    return "object", False


def _stack(groups):
    """(frames, values) of groups, in frame order."""
    frames = np.concatenate([g[0] for g in groups])
    values = np.concatenate([g[1] for g in groups]) if len(groups) > 1 else groups[0][1]
    order = np.argsort(frames, kind="stable")
    if len(order) and np.any(order != np.arange(len(order))):
        frames, values = frames[order], values[order]
    return frames, values


def _info_column(groups, F) -> _Column:
    """One per-frame key from its groups [(kind, frames, values)] over F frames."""
    kind, mixed = _joined_kind(groups)
    ints = None
    if mixed:
        exact = all(np.all((v >= -_EXACT) & (v <= _EXACT)) for k, _, v in groups
                    if k.startswith("int"))
        if not exact:
            kind, mixed = "object", False
    if kind == "object":
        parts = []
        for k, f, v in groups:
            if k == "object":
                parts.append((f, v))
            else:
                column = _Column(v, None, None, k)
                objects = np.empty(len(v), object)
                for r in range(len(v)):
                    objects[r] = _frame_value(column, r)
                parts.append((f, objects))
        frames, values = _stack(parts)
    else:
        frames, values = _stack([(f, v.astype(np.float64) if mixed else v)
                                 for _, f, v in groups])
        if mixed:
            ints_at = np.concatenate([f for k, f, _ in groups if k.startswith("int")])
            ints = np.zeros(F, bool)
            ints[ints_at] = True
    fill = _fill_of(kind, values.dtype)
    if len(frames) == F:
        return _Column(values, np.ones(F, bool), ints, kind)
    if F >= 64 and 8 * len(frames) < F:
        return _Column(SparseColumn(frames, values, fill, F), None, ints, kind)
    dense = _filled(values, F, fill) if kind != "object" else np.full(F, None, object)
    dense[frames] = values
    present = np.zeros(F, bool)
    present[frames] = True
    return _Column(dense, present, ints, kind)


def _array_column(groups, F, offsets) -> _Column:
    """One property from its groups [(type, frames, values)] over F frames
    whose atoms start at `offsets`."""
    kind, mixed = _joined_kind(groups)
    present = np.zeros(F, bool)
    for _, f, _ in groups:
        present[f] = True
    if kind == "object":
        values = np.full(F, None, object)
        for k, f, v in groups:
            if k == "object":
                values[f] = v
                continue
            rows = np.concatenate(([0], np.cumsum(offsets[f + 1] - offsets[f])))
            for m, frame in enumerate(f):
                value = v[rows[m]:rows[m + 1]]
                values[frame] = value.astype(object) if k == "S" else value.copy()
        return _Column(values, present, None, "object")
    ints = None
    if mixed:
        ints = np.zeros(F, bool)
        for k, f, _ in groups:
            if k == "I":
                ints[f] = True
    frames_of = [f for _, f, _ in groups]
    pieces = [v for _, _, v in groups]
    groups.clear()  # the pieces are held by `pieces` alone, and dropped as they are copied
    dtype = np.float64 if mixed else np.result_type(*pieces)
    if present.all():
        frames = np.concatenate(frames_of) if len(frames_of) > 1 else frames_of[0]
        if np.all(frames[1:] > frames[:-1]):  # the groups follow one another
            return _Column(_consume(pieces, dtype), present, ints, kind)
    N = int(offsets[-1])
    values = np.full((N, *pieces[0].shape[1:]), _fill_of(kind, dtype), dtype=dtype)
    for k, f in enumerate(frames_of):
        piece, pieces[k] = pieces[k], None
        counts = offsets[f + 1] - offsets[f]
        starts = offsets[f]
        atoms = np.repeat(starts - np.concatenate(([0], np.cumsum(counts)[:-1])), counts) + \
            np.arange(int(counts.sum()), dtype=np.int64)
        values[atoms] = piece
        del piece
    return _Column(values, present, ints, kind)


def _consume(pieces, dtype=None):
    """The arrays of `pieces` (rows of one shape) one after another, as
    numpy.concatenate gives them (of `dtype` if given). Each piece's place in
    the list is emptied as soon as it is copied, so that memory holds the
    whole and one piece, not the whole and every piece."""
    if dtype is None:
        dtype = np.result_type(*pieces)
    whole = _whole(pieces)
    if whole is not None and whole.dtype == dtype:
        pieces[:] = [None] * len(pieces)
        return whole
    if len(pieces) == 1:
        piece, pieces[0] = pieces[0], None
        return piece if piece.dtype == dtype else piece.astype(dtype)
    total = sum(len(p) for p in pieces)
    out = np.empty((total, *pieces[0].shape[1:]), dtype)
    at = 0
    for k in range(len(pieces)):
        piece, pieces[k] = pieces[k], None
        out[at:at + len(piece)] = piece
        at += len(piece)
        del piece
    return out


def _whole(pieces):
    """The array the pieces are, one after another, consecutive runs of its
    rows from its first to its last (else None)."""
    base = pieces[0].base
    if not isinstance(base, np.ndarray) or base.base is not None or base.ndim != pieces[0].ndim:
        return None
    at = base.ctypes.data
    for piece in pieces:
        if piece.base is not base or not piece.flags.c_contiguous or piece.ctypes.data != at:
            return None
        at += piece.nbytes
    if at != base.ctypes.data + base.nbytes or not base.flags.c_contiguous:
        return None
    return base


def join_parts(parts, order=None) -> FrameColumns:
    """The columns of the parts' frames, one after another; `order` (the
    frames' numbers, when the parts are not in frame order) sorts them.
    `parts` is emptied: each part's arrays are freed as they are copied into
    the columns."""
    if not parts:
        return FrameColumns(np.zeros(0, np.int64), np.zeros((0, 3, 3)), np.zeros((0, 3), bool),
                            np.zeros(0, np.int64), np.zeros((0, 3)), {}, {},
                            np.zeros(0, np.int32), [])

    natoms = _consume([p.natoms for p in parts])
    F = len(natoms)
    offsets = np.zeros(F + 1, np.int64)
    np.cumsum(natoms, out=offsets[1:])
    info_groups: dict = {}
    array_groups: dict = {}
    layout_ids: dict = {}
    layouts: list = []
    layout: list = []
    start = 0
    for p in parts:
        for key, kind, frames, values in p.info:
            info_groups.setdefault(key, []).append((kind, frames + start, values))
        for name, kind, frames, values in p.arrays:
            array_groups.setdefault(name, []).append((kind, frames + start, values))
        mapping = np.empty(len(p.layouts), np.int32)
        for m, entry in enumerate(p.layouts):
            at = layout_ids.get(entry)
            if at is None:
                at = layout_ids[entry] = len(layouts)
                layouts.append(entry)
            mapping[m] = at
        layout.append(mapping[p.layout] if len(p.layout) else np.zeros(0, np.int32))
        start += len(p.natoms)
    fixed = {name: [getattr(p, name) for p in parts]
             for name in ("cell", "pbc", "numbers", "positions")}
    del p
    parts.clear()  # from here on the lists above hold the parts' arrays alone
    fixed = {name: _consume(pieces) for name, pieces in fixed.items()}
    per_frame = {key: _info_column(groups, F) for key, groups in info_groups.items()}
    per_atom = {name: _array_column(groups, F, offsets) for name, groups in array_groups.items()}
    columns = FrameColumns(natoms, fixed["cell"], fixed["pbc"], fixed["numbers"],
                           fixed["positions"], per_frame, per_atom, np.concatenate(layout),
                           layouts)
    if order is not None:
        sort = np.argsort(order, kind="stable")
        if np.any(sort != np.arange(len(sort))):
            columns = columns.select(sort)
    return columns
