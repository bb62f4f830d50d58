"""Extended XYZ files through the compiled atom-block reader and writer.

``write`` produces the same bytes as ``ase.io.write(..., format="extxyz")``
and ``read``/``iread`` the same ``ase.Atoms`` as ASE's reader: the comment
line, ``Properties``, ``Lattice``, ``pbc``, info keys and calculator results
are handled with ASE's own helpers, and only the per-atom lines, where the
time goes, are formatted by ``write_atoms_nx`` and parsed by
``read_atom_lines_nx``. Frames the compiled writer cannot express exactly
(a second string column, or symbols that are not str) are written by ASE.

A malformed atom line raises ``ase.io.extxyz.XYZError`` naming the file, its
1-based line number and the offending token.
"""

from __future__ import annotations

import itertools
import os
from typing import IO, Iterator

import numpy as np

from . import _atomblock

__all__ = ["read", "iread", "write", "read_extxyz", "write_extxyz"]

_CODES = {"R": "f", "I": "i", "L": "b", "S": "s"}


def _ase_extxyz():
    import ase.io.extxyz as extxyz

    return extxyz


# --- reading -------------------------------------------------------------------


class _Lines:
    """A text stream read line by line, counting lines, with one pushback."""

    def __init__(self, fd: IO[str]):
        self.fd = fd
        self.lineno = 0  # lines consumed so far
        self.pending: str | None = None
        self.name = getattr(fd, "name", "<stream>")

    def next(self) -> str | None:
        if self.pending is not None:
            line, self.pending = self.pending, None
        else:
            line = self.fd.readline()
            if not line:
                return None
        self.lineno += 1
        return line

    def push(self, line: str) -> None:
        self.pending = line
        self.lineno -= 1

    def take(self, n: int) -> list[str]:
        first = [] if self.pending is None or n == 0 else [self.next()]
        rest = list(itertools.islice(self.fd, n - len(first)))
        self.lineno += len(rest)
        return first + rest


def _parse_frame(src: _Lines, properties_parser):
    extxyz = _ase_extxyz()
    from ase.atoms import Atoms
    from ase.constraints import FixAtoms, FixCartesian

    while True:
        header = src.next()
        if header is None:
            return None
        if header.strip():
            break
    header_line = src.lineno
    try:
        natoms = int(header.split()[0])
    except ValueError as err:
        raise extxyz.XYZError(f"{src.name}:{header_line}: expected the number of atoms, "
                              f"got {header.strip()!r}") from err
    comment = src.next()
    if comment is None:
        raise extxyz.XYZError(f"{src.name}:{header_line}: frame ends before its comment line")
    first_atom_line = src.lineno + 1
    lines = src.take(natoms)
    if len(lines) != natoms:
        raise extxyz.XYZError(f"ase.io.extxyz: Frame has {len(lines)} atoms, expected {natoms}")

    # Cell vectors given as pseudo-atoms (VEC1, VEC2, VEC3) after the atoms.
    vec_lines = []
    while True:
        line = src.next()
        if line is None:
            break
        if not line.startswith("VEC"):
            src.push(line)
            break
        vec_lines.append(line)
    nvec = len(vec_lines)

    line = comment.strip()
    info = {"comment": line} if nvec > 0 else (properties_parser(line) if line else {})
    pbc = None
    if "pbc" in info:
        pbc = info.pop("pbc")
    elif "Lattice" in info:
        pbc = [True, True, True]
    elif nvec > 0:
        pbc = [False, False, False]
    cell = None
    if "Lattice" in info:
        cell = info.pop("Lattice").T
    elif nvec > 0:
        cell = np.zeros((3, 3))
    prop_str = info.pop("Properties", "species:S:1:pos:R:3")
    properties, names, _, _ = extxyz.parse_properties(prop_str)
    types = _property_types(prop_str)

    codes = bytearray()
    for name in names:
        codes += _CODES[types[name]].encode() * properties[name][1]
    try:
        columns = _atomblock.read_atom_lines_nx(lines, bytes(codes))
    except ValueError as err:
        raise _located(extxyz, err, src.name, first_atom_line) from None

    for ln, entry in enumerate(line.split() for line in vec_lines):
        try:
            n = int(entry[0][3:])
        except ValueError as e:
            raise extxyz.XYZError(f"Expected VEC{ln + 1}, got VEC{entry[0][3:]}") from e
        if n != ln + 1:
            raise extxyz.XYZError(f"Expected VEC{ln + 1}, got VEC{n}")
        cell[ln] = np.array([float(x) for x in entry[1:]])
        pbc[ln] = True
    if nvec:
        if nvec != pbc.count(True):
            raise extxyz.XYZError("Problem with number of cell vectors")
        pbc = tuple(pbc)

    arrays = _split_columns(extxyz, names, properties, types, columns)
    numbers = arrays.pop("numbers", None)
    symbols = arrays.pop("symbols", None)
    if numbers is None and symbols is not None:
        numbers = _numbers_of(symbols)
    # numbers by keyword: ASE then skips converting them one by one
    atoms = Atoms(numbers=numbers,
                  positions=arrays.pop("positions", None),
                  charges=arrays.pop("initial_charges", None), cell=cell, pbc=pbc, info=info)
    if "move_mask" in arrays:
        move_mask = arrays.pop("move_mask").astype(bool)
        if properties["move_mask"][1] == 3:
            atoms.set_constraint([FixCartesian(a, mask=~move_mask[a, :]) for a in range(natoms)])
        elif properties["move_mask"][1] == 1:
            atoms.set_constraint(FixAtoms(mask=~move_mask))
        else:
            raise extxyz.XYZError("Not implemented constraint")
    extxyz.set_calc_and_arrays(atoms, arrays)
    return atoms


