"""One extxyz frame as text through ASE's own steps (``output_column_format``
and its helpers), with the atom block formatted by the compiled writer
where it can be: the path of frames the whole-frame writer cannot express
(``vec_cell``, a second string column, info values that ASE writes as
JSON, ...), the same bytes as ``ase.io.write(..., format="extxyz")``."""

from __future__ import annotations

import ase.io.extxyz as ase_extxyz
import numpy as np
from ase.data import chemical_symbols

from .._extxyz import format_atoms


def symbol_codepoints(symbols):
    """UTF-32 code points of a str array (dtype U), as write_atoms_nx wants them."""
    arr = np.asarray(symbols)
    if arr.dtype.kind != "U":
        return None
    width = max(arr.dtype.itemsize // 4, 1)
    arr = np.ascontiguousarray(arr, dtype=f"<U{width}")
    return arr.view(np.uint32).reshape(len(arr), width)


def _ase_rows(arrays, fr_cols, ncols, dtype, fmt, rows: slice) -> str:
    """Atom lines of a slice of the rows, formatted as ASE formats them."""
    values = [np.asarray(arrays[column])[rows] for column in fr_cols]
    data = np.zeros(len(values[0]) if values else 0, dtype)
    for column, ncol, value in zip(fr_cols, ncols, values):
        if ncol == 1:
            data[column] = np.squeeze(value, axis=tuple(range(1, value.ndim)))
        else:
            for c in range(ncol):
                data[column + str(c)] = value[:, c]
    return "".join(fmt % tuple(record) for record in data)


def _block(arrays, fr_cols, ncols, natoms, dtype, fmt):
    """The atom block text: the compiled writer (NaN written as ASE's ``nan``,
    without the interpreter lock), or ASE's own formatting for frames the
    compiled writer cannot express."""
    codes = bytearray()
    floats: list = []
    ints: list = []
    bools: list = []
    sym = None
    for position, (column, ncol) in enumerate(zip(fr_cols, ncols)):
        value = np.asarray(arrays[column])
        kind = value.dtype.kind
        if kind in "US" or kind == "O":
            if position != 0 or kind != "U" or ncol != 1:
                return _ase_rows(arrays, fr_cols, ncols, dtype, fmt, slice(None))
            sym = symbol_codepoints(value.reshape(natoms))
            codes += b"s"
            continue
        code = {"f": b"f", "i": b"i", "b": b"b"}.get(kind)
        if code is None:
            return _ase_rows(arrays, fr_cols, ncols, dtype, fmt, slice(None))
        codes += code * ncol
        matrix = value.reshape(natoms, ncol)
        (floats if kind == "f" else ints if kind == "i" else bools).append(matrix)
    if sym is None:
        sym = np.zeros((natoms, 0), dtype=np.uint32)

    def stack(parts, dtype):
        if not parts:
            return np.zeros((natoms, 0), dtype=dtype)
        if len(parts) == 1:
            return np.asarray(parts[0], dtype=dtype)
        return np.hstack([np.asarray(p, dtype=dtype) for p in parts])

    columns = (sym, stack(floats, np.float64), stack(ints, np.int64), stack(bools, np.uint8))

    return format_atoms(*columns[:1], 2, *columns[1:], bytes(codes), nan_text="nan")


def frame_pieces(atoms, comment, columns, write_info, write_results, plain, vec_cell):
    """The text of one frame, as its count line, comment line and atom block:
    everything that can fail is done before any of it is written."""
    natoms = len(atoms)
    if write_results:
        calculator = atoms.calc
        atoms = atoms.copy()
        ase_extxyz.save_calc_results(atoms, calculator, calc_prefix="")
        if atoms.info.get("stress", np.array([])).shape == (6,):
            atoms.info["stress"] = ase_extxyz.voigt_6_to_full_3x3_stress(atoms.info["stress"])
    if columns is None:
        fr_cols = ["symbols", "positions", "move_mask"] + [
            key for key in atoms.arrays
            if key not in ["symbols", "positions", "numbers", "species", "pos"]]
    else:
        fr_cols = list(columns)
    if vec_cell:
        plain = True
    if plain:
        fr_cols = ["symbols", "positions"]
        write_info = False
        write_results = False
    if "symbols" in fr_cols:
        i = fr_cols.index("symbols")
        fr_cols[0], fr_cols[i] = fr_cols[i], fr_cols[0]
    if "positions" in fr_cols:
        i = fr_cols.index("positions")
        fr_cols[1], fr_cols[i] = fr_cols[i], fr_cols[1]

    if fr_cols[0] in atoms.arrays:
        symbols = atoms.arrays[fr_cols[0]]
    else:
        symbols = _chemical_symbols(atoms.numbers)
    if natoms > 0 and not isinstance(symbols[0], str):
        raise ValueError("First column must be symbols-like")
    pos = atoms.arrays[fr_cols[1]]
    if pos.shape != (natoms, 3) or pos.dtype.kind != "f":
        raise ValueError("Second column must be position-like")

    n_pbc = 0
    if vec_cell:
        symbols = list(symbols)
        for i, periodic in enumerate(atoms.pbc):
            if periodic:
                n_pbc += 1
                symbols.append("VEC" + str(n_pbc))
                pos = np.vstack((pos, atoms.cell[i]))
        natoms += n_pbc
        if pos.shape != (natoms, 3) or pos.dtype.kind != "f":
            raise ValueError("Pseudo Atoms containing cell have bad coords")

    if "move_mask" in fr_cols:
        move_mask = ase_extxyz._make_move_mask(atoms)
        if np.all(move_mask):
            fr_cols.remove("move_mask")

    arrays = {}
    for column in fr_cols:
        if column == "positions":
            arrays[column] = pos
        elif column in atoms.arrays:
            arrays[column] = atoms.arrays[column]
        elif column == "symbols":
            arrays[column] = np.array(symbols)
        elif column == "move_mask":
            arrays[column] = move_mask
        else:
            raise ValueError(f'Missing array "{column}"')

    comm, ncols, dtype, fmt = ase_extxyz.output_column_format(atoms, fr_cols, arrays, write_info)
    if plain or comment != "":
        comm = ase_extxyz.validate_comment_line(comment)
    block = _block(arrays, fr_cols, ncols, natoms, dtype, fmt)
    return "%d\n" % (natoms - n_pbc), f"{comm}\n", block


_SYMBOL_TABLE = None


def _chemical_symbols(numbers):
    """Symbols from atomic numbers in one NumPy gather (str array)."""
    global _SYMBOL_TABLE
    if len(numbers) == 0:
        return []  # as ASE's list of symbols; np.array([]) is then float, "species:R"
    if _SYMBOL_TABLE is None:
        _SYMBOL_TABLE = np.array(chemical_symbols)
    symbols = _SYMBOL_TABLE[np.asarray(numbers)]
    width = max((len(s) for s in np.unique(symbols)), default=1)
    return symbols.astype(f"<U{width}")
