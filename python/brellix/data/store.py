"""A column store: extended XYZ frames converted once into a folder of
``.npy`` columns and a JSON manifest (``pack``), memory-mapped back
(``open_columns``) and written out again as extended XYZ (``unpack``).

The folder::

    manifest.json          what the folder holds (below)
    natoms.npy             (F,) int64      atoms of each frame
    offsets.npy            (F + 1,) int64  where each frame's atoms start
    cell.npy               (F, 3, 3) float64
    pbc.npy                (F, 3) bool
    layout.npy             (F,) int32      each frame's entry in the manifest's layouts
    numbers.npy            (N,) int64
    positions.npy          (N, 3) float64
    info.<key>.npy         one row a frame: the comment-line keys ASE keeps in Atoms.info
    calc.<key>.npy         one row a frame (energy, stress as 6 Voigt components, ...)
                           or an atom (forces, ...): the calculator's results
    arrays.<name>.npy      one row an atom: the other properties (Atoms.arrays)
    <column>.present.npy   (F,) bool, for a key some frames lack: the frames that have it
                           (where one lacks it the column holds NaN, 0, False or "")
    <column>.ints.npy      (F,) bool, for a float64 column of a key that is an int in
                           some frames and a float in others: the frames that gave ints

A key that is no plain file name is stored as ``<group>.<n>.npy``; the
manifest maps names to files. Every ``.npy`` file is a plain NumPy array
(no pickled objects), so ``numpy.load(path, mmap_mode="r")`` reads any of
them, and Dask reads them with ``dask.array.from_array`` over such a map.
A key ``brellix.io.read_columns`` holds sparsely is stored filled out,
with its present file; an object column (``_JSON`` values, a type or shape
that changes between frames) is refused by ``pack``, naming the key.

The manifest, ``{"format": "brellix-columns", "version": 2, "frames": F,
"atoms": N, "sources": [...], "layouts": [...], "columns": [...]}``: each
column as ``{"name", "group" (frame, atom, info, calc or arrays), "per"
(frame or atom), "file", "dtype" (NumPy's str, such as "<f8"), "shape"}``
and, for a key, ``"kind"`` (the column's kind in FrameColumns, such as
"float_scalar", "text" or "R"), ``"present"`` and ``"ints"`` (a file, or
null); ``layouts`` lists each frame layout, ``[keys, names]``: its
per-frame keys and its per-atom properties in its file's order, and
``sources`` each file packed and its frame count.

``pack`` reads the files in chunks of frames, each from its own bytes
(through the frame index), writes each column as it goes (its NumPy header
written last, in room kept for it), and builds it all in a new folder
beside the target, renamed into place once every column is whole: memory
stays that of one chunk whatever the file size, and no half-written store
is ever seen under the target's name. ``open_columns`` checks the manifest
against every file (dtype, shape, length on disk, frame and atom counts)
and refuses a store that does not match, naming what does not.
"""

from __future__ import annotations

import json
import os
import re
import shutil
import tempfile
from typing import BinaryIO

import numpy as np
from ase.calculators.calculator import all_properties
from ase.io.extxyz import per_config_properties

from .. import io as bio
from ..io.column_store import FORMAT, MANIFEST, VERSION, ColumnStoreError, is_store
from ..io.column_table import FrameColumns, StoredColumns
from ..io.partitions import expand
from .batch import fill_value

__all__ = ["pack", "unpack", "open_columns", "is_store", "StoredColumns", "ColumnStoreError"]

_HEADER = 128  # bytes kept at the start of each .npy file for its header
_CHUNK_ATOMS = 1 << 18  # atoms read at a time while packing
_PER_CONFIG = frozenset(per_config_properties)  # per-frame calculator results
_ALL_PROPERTIES = frozenset(all_properties)
_SAFE = re.compile(r"[A-Za-z0-9_][A-Za-z0-9_+-]{0,99}")


# --- writing ---------------------------------------------------------------------