def _numbers_of(symbols):
    """Atomic numbers of a species column, as ASE finds them (capitalised
    symbols; an unknown one raises KeyError), looking each distinct str up
    once: a species column repeats a handful of str objects."""
    from ase.data import atomic_numbers

    table = {s: atomic_numbers[s.capitalize()] for s in set(symbols)}
    return np.fromiter(map(table.__getitem__, symbols), dtype=np.int64, count=len(symbols))


def _property_types(prop_str):
    """Type letter (R, I, S, L) of each property of a Properties string
    (ase's parse_properties has checked the string already)."""
    fields = prop_str.split(":")
    return dict(zip(fields[::3], fields[1::3]))


def _located(extxyz, err, filename, first_atom_line):
    """The reader's "row R: ..." message, with the row turned into a line."""
    message = str(err)
    if message.startswith("row "):
        row, _, rest = message[4:].partition(": ")
        if row.isdigit():
            return extxyz.XYZError(f"{filename}:{first_atom_line + int(row)}: {rest}")
    return extxyz.XYZError(f"{filename}: {message}")


def _split_columns(extxyz, names, properties, types, columns):
    """Per-property arrays, typed as ASE's reader types them."""
    arrays = {}
    taken = {"f": 0, "i": 0, "b": 0, "s": 0}
    for name in names:
        ase_name, cols = properties[name]
        code = _CODES[types[name]]
        k = taken[code]
        taken[code] += cols
        if code == "s":
            value = np.empty((len(columns["strs"][k]), cols), dtype=object)
            for c in range(cols):
                value[:, c] = columns["strs"][k + c]
            value = value[:, 0] if cols == 1 else value
        else:
            matrix = columns[{"f": "floats", "i": "ints", "b": "bools"}[code]]
            value = matrix[:, k] if cols == 1 else np.ascontiguousarray(matrix[:, k:k + cols])
            if code == "i":
                if value.size and (value.min() < -2**31 or value.max() >= 2**31):
                    raise extxyz.XYZError(f"integer property {name} does not fit 32 bits")
                value = value.astype(np.int32)
            elif code == "b":
                value = value.astype(bool)
        arrays[ase_name] = value
    return arrays


def _frames(fd: IO[str], properties_parser) -> Iterator:
    src = _Lines(fd)
    while True:
        atoms = _parse_frame(src, properties_parser)
        if atoms is None:
            return
        yield atoms


def _select(frames: Iterator, index):
    if isinstance(index, str):
        from ase.io.formats import string2index

        index = string2index(index)
    if isinstance(index, int):
        if index >= 0:
            for atoms in itertools.islice(frames, index, index + 1):
                return [atoms]
            raise IndexError("frame index out of range")
        last = list(itertools.islice(_tail(frames, -index), 1))
        if not last:
            raise IndexError("frame index out of range")
        return last
    start, stop, step = index.start, index.stop, index.step
    if (start or 0) >= 0 and (stop is None or stop >= 0) and (step or 1) > 0:
        return itertools.islice(frames, start, stop, step)
    return list(frames)[index]


def _tail(frames: Iterator, n: int):
    from collections import deque

    return iter(deque(frames, maxlen=n))


def _open(fileobj, mode):
    if isinstance(fileobj, (str, os.PathLike)):
        return open(fileobj, mode), True
    return fileobj, False


def read_extxyz(fileobj, index=-1, properties_parser=None):
    """Read frames of an extended XYZ file (ASE's ``read_xyz`` interface).

    Parameters
    ----------
    fileobj : file-like
        Open text stream.
    index : int, slice or str
        Frame selection, as in ``ase.io.read``.
    properties_parser : callable, optional
        Parser of the comment line (ASE's ``key_val_str_to_dict`` by default).

    Yields
    ------
    ase.Atoms
        The selected frames.
    """
    parser = properties_parser or _ase_extxyz().key_val_str_to_dict
    yield from _select(_frames(fileobj, parser), index)


def iread(filename, index=":", properties_parser=None) -> Iterator:
    """Yield frames one at a time; memory stays bounded by one frame.

    Parameters
    ----------
    filename : str, path or file-like
        The file to read.
    index : int, slice or str
        Frame selection, as in ``ase.io.iread`` (default: all frames).

    Yields
    ------
    ase.Atoms
    """
    fd, close = _open(filename, "r")
    try:
        yield from read_extxyz(fd, index, properties_parser)
    finally:
        if close:
            fd.close()


