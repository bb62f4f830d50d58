"""A column store: extended XYZ frames converted once into a folder of
``.npy`` columns and a JSON manifest (``pack``), memory-mapped back
(``open_columns``) and written out again as extended XYZ (``unpack``).

The folder::

    manifest.json          what the folder holds (below)
    natoms.npy             (F,) int64      atoms of each frame
    offsets.npy            (F + 1,) int64  where each frame's atoms start
    cell.npy               (F, 3, 3) float64
    pbc.npy                (F, 3) bool
    numbers.npy            (N,) int64
    positions.npy          (N, 3) float64
    info.<key>.npy         one row a frame: the comment-line keys ASE keeps in Atoms.info
    calc.<key>.npy         one row a frame (energy, stress as 6 Voigt components, ...)
                           or an atom (forces, ...): the calculator's results
    arrays.<name>.npy      one row an atom: the other properties (Atoms.arrays)
    <column>.present.npy   (F,) bool, for a key some frames lack: the frames that have it
                           (where one lacks it the column holds NaN, 0, False or "")

A key that is no plain file name is stored as ``<group>.<n>.npy``; the
manifest maps names to files. Every ``.npy`` file is a plain NumPy array
(no pickled objects), so ``numpy.load(path, mmap_mode="r")`` reads any of
them, and Dask reads them with ``dask.array.from_array`` over such a map.

The frames' keys keep the order they have in the files; where frames
disagree on it, the order of the first that gives it (as in
``brellix.io.read_columns``).

The manifest, ``{"format": "brellix-columns", "version": 1, "frames": F,
"atoms": N, "sources": [...], "order": [...], "columns": [...]}``: each
column as ``{"name", "group" (frame, atom, info, calc or arrays), "per"
(frame or atom), "file", "dtype" (NumPy's str, such as "<f8"), "shape",
"present" (a file, or null)}``; ``order`` gives the per-frame keys in the
order the files give them, and ``sources`` each file packed and its frame
count.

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

import numpy as np
from ase.io.formats import string2index

from .. import io as bio
from ..io.columns import FrameColumns
from ..io.partitions import expand
from .batch import fill_value

__all__ = ["pack", "unpack", "open_columns", "is_store", "StoredColumns", "ColumnStoreError"]

MANIFEST = "manifest.json"
_FORMAT = "brellix-columns"
_VERSION = 1
_HEADER = 128  # bytes kept at the start of each .npy file for its header
_CHUNK_ATOMS = 1 << 18  # atoms read at a time while packing
_SAFE = re.compile(r"[A-Za-z0-9_][A-Za-z0-9_+-]{0,99}")


class ColumnStoreError(ValueError):
    """A folder that is no column store, or whose manifest and columns do
    not match."""


def is_store(path) -> bool:
    """Whether path is a folder holding a column store's manifest."""
    return os.path.isdir(path) and os.path.isfile(os.path.join(path, MANIFEST))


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


class _Column:
    """One column written row block by row block: rows of a fixed dtype and
    shape go straight to the file after room for its header; text, whose
    width may grow, goes to a side file and is rewritten at its final
    width at the end."""

    def __init__(self, folder, file, dtype, tail, rows_before):
        self.path = os.path.join(folder, file)
        self.file = file
        self.dtype = np.dtype(dtype)
        self.tail = tuple(tail)
        self.rows = 0
        self.text = self.dtype.kind == "U"
        self.blocks: list = []  # text: (rows, width or 0 for a fill)
        self.stream = open(self.path + ".part" if self.text else self.path, "wb")
        if not self.text:
            self.stream.write(b"\0" * _HEADER)
        self.fill(rows_before)

    def accepts(self, value) -> bool:
        if value.shape[1:] != self.tail:
            return False
        return value.dtype.kind == "U" if self.text else value.dtype == self.dtype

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