def _npy_header(dtype, shape) -> bytes:
    """A version 1.0 .npy header of exactly _HEADER bytes."""
    text = "{'descr': %r, 'fortran_order': False, 'shape': %r, }" % (
        np.lib.format.dtype_to_descr(np.dtype(dtype)), tuple(int(s) for s in shape))
    room = _HEADER - 10
    if len(text) + 1 > room:
        raise ValueError(f"a column of shape {shape} needs a longer header")
    text = text.ljust(room - 1) + "\n"
    return np.lib.format.magic(1, 0) + len(text).to_bytes(2, "little") + text.encode("latin1")


class _ColumnFile:
    """One column written row block by row block: rows of a fixed dtype and
    shape go straight to the file after room for its header; text, whose
    width may grow, goes to a side file and is rewritten at its final
    width at the end. `kind` is the column's kind (as FrameColumns has
    it); an int column that meets floats becomes a float64 one."""

    def __init__(self, folder, file, dtype, tail, rows_before, kind):
        self.path = os.path.join(folder, file)
        self.file = file
        self.dtype = np.dtype(dtype)
        self.tail = tuple(tail)
        self.kind = kind
        self.rows = 0
        self.text = self.dtype.kind == "U"
        self.blocks: list = []  # text: (rows, width or 0 for a fill)
        self.stream: BinaryIO = open(self.path + ".part" if self.text else self.path, "wb")
        if not self.text:
            self.stream.write(b"\0" * _HEADER)
        self.fill(rows_before)

    def accepts(self, value, kind) -> bool:
        if value.shape[1:] != self.tail:
            return False
        if self.text or value.dtype.kind == "U":
            return self.text and value.dtype.kind == "U" and kind == self.kind
        return kind == self.kind and value.dtype == self.dtype

    def append(self, value) -> None:
        value = np.ascontiguousarray(value)
        if self.text:
            width = value.dtype.itemsize // 4
            self.blocks.append((len(value), width))
        self.stream.write(value.tobytes())
        self.rows += len(value)

    def fill(self, rows: int) -> None:
        step = 1 << 16
        while rows > 0:
            n = min(rows, step)
            if self.text:
                self.blocks.append((n, 0))
                self.rows += n
            else:
                self.append(np.full((n,) + self.tail, fill_value(self.dtype), self.dtype))
            rows -= n

    def to_float(self, missing, check) -> None:
        """Turns the int rows written so far into float64, block by block
        (each given to `check` first); the rows of `missing` (a bool a row)
        become NaN, the fill of a float column."""
        self.stream.close()
        cells = int(np.prod(self.tail, dtype=np.int64))
        step = 1 << 16
        with open(self.path, "rb") as source, open(self.path + ".f8", "wb") as out:
            source.seek(_HEADER)
            out.write(b"\0" * _HEADER)
            for row in range(0, self.rows, step):
                n = min(step, self.rows - row)
                block = np.frombuffer(source.read(n * cells * self.dtype.itemsize),
                                      self.dtype).reshape((n,) + self.tail)
                check(block[~missing[row:row + n]])
                block = block.astype(np.float64)
                block[missing[row:row + n]] = np.nan
                out.write(block.tobytes())
        os.replace(self.path + ".f8", self.path)
        self.stream = open(self.path, "r+b")
        self.stream.seek(0, os.SEEK_END)
        self.dtype = np.dtype(np.float64)
        self.kind = _AS_FLOAT[self.kind]

    def finish(self) -> tuple[str, tuple]:
        """Writes the header (and, for text, the column at its final
        width); returns the dtype's str and the shape."""
        if not self.text:
            self.stream.seek(0)
            self.stream.write(_npy_header(self.dtype, (self.rows,) + self.tail))
            self.stream.close()
            return self.dtype.str, (self.rows,) + self.tail
        self.stream.close()
        width = max([w for _, w in self.blocks] + [1])
        dtype = np.dtype(f"<U{width}")
        cells = int(np.prod(self.tail, dtype=np.int64))
        with open(self.path + ".part", "rb") as source, open(self.path, "wb") as out:
            out.write(_npy_header(dtype, (self.rows,) + self.tail))
            for rows, w in self.blocks:
                if w == 0:
                    out.write(np.full((rows,) + self.tail, "", dtype).tobytes())
                    continue
                data = source.read(rows * cells * 4 * w)
                block = np.frombuffer(data, dtype=f"<U{w}").reshape((rows,) + self.tail)
                out.write(block.astype(dtype).tobytes())
        os.unlink(self.path + ".part")
        return dtype.str, (self.rows,) + self.tail

    def close(self) -> None:
        self.stream.close()