def read(filename, index=-1, properties_parser=None):
    """Read an extended XYZ file like ``ase.io.read(filename, index, format="extxyz")``.

    Returns
    -------
    ase.Atoms or list of ase.Atoms
        One frame for an integer index, a list for a slice.
    """
    frames = list(iread(filename, index, properties_parser))
    if isinstance(index, int) or (isinstance(index, str) and ":" not in index):
        return frames[0]
    return frames


# --- writing -------------------------------------------------------------------


def _symbol_codepoints(symbols):
    """UTF-32 code points of a str array (dtype U), as write_atoms_nx wants them."""
    arr = np.asarray(symbols)
    if arr.dtype.kind != "U":
        return None
    width = max(arr.dtype.itemsize // 4, 1)
    arr = np.ascontiguousarray(arr, dtype=f"<U{width}")
    return arr.view(np.uint32).reshape(len(arr), width)


def _block(arrays, fr_cols, ncols, natoms):
    """The atom block text via write_atoms_nx, or None where ASE must write it."""
    codes = bytearray()
    floats, ints, bools = [], [], []
    sym = None
    for position, (column, ncol) in enumerate(zip(fr_cols, ncols)):
        value = np.asarray(arrays[column])
        kind = value.dtype.kind
        if kind in "US" or kind == "O":
            if position != 0 or kind != "U" or ncol != 1:
                return None
            sym = _symbol_codepoints(value.reshape(natoms))
            codes += b"s"
            continue
        code = {"f": b"f", "i": b"i", "b": b"b"}.get(kind)
        if code is None:
            return None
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

    float_mat = stack(floats, np.float64)
    text = _atomblock.write_atoms_nx(sym, 2, float_mat, stack(ints, np.int64),
                                     stack(bools, np.uint8), bytes(codes))
    if float_mat.size and np.isnan(float_mat).any():
        text = text.replace("             NaN", "             nan")  # ASE's spelling
    return text


def write_extxyz(fileobj, images, comment="", columns=None, write_info=True, write_results=True,
                 plain=False, vec_cell=False):
    """Write frames in extended XYZ format (ASE's ``write_xyz`` interface).

    Parameters
    ----------
    fileobj : file-like
        Open text stream.
    images : ase.Atoms or iterable of ase.Atoms
        The frames.
    comment, columns, write_info, write_results, plain, vec_cell
        As in ``ase.io.extxyz.write_xyz``.
    """
    extxyz = _ase_extxyz()
    if hasattr(images, "get_positions"):
        images = [images]
    for atoms in images:
        natoms = len(atoms)
        if write_results:
            calculator = atoms.calc
            atoms = atoms.copy()
            extxyz.save_calc_results(atoms, calculator, calc_prefix="")
            if atoms.info.get("stress", np.array([])).shape == (6,):
                atoms.info["stress"] = extxyz.voigt_6_to_full_3x3_stress(atoms.info["stress"])
        if columns is None:
            fr_cols = ["symbols", "positions", "move_mask"] + [
                key for key in atoms.arrays
                if key not in ["symbols", "positions", "numbers", "species", "pos"]]
        else:
            fr_cols = columns[:]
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
            move_mask = extxyz._make_move_mask(atoms)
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

        comm, ncols, dtype, fmt = extxyz.output_column_format(atoms, fr_cols, arrays, write_info)
        if plain or comment != "":
            comm = extxyz.validate_comment_line(comment)

        block = _block(arrays, fr_cols, ncols, natoms)
        fileobj.write("%d\n" % (natoms - n_pbc))
        fileobj.write(f"{comm}\n")
        if block is not None:
            fileobj.write(block)
            continue
        data = np.zeros(natoms, dtype)  # the general path, as ASE writes it
        for column, ncol in zip(fr_cols, ncols):
            value = arrays[column]
            if ncol == 1:
                data[column] = np.squeeze(value)
            else:
                for c in range(ncol):
                    data[column + str(c)] = value[:, c]
        fileobj.write("".join(fmt % tuple(data[i]) for i in range(natoms)))


_SYMBOL_TABLE = None


def _chemical_symbols(numbers):
    """Symbols from atomic numbers in one NumPy gather (str array)."""
    global _SYMBOL_TABLE
    if len(numbers) == 0:
        return []  # as ASE's list of symbols; np.array([]) is then float, "species:R"
    if _SYMBOL_TABLE is None:
        from ase.data import chemical_symbols

        _SYMBOL_TABLE = np.array(chemical_symbols)
    symbols = _SYMBOL_TABLE[np.asarray(numbers)]
    width = max((len(s) for s in np.unique(symbols)), default=1)
    return symbols.astype(f"<U{width}")


def write(filename, images, **kwargs):
    """Write frames like ``ase.io.write(filename, images, format="extxyz")``."""
    fd, close = _open(filename, "w")
    try:
        write_extxyz(fd, images, **kwargs)
    finally:
        if close:
            fd.close()


# Names under which ASE's I/O plugin mechanism finds these functions for the
# format "brellix-extxyz" (see brellix._ase_plugin).
read_brellix_extxyz = read_extxyz
write_brellix_extxyz = write_extxyz