class _StoreWriter:
    """Columns of a store growing chunk by chunk (FrameColumns of
    consecutive frames)."""

    def __init__(self, folder):
        self.folder = folder
        self.frames = 0
        self.atoms = 0
        self.columns: dict = {}  # (group, name) -> _Column
        self.meta: dict = {}  # (group, name) -> per
        self.present: dict = {}  # (group, name) -> list of (F_chunk,) bool
        self.seen: list = []  # per-frame keys, in order of first appearance
        self.follows: set = set()  # (a, b): b follows a in some chunk's frames
        self.files: set = set()
        for name, dtype, tail in (("natoms", np.int64, ()), ("offsets", np.int64, ()),
                                  ("cell", np.float64, (3, 3)), ("pbc", bool, (3,))):
            self._column(("frame", name), dtype, tail, "frame", f"{name}.npy")
        for name, dtype, tail in (("numbers", np.int64, ()), ("positions", np.float64, (3,))):
            self._column(("atom", name), dtype, tail, "atom", f"{name}.npy")
        self.columns[("frame", "offsets")].append(np.zeros(1, np.int64))

    def _file_name(self, group: str, name: str) -> str:
        file = f"{group}.{name}.npy" if _SAFE.fullmatch(name) else \
            f"{group}.{len(self.columns):04d}.npy"
        if file.lower() in self.files:  # a file system that ignores case
            file = f"{group}.{len(self.columns):04d}.npy"
        return file

    def _column(self, key, dtype, tail, per, file=None):
        rows_before = self.frames if per == "frame" else self.atoms
        file = file or self._file_name(*key)
        self.files.add(file.lower())
        self.columns[key] = _Column(self.folder, file, dtype, tail, rows_before)
        self.meta[key] = per
        if key[0] not in ("frame", "atom"):
            self.present[key] = [np.zeros(self.frames, bool)]
        return self.columns[key]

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
        given: dict = {}
        for group, source in (("info", cols.info), ("calc", cols.calc), ("arrays", cols.arrays)):
            for name, value in source.items():
                per = "frame" if name in cols.present else "atom"
                mask = cols.present[name] if per == "frame" else np.ones(frames, bool)
                given[(group, name)] = (per, np.asarray(value), mask)
            keys = [name for name in source if name in cols.present]
            self.seen += [name for name in keys if name not in self.seen]
            self.follows.update(zip(keys, keys[1:]))
        for key, (per, value, mask) in given.items():
            column = self.columns.get(key)
            if column is None:
                column = self._column(key, value.dtype, value.shape[1:], per)
            elif self.meta[key] != per or not column.accepts(value):
                raise ColumnStoreError(
                    f"{where}: {key[1]!r} is {value.dtype} of shape {value.shape[1:]} one "
                    f"{per}, but {column.dtype} of shape {column.tail} one {self.meta[key]} in "
                    f"earlier frames; a column store cannot hold a key whose type changes")
            column.append(value)
            self.present[key].append(np.asarray(mask, bool))
        for key, column in self.columns.items():
            if key[0] in ("frame", "atom") or key in given:
                continue
            column.fill(frames if self.meta[key] == "frame" else atoms)
            self.present[key].append(np.zeros(frames, bool))
        self.frames += frames
        self.atoms += atoms

    def finish(self, sources) -> dict:
        entries = []
        for key, column in self.columns.items():
            dtype, shape = column.finish()
            entry = {"name": key[1], "group": key[0], "per": self.meta[key],
                     "file": column.file, "dtype": dtype, "shape": list(shape), "present": None}
            if key in self.present:
                mask = np.concatenate(self.present[key])
                if not mask.all():
                    entry["present"] = column.file[:-4] + ".present.npy"
                    np.save(os.path.join(self.folder, entry["present"]), mask)
            entries.append(entry)
        manifest = {"format": _FORMAT, "version": _VERSION, "frames": self.frames,
                    "atoms": self.atoms, "sources": sources, "order": self.order(),
                    "columns": entries}
        with open(os.path.join(self.folder, MANIFEST), "w", encoding="utf-8") as out:
            json.dump(manifest, out, indent=1)
            out.write("\n")
        return manifest

    def order(self) -> list:
        """The per-frame keys in an order every chunk's order agrees with
        (so every frame's, where the frames agree), the earliest seen first
        where they leave it open, and where they disagree."""
        waiting = {key: 0 for key in self.seen}
        for _, b in self.follows:
            waiting[b] += 1
        out: list = []
        left = list(self.seen)
        while left:
            key = next((k for k in left if waiting[k] == 0), left[0])
            left.remove(key)
            out.append(key)
            for a, b in self.follows:
                if a == key:
                    waiting[b] -= 1
        return out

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
    """The frames start .. stop - 1 as FrameColumns, in as few pieces as
    columns allow: a range that columns cannot hold at once (a property
    some of its frames lack) is halved until each piece can; a single frame
    that cannot be read raises its own error."""
    try:
        if index.seekable:
            yield bio.read_columns(path, slice(start, stop), frame_index=index)
        else:
            yield bio.read_columns(path, slice(start, stop))
        return
    except bio.XYZError:
        if stop - start == 1:
            raise
    middle = (start + stop) // 2
    yield from _read_chunk(path, index, start, middle)
    yield from _read_chunk(path, index, middle, stop)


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
                for cols in _read_chunk(path, index, start, stop):
                    writer.add(cols, f"{path}: frames {start} to {stop - 1}")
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