# an int column's kind, and the kind of the float64 column it becomes when
# other frames give floats (as brellix.io.read_columns joins them)
_AS_FLOAT = {"int_scalar": "float_scalar", "int_array": "float_array",
             "int_matrix": "float_matrix", "I": "R"}
_EXACT = 2**53  # ints up to this size are exact in a float64


def _check_exact(ints, name, where) -> None:
    if np.any(np.abs(ints) > _EXACT):
        raise ColumnStoreError(f"{where}: key {name!r}: ints beyond 2**53 where other frames "
                               f"give floats; a column store cannot hold them")


def _group(per: str, name: str) -> str:
    """Where ASE keeps a key: info, calc (the calculator's results) or arrays."""
    if per == "frame":
        return "calc" if name in _PER_CONFIG else "info"
    return "calc" if name in _ALL_PROPERTIES else "arrays"


class _StoreWriter:
    """Columns of a store growing chunk by chunk (FrameColumns of
    consecutive frames)."""

    def __init__(self, folder):
        self.folder = folder
        self.frames = 0
        self.atoms = 0
        self.natoms: list = []  # (F_chunk,) int64 each: to find the atoms of earlier frames
        # (group, name) -> _ColumnFile; group: frame or atom (the structure), else
        # info, calc or arrays
        self.columns: dict = {}
        self.per: dict = {}  # (group, name) -> frame or atom
        self.present: dict = {}  # (group, name) -> list of (F_chunk,) bool
        self.ints: dict = {}  # (group, name) -> list of (F_chunk,) bool
        self.layout_ids: dict = {}  # (keys, names) -> its number
        self.files: set = set()
        for name, dtype, tail in (("natoms", np.int64, ()), ("offsets", np.int64, ()),
                                  ("cell", np.float64, (3, 3)), ("pbc", bool, (3,)),
                                  ("layout", np.int32, ())):
            self._column(("frame", name), "frame", dtype, tail, None, f"{name}.npy")
        for name, dtype, tail in (("numbers", np.int64, ()), ("positions", np.float64, (3,))):
            self._column(("atom", name), "atom", dtype, tail, None, f"{name}.npy")
        self.structure = set(self.columns)
        self.columns[("frame", "offsets")].append(np.zeros(1, np.int64))

    def _file_name(self, group: str, name: str) -> str:
        file = f"{group}.{name}.npy" if _SAFE.fullmatch(name) else \
            f"{group}.{len(self.columns):04d}.npy"
        if file.lower() in self.files:  # a file system that ignores case, or a key twice
            file = f"{group}.{len(self.columns):04d}.npy"
        return file

    def _column(self, key, per, dtype, tail, kind, file=None):
        rows_before = self.frames if per == "frame" else self.atoms
        file = file or self._file_name(*key)
        self.per[key] = per
        self.files.add(file.lower())
        self.columns[key] = _ColumnFile(self.folder, file, dtype, tail, rows_before, kind)
        if kind is not None:
            self.present[key] = [np.zeros(self.frames, bool)]
            self.ints[key] = [np.zeros(self.frames, bool)]
        return self.columns[key]

    def _missing_rows(self, key):
        """Rows of the column written so far whose frames lack the key."""
        missing = ~np.concatenate(self.present[key])
        if self.per[key] == "frame":
            return missing
        return np.repeat(missing, np.concatenate(self.natoms)) if self.natoms else missing[:0]

    def add(self, cols, where: str) -> None:
        frames, atoms = len(cols), int(cols.natoms.sum())
        if not frames:
            return
        new = self.columns
        new[("frame", "natoms")].append(np.asarray(cols.natoms, np.int64))
        new[("frame", "offsets")].append(self.atoms + np.cumsum(cols.natoms, dtype=np.int64))
        new[("frame", "cell")].append(cols.cell)
        new[("frame", "pbc")].append(cols.pbc)
        new[("atom", "numbers")].append(np.asarray(cols.numbers, np.int64))
        new[("atom", "positions")].append(cols.positions)
        layout, layouts = cols.layouts()
        mapping = np.zeros(len(layouts), np.int32)
        seen, first = np.unique(layout, return_index=True)
        for m in seen[np.argsort(first, kind="stable")]:  # in order of first appearance
            mapping[m] = self.layout_ids.setdefault(layouts[m], len(self.layout_ids))
        new[("frame", "layout")].append(mapping[layout])
        given = set()
        for name, part in cols.column_parts():
            key = (_group(part.per, name), name)
            given.add(key)
            self._add_column(key, part, where, np.asarray(cols.natoms, np.int64))
        for key, column in self.columns.items():
            if key in self.structure or key in given:
                continue
            column.fill(frames if self.per[key] == "frame" else atoms)
            self.present[key].append(np.zeros(frames, bool))
            self.ints[key].append(np.zeros(frames, bool))
        self.frames += frames
        self.atoms += atoms
        self.natoms.append(np.asarray(cols.natoms, np.int64))

    def _add_column(self, key, part, where, natoms) -> None:
        name, per = key[1], part.per
        frames = len(part.present)
        if part.kind == "object":
            raise ColumnStoreError(
                f"{where}: key {name!r} is an object column (its type or shape changes between "
                f"frames, or it holds _JSON values); a column store cannot hold it")
        value = np.asarray(part.values)  # a sparse column, filled out
        ints = np.zeros(frames, bool) if part.ints is None else np.asarray(part.ints, bool)
        kind = part.kind
        column = self.columns.get(key)
        if column is None:
            column = self._column(key, per, value.dtype, value.shape[1:], kind)
        elif self.per[key] != per:
            raise ColumnStoreError(f"{where}: {name!r} is one {per} here, one "
                                   f"{self.per[key]} in earlier frames; a column store cannot "
                                   f"hold a key whose type changes")
        if column.kind == _AS_FLOAT.get(kind) and value.shape[1:] == column.tail:
            # ints where earlier frames gave floats: floats, marked as ints
            _check_exact(value, name, where)
            value = value.astype(np.float64)
            value[~part.present if per == "frame" else np.repeat(~part.present, natoms)] = np.nan
            ints = ints | part.present
            kind = column.kind
        elif _AS_FLOAT.get(column.kind) == kind and value.shape[1:] == column.tail:
            # floats where earlier frames gave ints: the earlier rows become floats
            column.to_float(self._missing_rows(key), lambda rows: _check_exact(rows, name, where))
            self.ints[key] = [p.copy() for p in self.present[key]]
        if not column.accepts(value, kind):
            raise ColumnStoreError(
                f"{where}: {name!r} is {value.dtype} of shape {value.shape[1:]} ({kind}) one "
                f"{per}, but {column.dtype} of shape {column.tail} ({column.kind}) in earlier "
                f"frames; a column store cannot hold a key whose type changes")
        column.append(value)
        self.present[key].append(np.asarray(part.present, bool))
        self.ints[key].append(ints)

    def finish(self, sources) -> dict:
        entries = []
        for key, column in self.columns.items():
            dtype, shape = column.finish()
            group, name = key
            entry = {"name": name, "group": group, "per": self.per[key], "file": column.file,
                     "dtype": dtype, "shape": list(shape),
                     "kind": column.kind, "present": None, "ints": None}
            if key in self.present:
                stem = column.file[:-4]
                mask = np.concatenate(self.present[key])
                if not mask.all():
                    entry["present"] = stem + ".present.npy"
                    np.save(os.path.join(self.folder, entry["present"]), mask)
                ints = np.concatenate(self.ints[key])
                if ints.any():
                    entry["ints"] = stem + ".ints.npy"
                    np.save(os.path.join(self.folder, entry["ints"]), ints)
            else:
                del entry["kind"], entry["present"], entry["ints"]
            entries.append(entry)
        layouts = [[list(keys), list(names)] for keys, names in self.layout_ids]
        manifest = {"format": FORMAT, "version": VERSION, "frames": self.frames,
                    "atoms": self.atoms, "sources": sources, "layouts": layouts,
                    "columns": entries}
        with open(os.path.join(self.folder, MANIFEST), "w", encoding="utf-8") as out:
            json.dump(manifest, out, indent=1)
            out.write("\n")
        return manifest

    def close(self) -> None:
        for column in self.columns.values():
            column.close()


