"""Frames described for the compiled whole-frame writer
(``_extxyz.format_frames``): the comment keys and typed columns of an
``Atoms``, read without copying it, or None where ASE's own steps are
needed (``_frame_text``). The bytes are those of ``_frame_text``."""

from __future__ import annotations

import ase.io.extxyz as ase_extxyz
import numpy as np
from ase.data import chemical_symbols

from .frame_text import symbol_codepoints

_PER_CONFIG = frozenset(ase_extxyz.per_config_properties)


_PER_ATOM = frozenset(ase_extxyz.per_atom_properties)


_NOT_COLUMNS = frozenset(["symbols", "positions", "numbers", "species", "pos"])


# The Voigt stress (xx, yy, zz, yz, xz, xy) as the 3x3 matrix ASE writes,
# flattened in Fortran order (the matrix is symmetric).
_VOIGT_TO_FULL = np.array([0, 5, 4, 5, 1, 3, 4, 3, 2])


_SYMBOL_CODES = None


def _symbol_codes(numbers):
    """The symbols of atomic numbers as UTF-32 code points, two a row
    (indexed as ASE indexes its list of symbols; each row read as one
    uint64, the quickest gather)."""
    global _SYMBOL_CODES
    if _SYMBOL_CODES is None:
        _SYMBOL_CODES = np.array(chemical_symbols, dtype="<U2").view(np.uint64)
    return _SYMBOL_CODES[numbers].view(np.uint32).reshape(len(numbers), 2)



_FLOAT64, _INT64, _BOOL = np.dtype(np.float64), np.dtype(np.int64), np.dtype(np.bool_)


def _atom_column(value, natoms):
    """A per-atom array as format_frames takes it, (type, 2-D array), or
    None where ASE's own formatting is needed."""
    if not isinstance(value, np.ndarray):
        return None
    shape = value.shape
    if len(shape) == 1 and shape[0] == natoms:
        value = value.reshape(natoms, 1)
    elif len(shape) != 2 or shape[0] != natoms or shape[1] == 0:
        return None
    dtype = value.dtype
    if dtype is _FLOAT64:
        return "R", value
    if dtype is _INT64:
        return "I", value
    if dtype is _BOOL:
        return "L", value.view(np.uint8)
    kind = dtype.kind
    if kind == "f" and dtype.itemsize <= 8:
        return "R", value.astype(np.float64)
    if kind == "i":
        return "I", value.astype(np.int64)
    if kind == "b":
        return "L", value.view(np.uint8)
    return None


def _frame_columns(atoms, fr_cols, per_atom, natoms):
    """The (name, type, array) columns of a frame, or None."""
    arrays = atoms.arrays
    if fr_cols[:2] != ["symbols", "positions"] or len(set(fr_cols)) != len(fr_cols):
        return None
    if "symbols" in arrays:
        symbols = symbol_codepoints(arrays["symbols"])
        if symbols is None or symbols.shape[0] != natoms:
            return None
    else:
        symbols = _symbol_codes(arrays["numbers"])
    columns = [("species", "S", symbols)]
    for name in fr_cols[1:]:
        if name == "move_mask":
            if atoms.constraints:
                value = ase_extxyz._make_move_mask(atoms)
                if np.all(value):
                    continue
            else:
                continue
        elif name in arrays:
            value = arrays[name]
        elif name in per_atom:
            value = per_atom[name]
        else:
            return None
        column = _atom_column(value, natoms)
        if column is None:
            return None
        columns.append((ase_extxyz.PROPERTY_NAME_MAP.get(name, name), *column))
    return columns


def frame_item(atoms, options):
    """A frame as format_frames takes it, (comment, columns), or None where
    ASE's own steps are needed: the same bytes as _frame_pieces, without
    copying the Atoms."""
    if options["vec_cell"]:
        return None
    arrays, info = atoms.arrays, atoms.info
    natoms = len(arrays["positions"])
    if natoms == 0 or "move_mask" in arrays:
        return None
    results, per_atom = {}, {}
    if options["write_results"]:
        calc = atoms.calc
        if calc is not None:
            for prop, value in calc.results.items():
                if prop in _PER_CONFIG:
                    if prop in info:
                        return None  # ASE refuses the frame
                    results[prop] = value
                elif prop in _PER_ATOM:
                    if prop in arrays:
                        return None
                    per_atom[prop] = value
        stress = results["stress"] if "stress" in results else info.get("stress")
        if stress is not None and not isinstance(stress, np.ndarray):
            return None
        if stress is not None and stress.shape == (6,):
            results["stress"] = stress[_VOIGT_TO_FULL]
    columns = options["columns"]
    if options["plain"]:
        fr_cols = ["symbols", "positions"]
    elif columns is None:
        fr_cols = ["symbols", "positions", "move_mask"]
        fr_cols += [key for key in arrays if key not in _NOT_COLUMNS]
        fr_cols += per_atom
    else:
        fr_cols = list(columns)
        for name, place in (("symbols", 0), ("positions", 1)):
            if name in fr_cols:
                i = fr_cols.index(name)
                fr_cols[place], fr_cols[i] = fr_cols[i], fr_cols[place]
    columns = _frame_columns(atoms, fr_cols, per_atom, natoms)
    if columns is None:
        return None
    if options["plain"] or options["comment"] != "":
        return ase_extxyz.validate_comment_line(options["comment"]), columns
    items = {}
    if options["write_info"]:
        items.update(info)
        items.update(results)  # a 3x3 stress of the info keeps its place
    items["pbc"] = atoms.pbc
    return (atoms.cell.array, items), columns