# --- reading ---------------------------------------------------------------------


def _frame_kind(value) -> tuple[str, int]:
    """The value kind FrameColumns gives a per-frame column of this shape
    and type."""
    tail, kind = value.shape[1:], value.dtype.kind
    if kind == "U":
        return "text", max(value.dtype.itemsize // 4, 1)
    if kind == "b":
        return ("boolean", 1) if not tail else ("bool_list", tail[0])
    base = "int" if kind in "iu" else "float"
    if not tail:
        return base + "_scalar", 1
    if tail == (3, 3):
        return base + "_matrix", 9
    return base + "_array", tail[0]


def _atom_kind(value) -> tuple[str, int]:
    letter = {"f": "R", "i": "I", "u": "I", "b": "L", "U": "S"}[value.dtype.kind]
    return letter, 1 if value.ndim == 1 else value.shape[1]


def _selection(cls, state):
    """A selection of StoredColumns again, from its pickled arrays."""
    out = cls.__new__(cls)
    out.__dict__.update(state)
    return out


class StoredColumns(FrameColumns):
    """A column store's frames as ``brellix.io.FrameColumns`` over
    memory-mapped arrays: ``cols[k]`` is frame k as ``brellix.io.read``
    gives it, with nothing parsed and only that frame's rows touched.
    ``atom_present`` maps each per-atom key some frames lack to the frames
    (bool, one a frame) that have it; ``folder`` and ``manifest`` say what
    was opened."""

    def __init__(self, natoms, cell, pbc, numbers, positions, info, arrays, calc, present,
                 order, kinds, atom_present=None, folder=None, manifest=None):
        super().__init__(natoms, cell, pbc, numbers, positions, info, arrays, calc, present,
                         order, kinds)
        self.key_order = list(order)
        self.key_kinds = kinds
        self.atom_present = dict(atom_present or {})
        self.folder = folder
        self.manifest = manifest

    def __reduce__(self):
        # A whole store pickles as its folder, opened again where it is
        # unpickled; a selection (its own arrays, taken from the maps) as
        # those arrays, so that a partition can leave the worker that read it.
        if self.folder is None:
            return _selection, (type(self), dict(self.__dict__))
        return open_columns, (self.folder,)

    def __getitem__(self, k):
        k = range(len(self))[k]
        absent = [name for name, mask in self.atom_present.items() if not mask[k]]
        if not absent:
            return super().__getitem__(k)
        one = self.select([k])
        kinds = dict(self.key_kinds)
        kinds["arrays"] = {n: v for n, v in kinds["arrays"].items() if n not in absent}
        kept = FrameColumns(one.natoms, one.cell, one.pbc, one.numbers, one.positions,
                                one.info,
                                {n: v for n, v in one.arrays.items() if n not in absent},
                                {n: v for n, v in one.calc.items() if n not in absent},
                                one.present, self.key_order, kinds)
        return kept[0]

    def select(self, index) -> StoredColumns:
        if isinstance(index, str):
            index = string2index(index)
        base = super().select(index)
        frames = np.atleast_1d(np.arange(len(self))[index])
        return StoredColumns(base.natoms, base.cell, base.pbc, base.numbers, base.positions,
                             base.info, base.arrays, base.calc, base.present, self.key_order,
                             self.key_kinds,
                             {n: m[frames] for n, m in self.atom_present.items()})

    def __repr__(self) -> str:
        where = f" at {self.folder!r}" if self.folder else ""
        return f"StoredColumns({len(self)} frames, {len(self.numbers)} atoms{where})"


def _refuse(folder, what) -> ColumnStoreError:
    return ColumnStoreError(f"{folder}: not a usable column store: {what}")


def _load(folder, entry, rows):
    """A column's array, memory-mapped, after checking it against its
    manifest entry (file, dtype, shape, bytes on disk)."""
    path = os.path.join(folder, entry["file"])
    name = f"column {entry['name']!r} ({entry['file']})"
    if not os.path.isfile(path):
        raise _refuse(folder, f"{name} is missing")
    try:
        dtype = np.dtype(entry["dtype"])
        shape = tuple(int(s) for s in entry["shape"])
    except (TypeError, ValueError) as err:
        raise _refuse(folder, f"{name}: the manifest's dtype or shape is not valid ({err})") \
            from None
    if dtype.hasobject:
        raise _refuse(folder, f"{name}: the manifest names an object dtype")
    if not shape or shape[0] != rows:
        raise _refuse(folder, f"{name} should hold {rows} rows, the manifest says {list(shape)}")
    try:
        with open(path, "rb") as stream:
            version = np.lib.format.read_magic(stream)
            header = np.lib.format.read_array_header_1_0(stream) if version == (1, 0) else \
                np.lib.format.read_array_header_2_0(stream)
            start = stream.tell()
    except (ValueError, OSError, SyntaxError) as err:
        raise _refuse(folder, f"{name} is no .npy file ({err})") from None
    found_shape, fortran, found_dtype = header
    if found_dtype != dtype:
        raise _refuse(folder, f"{name} is {found_dtype}, the manifest says {dtype}")
    if tuple(found_shape) != shape or fortran:
        raise _refuse(folder, f"{name} has shape {list(found_shape)}, the manifest says "
                              f"{list(shape)}")
    size = os.path.getsize(path)
    want = start + int(np.prod(shape, dtype=np.int64)) * dtype.itemsize
    if size != want:
        raise _refuse(folder, f"{name} holds {size} bytes where its shape needs {want}")
    if want == start:
        return np.zeros(shape, dtype)
    # a plain ndarray over the read-only map (no copy): what is taken from it
    # is a plain array, as from columns read from a file
    return np.asarray(np.load(path, mmap_mode="r", allow_pickle=False))


def open_columns(folder) -> StoredColumns:
    """The column store in `folder` (made by ``pack``), memory-mapped.

    Every column is checked against the manifest (present, its dtype and
    shape, its length on disk) and the frame and atom counts against each
    other; a store that does not match raises ``ColumnStoreError`` naming
    what does not."""
    folder = os.path.abspath(os.fspath(folder))
    path = os.path.join(folder, MANIFEST)
    if not os.path.isdir(folder):
        raise _refuse(folder, "no such folder")
    try:
        with open(path, encoding="utf-8") as stream:
            manifest = json.load(stream)
    except FileNotFoundError:
        raise _refuse(folder, f"{MANIFEST} is missing") from None
    except (ValueError, UnicodeDecodeError) as err:
        raise _refuse(folder, f"{MANIFEST} is not valid JSON ({err})") from None
    try:
        if manifest.get("format") != _FORMAT or manifest.get("version") != _VERSION:
            raise _refuse(folder, f"{MANIFEST} is not a {_FORMAT} manifest of version "
                                  f"{_VERSION}")
        frames, atoms = int(manifest["frames"]), int(manifest["atoms"])
        entries = list(manifest["columns"])
        order = [str(k) for k in manifest["order"]]
        for entry in entries:
            for field in ("name", "group", "per", "file", "dtype", "shape"):
                if field not in entry:
                    raise _refuse(folder, f"a column of {MANIFEST} has no {field!r}")
            if os.path.basename(entry["file"]) != entry["file"]:
                raise _refuse(folder, f"column {entry['name']!r}: file {entry['file']!r} is "
                                      f"outside the store")
    except (AttributeError, KeyError, TypeError, ValueError) as err:
        if isinstance(err, ColumnStoreError):
            raise
        raise _refuse(folder, f"{MANIFEST} is not a {_FORMAT} manifest ({err!r})") from None
    by_key = {(e["group"], e["name"]): e for e in entries}
    for required in (("frame", "natoms"), ("frame", "offsets"), ("frame", "cell"),
                     ("frame", "pbc"), ("atom", "numbers"), ("atom", "positions")):
        if required not in by_key:
            raise _refuse(folder, f"{MANIFEST} lists no column {required[1]!r}")
    arrays: dict = {}
    present: dict = {}
    for key, entry in by_key.items():
        rows = frames + 1 if key == ("frame", "offsets") else \
            frames if entry["per"] == "frame" else atoms
        arrays[key] = _load(folder, entry, rows)
        if entry.get("present"):
            mask = _load(folder, {"name": f"{entry['name']} present", "file": entry["present"],
                                  "dtype": "|b1", "shape": [frames]}, frames)
            present[key] = np.asarray(mask)
    natoms = np.asarray(arrays[("frame", "natoms")])
    offsets = np.asarray(arrays[("frame", "offsets")])
    if (natoms < 0).any() or int(natoms.sum()) != atoms or offsets[0] != 0 or \
            not np.array_equal(np.diff(offsets), natoms):
        raise _refuse(folder, f"natoms.npy and offsets.npy do not add up to the {atoms} atoms "
                              f"of {MANIFEST}")
    info: dict = {}
    calc: dict = {}
    per_atom: dict = {}
    frame_present: dict = {}
    atom_present: dict = {}
    kinds: dict = {"arrays": {}}
    for (group, name), value in arrays.items():
        if group in ("frame", "atom"):
            continue
        per = by_key[(group, name)]["per"]
        mask = present.get((group, name))
        if per == "frame":
            (info if group == "info" else calc)[name] = value
            frame_present[name] = mask if mask is not None else np.ones(frames, bool)
            kinds[name] = _frame_kind(value)
        else:
            (per_atom if group == "arrays" else calc)[name] = value
            kinds["arrays"][name] = _atom_kind(value)
            if mask is not None:
                atom_present[name] = mask
    order = [k for k in order if k in frame_present] + \
        [k for k in frame_present if k not in order]
    # the keys in the files' order, as columns read from the files hold them
    info = {k: info[k] for k in order if k in info}
    calc = {**{k: calc[k] for k in order if k in calc}, **calc}
    return StoredColumns(natoms, arrays[("frame", "cell")], arrays[("frame", "pbc")],
                         arrays[("atom", "numbers")], arrays[("atom", "positions")], info,
                         per_atom, calc, frame_present, order, kinds, atom_present, folder,
                         manifest)


def unpack(folder, out, *, durable=False) -> int:
    """Writes the frames of the column store in `folder` to the extended
    XYZ file `out` (by ``brellix.io.write``: the bytes writing the frames
    read from the packed files gives); returns the number of frames."""
    cols = open_columns(folder)
    bio.write(os.fspath(out), bio.FreshFrames(cols[k] for k in range(len(cols))),
              durable=durable)
    return len(cols)
