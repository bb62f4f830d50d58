"""One frame as a dict of NumPy arrays (``Frame``), and frames joined into
one graph (``collate``)."""

from __future__ import annotations

import copy

import numpy as np

__all__ = ["Frame", "collate", "frame_of"]

# Keys of every frame, whatever its file holds.
_STRUCTURE = ("numbers", "positions", "cell", "pbc")
# The graph's arrays: one row (column for edge_index) a pair.
_EDGE_KEYS = frozenset({"edge_index", "shifts", "d", "D"})


class Frame(dict):
    """A frame: a dict of NumPy arrays that knows which of its keys hold
    one row an atom (``per_atom``) and which one row a pair (``per_edge``);
    the others hold one value for the frame."""

    def __init__(self, *args, per_atom=(), per_edge=(), **kwargs):
        super().__init__(*args, **kwargs)
        self.per_atom = frozenset(per_atom)
        self.per_edge = frozenset(per_edge)


def frame_of(cols, k: int, keys=None) -> Frame:
    """Frame k of a ``FrameColumns`` as a Frame (arrays copied out of the
    columns): structure, then the per-frame keys the frame has, then the
    per-atom ones, each in the frame's order; only those in `keys` when it
    is given. A value the
    frame's file gave as an int (in a float64 column of ints and floats)
    is an int64 array; an object column (``_JSON`` values, shapes that
    change) is given as its Python value, and only when `keys` names it."""
    a, b = int(cols.offsets[k]), int(cols.offsets[k + 1])
    out = Frame()
    per_atom = {"numbers", "positions"}
    out["numbers"] = np.array(cols.numbers[a:b], dtype=np.int64)
    out["positions"] = np.array(cols.positions[a:b])
    out["cell"] = np.array(cols.cell[k])
    out["pbc"] = np.array(cols.pbc[k])
    parts = {(c.per, key): c for key, c in cols.column_parts()}
    layout, layouts = cols.layouts()
    frame_keys, atom_names = layouts[int(layout[k])]  # the frame's keys, in its file's order
    for per, key in [*(("frame", key) for key in frame_keys),
                     *(("atom", name) for name in atom_names)]:
        if (keys is not None and key not in keys) or key in out:
            continue
        column = parts[(per, key)]
        if column.kind == "object":
            if keys is not None:
                out[key] = copy.deepcopy(column.values[k])
            continue
        value = np.array(column.values[k] if column.per == "frame" else column.values[a:b])
        if column.ints is not None and column.ints[k]:
            value = value.astype(np.int64)
        out[key] = value
        if column.per == "atom":
            per_atom.add(key)
    out.per_atom = frozenset(per_atom)
    return out


def fill_value(dtype) -> object:
    """What a missing value of this dtype is filled with: NaN, empty, False or 0."""
    kind = np.dtype(dtype).kind
    return np.nan if kind in "fc" else "" if kind == "U" else False if kind == "b" else 0


def _layout(frames) -> tuple[set, set]:
    """The per-atom and per-edge keys of the frames: as their Frames say,
    else guessed from the shapes of plain dicts (a key whose first length
    is every frame's atom count is per atom)."""
    per_atom: set = set()
    per_edge: set = set()
    for f in frames:
        if isinstance(f, Frame):
            per_atom |= f.per_atom
            per_edge |= f.per_edge
    if per_atom or all(isinstance(f, Frame) for f in frames):
        return per_atom | {"numbers", "positions"}, per_edge
    per_edge = {key for f in frames for key in f if key in _EDGE_KEYS}
    keys = {key for f in frames for key in f} - per_edge - {"cell", "pbc"}
    for key in keys:
        if all(key not in f or (np.ndim(f[key]) and len(f[key]) == len(f["numbers"]))
               for f in frames):
            per_atom.add(key)
    return per_atom | {"numbers", "positions"}, per_edge


def _joined_edges(frames, ptr) -> np.ndarray:
    """The frames' edge_index joined, each moved by its frame's first atom:
    written into one array (a moved copy of each frame's edges first would
    cost a fresh allocation, and its page faults, per frame)."""
    edges = [f["edge_index"] if "edge_index" in f else np.zeros((2, 0), np.int64)
             for f in frames]
    out = np.empty((2, sum(e.shape[1] for e in edges)), np.int64)
    start = 0
    for first, e in zip(ptr, edges):
        np.add(e, first, out=out[:, start:start + e.shape[1]])
        start += e.shape[1]
    return out


def collate(frames) -> dict:
    """Frames as one graph of NumPy arrays.

    Per-atom arrays (``numbers``, ``positions``, forces, ...) are joined
    frame after frame, with ``batch`` (the frame of each atom) and ``ptr``
    (where each frame's atoms start, and the total last); per-frame values
    (``cell``, ``pbc``, energy, stress, info keys) are stacked, one row a
    frame, with ``natoms``; the graph's ``edge_index`` is joined with each
    frame's atom numbers moved by its first atom, and ``shifts`` (and
    ``d``, ``D``) joined. A key some frames lack is filled there (NaN, 0,
    False or "") and ``has_<key>`` (one bool a frame) says which frames
    have it.
    """
    frames = list(frames)
    if not frames:
        raise ValueError("collate needs at least one frame")
    per_atom, per_edge = _layout(frames)
    natoms = np.array([len(f["numbers"]) for f in frames], dtype=np.int64)
    ptr = np.zeros(len(frames) + 1, dtype=np.int64)
    np.cumsum(natoms, out=ptr[1:])
    out: dict = {}
    keys: list = []
    for f in frames:
        keys += [key for key in f if key not in keys]
    for key in keys:
        have = np.array([key in f for f in frames])
        model = next(f[key] for f in frames if key in f)
        model = np.asarray(model)
        if key == "edge_index":
            out[key] = _joined_edges(frames, ptr)
        elif key in per_edge:
            out[key] = np.concatenate([f[key] if key in f else
                                       np.zeros((0,) + model.shape[1:], model.dtype)
                                       for f in frames])
        elif key in per_atom:
            out[key] = np.concatenate([np.asarray(f[key]) if key in f else
                                       np.full((natoms[n],) + model.shape[1:],
                                               fill_value(model.dtype), model.dtype)
                                       for n, f in enumerate(frames)])
        else:
            out[key] = np.stack([np.asarray(f[key]) if key in f else
                                 np.full(model.shape, fill_value(model.dtype), model.dtype)
                                 for f in frames])
        if not have.all():
            out["has_" + key] = have
    out["natoms"] = natoms
    out["batch"] = np.repeat(np.arange(len(frames), dtype=np.int64), natoms)
    out["ptr"] = ptr
    return out