def _chunks(index: bio.FrameIndex):
    """Frame ranges [start, stop) of about _CHUNK_ATOMS atoms each."""
    if index.natoms is None:  # counted only: a fixed number of frames a chunk
        step = 2000
        yield from ((k, min(k + step, index.count)) for k in range(0, index.count, step))
        return
    ends = np.cumsum(index.natoms)
    start = 0
    while start < index.count:
        base = int(ends[start - 1]) if start else 0
        stop = int(np.searchsorted(ends, base + _CHUNK_ATOMS, side="right"))
        stop = min(max(stop, start + 1), index.count)
        yield start, stop
        start = stop


def _read_chunk(path, index, start, stop):
    """The frames start .. stop - 1 as FrameColumns, read from their own
    bytes when the index allows it."""
    if index.seekable:
        return bio.read_columns(path, slice(start, stop), frame_index=index)
    return bio.read_columns(path, slice(start, stop))


def pack(paths, out, *, index_dir=None, overwrite=False) -> str:
    """Converts extended XYZ files into a column store at `out` (a folder).

    Parameters
    ----------
    paths : str, path or list of them
        Files (globs allowed), packed one after the other.
    out : str or path
        The store's folder; it must not exist unless `overwrite`.
    index_dir : str or path, optional
        Where the files' frame indices are kept; without it they are built
        in memory.
    overwrite : bool
        Replace an existing store at `out`.

    Returns the folder. Memory stays that of a chunk of frames (about
    250,000 atoms) whatever the files' size; a compressed file is read
    from its start for each chunk. The store is built in a new folder
    beside `out` and renamed into place once whole.
    """
    files = expand(paths)
    out = os.path.abspath(os.fspath(out))
    if os.path.lexists(out) and not overwrite:
        raise FileExistsError(f"{out} exists (pass overwrite=True to replace it)")
    if os.path.lexists(out) and not is_store(out):
        raise FileExistsError(f"{out} exists and is no column store; not replacing it")
    parent, base = os.path.split(out)
    os.makedirs(parent, exist_ok=True)
    work = tempfile.mkdtemp(prefix=f".{base}.", suffix=".tmp", dir=parent)
    writer = None
    try:
        writer = _StoreWriter(work)
        sources = []
        for path in files:
            index = bio.FrameIndex.load(path, index_dir) if index_dir is not None else \
                bio.FrameIndex.build(path)
            for start, stop in _chunks(index):
                writer.add(_read_chunk(path, index, start, stop),
                           f"{path}: frames {start} to {stop - 1}")
            sources.append({"path": os.path.abspath(path), "frames": index.count})
        writer.finish(sources)
        writer = None
        if os.path.lexists(out):
            old = tempfile.mkdtemp(prefix=f".{base}.", suffix=".old", dir=parent)
            os.rename(out, os.path.join(old, base))
            os.rename(work, out)
            shutil.rmtree(old, ignore_errors=True)
        else:
            os.rename(work, out)
    except BaseException:
        if writer is not None:
            writer.close()
        shutil.rmtree(work, ignore_errors=True)
        raise
    return out


def open_columns(folder) -> StoredColumns:
    """The column store in `folder` (made by ``pack``), memory-mapped:
    ``brellix.io.FrameColumns.open(folder)``.

    Every column is checked against the manifest (present, its dtype and
    shape, its length on disk) and the frame and atom counts against each
    other; a store that does not match raises ``ColumnStoreError`` naming
    what does not."""
    return FrameColumns.open(folder)


def unpack(folder, out, *, durable=False) -> int:
    """Writes the frames of the column store in `folder` to the extended
    XYZ file `out` (by ``brellix.io.write``: the bytes writing the frames
    read from the packed files gives); returns the number of frames."""
    cols = open_columns(folder)
    bio.write(os.fspath(out), bio.FreshFrames(cols[k] for k in range(len(cols))),
              durable=durable)
    return len(cols)
