"""A column store's files on disk, as read back: the manifest, each
``.npy`` column checked against it and memory-mapped.

The store's layout (which ``brellix.data.pack`` writes) is described in
``brellix.data.store``; this module holds the names both sides agree on
(``MANIFEST``, ``FORMAT``, ``VERSION``, ``GROUPS``) and ``load_store``,
which gives the mapped arrays without knowing what they become
(``FrameColumns.open`` makes them a ``StoredColumns``).
"""

from __future__ import annotations

import json
import os
from typing import NamedTuple

import numpy as np

__all__ = ["MANIFEST", "FORMAT", "VERSION", "GROUPS", "ColumnStoreError", "StoreContents",
           "is_store", "load_store"]

MANIFEST = "manifest.json"
FORMAT = "brellix-columns"
VERSION = 2
GROUPS = ("info", "calc", "arrays")  # the groups of a key's column, beside frame and atom


class ColumnStoreError(ValueError):
    """A folder that is no column store, or whose manifest and columns do
    not match."""


class StoreContents(NamedTuple):
    """What a store holds, checked and mapped: the frame arrays, the atoms'
    numbers and positions, each key's column as (name, per, values,
    present, ints, kind), each frame's layout number and the layouts."""

    folder: str
    manifest: dict
    natoms: np.ndarray
    cell: np.ndarray
    pbc: np.ndarray
    numbers: np.ndarray
    positions: np.ndarray
    columns: list
    layout: np.ndarray
    layouts: list


def is_store(path) -> bool:
    """Whether path is a folder holding a column store's manifest."""
    return os.path.isdir(path) and os.path.isfile(os.path.join(path, MANIFEST))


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


def _read_manifest(folder) -> tuple[dict, int, int, list, list]:
    """The manifest of the store in `folder`, checked for its fields:
    (manifest, frames, atoms, column entries, layouts)."""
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
        if manifest.get("format") != FORMAT or manifest.get("version") != VERSION:
            raise _refuse(folder, f"{MANIFEST} is not a {FORMAT} manifest of version "
                                  f"{VERSION}")
        frames, atoms = int(manifest["frames"]), int(manifest["atoms"])
        entries = list(manifest["columns"])
        layouts = [(tuple(str(k) for k in keys), tuple(str(n) for n in names))
                   for keys, names in manifest["layouts"]]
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
        raise _refuse(folder, f"{MANIFEST} is not a {FORMAT} manifest ({err!r})") from None
    return manifest, frames, atoms, entries, layouts


def load_store(folder) -> StoreContents:
    """The column store in `folder`, memory-mapped.

    Every column is checked against the manifest (present, its dtype and
    shape, its length on disk) and the frame and atom counts against each
    other; a store that does not match raises ``ColumnStoreError`` naming
    what does not."""
    folder = os.path.abspath(os.fspath(folder))
    manifest, frames, atoms, entries, layouts = _read_manifest(folder)
    by_key = {(e["group"], e["name"]): e for e in entries}
    for required in (("frame", "natoms"), ("frame", "offsets"), ("frame", "cell"),
                     ("frame", "pbc"), ("frame", "layout"), ("atom", "numbers"),
                     ("atom", "positions")):
        if required not in by_key:
            raise _refuse(folder, f"{MANIFEST} lists no column {required[1]!r}")
    arrays: dict = {}
    columns: list = []
    for key, entry in by_key.items():
        group, name = key
        per = entry["per"]
        if per not in ("frame", "atom") or group not in ("frame", "atom", *GROUPS):
            raise _refuse(folder, f"column {name!r}: no column is one {per} in {group}")
        rows = frames + 1 if key == ("frame", "offsets") else frames if per == "frame" else atoms
        arrays[key] = _load(folder, entry, rows)
        if group in ("frame", "atom"):
            continue
        if not isinstance(entry.get("kind"), str) or entry["kind"] == "object":
            raise _refuse(folder, f"column {name!r}: the manifest gives no valid kind")
        masks: dict[str, np.ndarray | None] = {}
        for field in ("present", "ints"):
            masks[field] = None
            if entry.get(field):
                masks[field] = np.asarray(_load(folder, {
                    "name": f"{name} {field}", "file": entry[field], "dtype": "|b1",
                    "shape": [frames]}, frames))
        present = masks["present"] if masks["present"] is not None else np.ones(frames, bool)
        columns.append((name, per, arrays[key], present, masks["ints"], entry["kind"]))
    natoms = np.asarray(arrays[("frame", "natoms")])
    offsets = np.asarray(arrays[("frame", "offsets")])
    if (natoms < 0).any() or int(natoms.sum()) != atoms or offsets[0] != 0 or \
            not np.array_equal(np.diff(offsets), natoms):
        raise _refuse(folder, f"natoms.npy and offsets.npy do not add up to the {atoms} atoms "
                              f"of {MANIFEST}")
    layout = np.asarray(arrays[("frame", "layout")])
    have = {(per, name) for name, per, *_ in columns}
    for keys, names in layouts:
        lost = [k for k in keys if ("frame", k) not in have] + \
            [n for n in names if ("atom", n) not in have]
        if lost:
            raise _refuse(folder, f"{MANIFEST}: the frames' keys name columns it does not list "
                                  f"({', '.join(map(repr, lost))})")
    if len(layout) and (layout.min() < 0 or layout.max() >= len(layouts)):
        raise _refuse(folder, f"layout.npy numbers layouts that {MANIFEST} does not list")
    return StoreContents(folder, manifest, natoms, arrays[("frame", "cell")],
                         arrays[("frame", "pbc")], arrays[("atom", "numbers")],
                         arrays[("atom", "positions")], columns, layout, layouts)
