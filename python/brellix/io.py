"""Extended XYZ files through the compiled atom-block reader and writer.

``write`` produces the same bytes as ``ase.io.write(..., format="extxyz")``
and ``read``/``iread`` the same ``ase.Atoms`` as ASE's reader. Writing
formats whole frames (count, comment and atom lines) in compiled code,
``_extxyz.format_frames``, a few MB at a time on ``n_threads`` threads;
frames it cannot express exactly (``vec_cell``, a second string column,
info values that ASE writes as JSON, ...) go through ASE's own helpers.
Reading handles the comment line, ``Properties``, ``Lattice``, ``pbc``,
info keys and calculator results with ASE's own helpers, and parses only
the per-atom lines, where the time goes, with ``read_atom_lines_nx``.

Files. A path ending in ``.gz``, ``.bz2`` or ``.xz`` is compressed or
decompressed by that suffix, as ASE does. Writing to a path never destroys
an existing file when it fails: the frames go to a new file in the same
folder (``.NAME.XXXXXXXX.tmp``), which replaces NAME only once every frame is
written (when NAME existed, the new file is first flushed to disk, so that
a crash cannot leave NAME empty); a symbolic link is followed and stays a
link; the replaced file's permission bits are kept, but a hard link to it
keeps the old content.
``append=True`` writes at the end of the file in place and, on an error, cuts
the file back to its old length (or removes it if the call created it).
Targets that are not regular files (``/dev/stdout``, a pipe) are written in
place. Every argument is checked before a file is opened. An open stream is
written frame by frame, each frame whole or not at all.

Errors while reading name the file and the 1-based line, as
``"traj.xyz:12: ..."``. They are ``XYZError`` (ASE's class, an ``OSError``)
and, where ASE raises another class for the same fault, that class too:
``XYZValueError`` (a malformed line or header field), ``XYZOverflowError``
(an integer that does not fit) and ``XYZKeyError`` (an unknown element).
Where brellix reads differently from ASE is listed in the README.
"""

from __future__ import annotations

import contextlib
import io
import itertools
import operator
import os
import secrets
import stat
import sys
from typing import IO, Iterator

import numpy as np

try:
    import ase.io.extxyz as _extxyz
except ModuleNotFoundError as _err:  # the compiled modules need NumPy only; this layer needs ASE
    if (_err.name or "").partition(".")[0] != "ase":
        raise
    raise ModuleNotFoundError("brellix.io needs ASE: pip install ase", name="ase") from _err

from . import _atomblock, _frame_engine
from ._extxyz import format_atoms, format_frames
from ._threads import thread_count

__all__ = ["read", "iread", "write", "read_extxyz", "write_extxyz", "iread_xyz",
           "XYZError", "XYZValueError", "XYZOverflowError", "XYZKeyError", "FreshFrames"]

XYZError = _extxyz.XYZError


class XYZValueError(XYZError, ValueError):
    """A malformed field: ASE raises ValueError for it."""


class XYZOverflowError(XYZError, OverflowError):
    """An integer out of range: ASE raises OverflowError for it."""


class XYZKeyError(XYZError, KeyError):
    """An unknown element: ASE raises KeyError for it. Its str() is the
    message itself, not KeyError's quoted form."""


# The class raised, with the place prepended, for an error of each kind that
# ASE's own code raised while a frame was read (first match wins).
_LOCATED = ((OverflowError, XYZOverflowError), (KeyError, XYZKeyError), (ValueError, XYZValueError))

_CODES = {"R": "f", "I": "i", "L": "b", "S": "s"}
_DEFAULT_PROPERTIES = "species:S:1:pos:R:3"


# --- reading -------------------------------------------------------------------


class _Lines:
    """A text stream read line by line, counting lines, with one pushback."""

    def __init__(self, fd: IO[str], name: str):
        self.fd = fd
        self.name = name
        self.lineno = 0  # lines consumed so far
        self.pending: str | None = None

    def where(self, lineno: int) -> str:
        return f"{self.name}:{lineno}"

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


def _relocated(err: Exception, where: str) -> Exception | None:
    """err as the XYZError subclass of its kind with the place prepended, or
    None for an error of another kind, which gets the place as a note (once:
    an inner handler may have placed it more precisely)."""
    for base, cls in _LOCATED:
        if isinstance(err, base):
            message = err.args[0] if isinstance(err, KeyError) and len(err.args) == 1 else err
            return cls(f"{where}: {message}")
    if not any(note.startswith("while reading ") for note in getattr(err, "__notes__", ())):
        err.add_note(f"while reading {where}")
    return None


def _atom_count(header: str, where: str) -> int:
    try:
        natoms = int(header)  # as ASE: the whole line is the number
    except ValueError:
        raise XYZError(f"{where}: expected the number of atoms, got {header.strip()!r}") from None
    if natoms < 0:
        raise XYZError(f"{where}: the number of atoms is negative: {natoms}")
    if natoms > sys.maxsize:
        raise XYZError(f"{where}: the number of atoms is too large: {natoms}")
    return natoms


def _parse_frame(src: _Lines, properties_parser):
    header_line = src.lineno + 1
    try:
        while (header := src.next()) is not None and not header.strip():
            header_line += 1
        if header is None:
            return None
        return _parse_frame_body(src, properties_parser, header, header_line)
    except XYZError:
        raise
    except Exception as err:  # raised by ASE's helpers or the stream: say where
        located = _relocated(err, src.where(header_line))
        if located is None:
            raise
        raise located from err


def _parse_frame_body(src: _Lines, properties_parser, header: str, header_line: int):
    from ase.atoms import Atoms
    from ase.constraints import FixAtoms, FixCartesian

    natoms = _atom_count(header, src.where(header_line))
    comment = src.next()
    if comment is None:
        raise XYZError(f"{src.where(header_line)}: frame ends before its comment line")
    comment_where = src.where(src.lineno)
    first_atom_line = src.lineno + 1
    lines = src.take(natoms)
    if len(lines) != natoms:
        raise XYZError(f"{src.where(header_line)}: Frame has {len(lines)} atoms, expected "
                       f"{natoms} (the file ends at line {src.lineno})")

    # Cell vectors given as pseudo-atoms VEC1..VEC3 after the atoms; as ASE,
    # a line counts as one when it starts with VEC after its indentation.
    vec_lines = []
    while (line := src.next()) is not None:
        if not line.lstrip().startswith("VEC"):
            src.push(line)
            break
        if len(vec_lines) == 3:
            raise XYZError(f"{src.where(src.lineno)}: more than 3 VEC lines")
        vec_lines.append(line)
    nvec = len(vec_lines)

    try:
        line = comment.strip()
        info = {"comment": line} if nvec > 0 else (properties_parser(line) if line else {})
        prop_str = info.pop("Properties", _DEFAULT_PROPERTIES)
        properties, names, _, _ = _extxyz.parse_properties(prop_str)
    except Exception as err:
        located = _relocated(err, comment_where)
        if located is None:
            raise
        raise located from err
    for name in names:
        if properties[name][1] < 1:
            raise XYZValueError(f"{comment_where}: property {name!r} has "
                                f"{properties[name][1]} columns")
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
    types = _property_types(prop_str)

    codes = bytearray()
    for name in names:
        codes += _CODES[types[name]].encode() * properties[name][1]
    try:
        columns = _atomblock.read_atom_lines_nx(lines, bytes(codes))
    except ValueError as err:
        raise _located(err, src.name, first_atom_line) from None

    vec_first_line = first_atom_line + natoms
    for ln, vec_line in enumerate(vec_lines):
        where = src.where(vec_first_line + ln)
        entry = vec_line.split()
        try:
            n = int(entry[0][3:])
        except ValueError:
            raise XYZError(f"{where}: expected VEC{ln + 1}, got {entry[0]}") from None
        if n != ln + 1:
            raise XYZError(f"{where}: expected VEC{ln + 1}, got VEC{n}")
        try:
            cell[ln] = np.array([float(x) for x in entry[1:]])
        except ValueError as err:
            raise _relocated(err, where) from err
        pbc[ln] = True
    if nvec:
        if nvec != pbc.count(True):
            raise XYZError(f"{src.where(vec_first_line)}: problem with number of cell vectors")
        pbc = tuple(pbc)

    arrays = _split_columns(names, properties, types, columns, src, first_atom_line)
    numbers = arrays.pop("numbers", None)
    symbols = arrays.pop("symbols", None)
    if numbers is None and symbols is not None:
        numbers = _numbers_of(symbols, src, first_atom_line)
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
            raise XYZError(f"{comment_where}: move_mask with {properties['move_mask'][1]} "
                           f"columns is not a constraint ASE knows")
    _extxyz.set_calc_and_arrays(atoms, arrays)
    return atoms


def _numbers_of(symbols, src: _Lines, first_atom_line: int):
    """Atomic numbers of a species column, as ASE finds them (capitalised
    symbols), looking each distinct str up once: a species column repeats a
    handful of str objects. The first unknown symbol in file order is named."""
    from ase.data import atomic_numbers

    table = {}
    for s in dict.fromkeys(symbols):
        number = atomic_numbers.get(s.capitalize())
        if number is None:
            row = list(symbols).index(s)
            raise XYZKeyError(f"{src.where(first_atom_line + row)}: unknown chemical symbol {s!r}")
        table[s] = number
    return np.fromiter(map(table.__getitem__, symbols), dtype=np.int64, count=len(symbols))


def _property_types(prop_str):
    """Type letter (R, I, S, L) of each property of a Properties string
    (ase's parse_properties has checked the string already)."""
    fields = prop_str.split(":")
    return dict(zip(fields[::3], fields[1::3]))


def _located(err, filename, first_atom_line):
    """The compiled reader's "row R: ..." message, with the row turned into a
    line, as the class ASE raises for the same fault."""
    message = str(err)
    cls = XYZOverflowError if message.endswith("to fit in target type") else XYZValueError
    if message.startswith("row "):
        row, _, rest = message[4:].partition(": ")
        if row.isdigit():
            return cls(f"{filename}:{first_atom_line + int(row)}: {rest}")
    return cls(f"{filename}: {message}")


def _split_columns(names, properties, types, columns, src: _Lines, first_atom_line: int):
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
                    first = int(np.argmax(((value < -2**31) | (value >= 2**31)).reshape(-1)))
                    row, number = first // cols, int(value.reshape(-1)[first])
                    raise XYZOverflowError(f"{src.where(first_atom_line + row)}: integer {number} "
                                           f"of property {name!r} does not fit 32 bits")
                value = value.astype(np.int32)
            elif code == "b":
                value = value.astype(bool)
        arrays[ase_name] = value
    return arrays


def _frames(src: _Lines, properties_parser) -> Iterator:
    while (atoms := _parse_frame(src, properties_parser)) is not None:
        yield atoms


def _as_index(index):
    """index as a slice or an int (ASE's index strings, NumPy integers)."""
    if index is None:
        return -1
    if isinstance(index, str):
        from ase.io.formats import string2index

        index = string2index(index)
    if isinstance(index, slice):
        return index
    try:
        return operator.index(index)
    except TypeError:
        raise TypeError(f"frame index must be an int, a slice or a str, "
                        f"not {type(index).__name__}") from None


def _name_of(fileobj) -> str:
    if isinstance(fileobj, (str, os.PathLike)):
        return os.fspath(fileobj)
    name = getattr(fileobj, "name", None)
    return name if isinstance(name, str) else "<stream>"


def _read_frames(fileobj, index, properties_parser, rewind: bool, n_threads=None) -> Iterator:
    """Frames of a path or a stream, read by the frame engine; a seekable
    stream is first rewound to its start when rewind is true (as ASE's
    read_xyz does)."""
    index = _as_index(index)
    threads = thread_count(n_threads)
    name = _name_of(fileobj)
    if isinstance(fileobj, (str, os.PathLike)):
        from ase.io.formats import open_with_compression

        with open_with_compression(name, "rb") as fd:
            yield from _engine_frames(fd, name, index, properties_parser, threads)
        return
    if rewind and getattr(fileobj, "seekable", lambda: False)():
        fileobj.seek(0)
    yield from _engine_frames(fileobj, name, index, properties_parser, threads)


def _engine_frames(stream, name: str, index, properties_parser, threads: int) -> Iterator:
    from ase.data import chemical_symbols

    if properties_parser is _extxyz.key_val_str_to_dict:
        properties_parser = None
    parser = properties_parser or _extxyz.key_val_str_to_dict

    def lines_from(data: bytes, first_line: int) -> _Lines:
        src = _Lines(_frame_engine.text_stream(data, name, first_line), name)
        src.lineno = first_line - 1
        return src

    def slow_frame(data: bytes, first_line: int):
        return _parse_frame(lines_from(data, first_line), parser)

    def slow_rest(data: bytes, first_line: int):
        return _frames(lines_from(data, first_line), parser)

    reader = _frame_engine.FrameReader(stream, name, properties_parser, slow_frame, slow_rest,
                                       threads, chemical_symbols)
    if isinstance(index, int):
        if index >= 0:
            found = list(reader.forward(index, index + 1, 1))
            count = reader.count
        else:
            atoms, count = reader.last(-index)
            found = [] if atoms is None else [atoms]
        if not found:
            raise IndexError(f"{name}: frame index {index} is out of range: "
                             f"the file has {count} frame{'' if count == 1 else 's'}")
        yield found[0]
        return
    start, stop, step = index.start, index.stop, index.step
    if (start or 0) >= 0 and (stop is None or stop >= 0) and (step or 1) > 0:
        yield from reader.forward(start or 0, stop, step or 1)
        return
    yield from reader.every()[index]


def read_extxyz(fileobj, index=-1, properties_parser=None):
    """Read frames of an extended XYZ file (ASE's ``read_xyz`` interface).

    Parameters
    ----------
    fileobj : str, path or file-like
        A path (``.gz``, ``.bz2``, ``.xz`` decompressed by suffix) or an open
        text stream, read from its start if it is seekable, as ASE does.
    index : int, slice or str
        Frame selection, as in ``ase.io.read``; an integer out of range
        raises ``IndexError``.
    properties_parser : callable, optional
        Parser of the comment line (ASE's ``key_val_str_to_dict`` by default).

    Yields
    ------
    ase.Atoms
        The selected frames.
    """
    yield from _read_frames(fileobj, index, properties_parser, rewind=True)


def iread_xyz(fileobj, index=None, properties_parser=None):
    """ASE's ``iread_xyz`` interface: frames from the stream's current
    position (not rewound, as in ASE), all of them by default.

    Parameters and errors are those of ``read_extxyz``.
    """
    yield from _read_frames(fileobj, ":" if index is None else index, properties_parser,
                            rewind=False)


def iread(filename, index=":", properties_parser=None, *, n_threads=None) -> Iterator:
    """Yield frames one at a time; memory stays bounded by one block of the
    file (4 MB, or the largest frame) and its frames (by -index frames for
    a negative integer index).

    Parameters
    ----------
    filename : str, path or file-like
        The file to read (see ``read_extxyz``).
    index : int, slice or str
        Frame selection, as in ``ase.io.iread`` (default: all frames). An
        integer out of range raises ``IndexError``.
    n_threads : int, optional
        Threads that parse the frames of a block: by default
        ``BRELLIX_NUM_THREADS``, else the cores this process may use.

    Yields
    ------
    ase.Atoms
    """
    yield from _read_frames(filename, index, properties_parser, rewind=True, n_threads=n_threads)


def read(filename, index=-1, properties_parser=None, *, n_threads=None):
    """Read an extended XYZ file like ``ase.io.read(filename, index, format="extxyz")``.

    The frames are found and parsed by the compiled frame engine, on
    ``n_threads`` threads (by default ``BRELLIX_NUM_THREADS``, else the cores
    this process may use); the result does not depend on the thread count.

    Returns
    -------
    ase.Atoms or list of ase.Atoms
        One frame for an integer index, a list for a slice.

    Raises
    ------
    IndexError
        For an integer index out of range.
    XYZError
        For a malformed file, naming the file and line.
    """
    index = _as_index(index)
    frames = list(_read_frames(filename, index, properties_parser, rewind=True,
                               n_threads=n_threads))
    return frames if isinstance(index, slice) else frames[0]


# --- writing -------------------------------------------------------------------


_WRITE_DEFAULTS = {"comment": "", "columns": None, "write_info": True, "write_results": True,
                   "plain": False, "vec_cell": False}


def _symbol_codepoints(symbols):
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
    floats, ints, bools = [], [], []
    sym = None
    for position, (column, ncol) in enumerate(zip(fr_cols, ncols)):
        value = np.asarray(arrays[column])
        kind = value.dtype.kind
        if kind in "US" or kind == "O":
            if position != 0 or kind != "U" or ncol != 1:
                return _ase_rows(arrays, fr_cols, ncols, dtype, fmt, slice(None))
            sym = _symbol_codepoints(value.reshape(natoms))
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


def _frame_pieces(atoms, comment, columns, write_info, write_results, plain, vec_cell):
    """The text of one frame, as its count line, comment line and atom block:
    everything that can fail is done before any of it is written."""
    natoms = len(atoms)
    if write_results:
        calculator = atoms.calc
        atoms = atoms.copy()
        _extxyz.save_calc_results(atoms, calculator, calc_prefix="")
        if atoms.info.get("stress", np.array([])).shape == (6,):
            atoms.info["stress"] = _extxyz.voigt_6_to_full_3x3_stress(atoms.info["stress"])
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
        move_mask = _extxyz._make_move_mask(atoms)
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

    comm, ncols, dtype, fmt = _extxyz.output_column_format(atoms, fr_cols, arrays, write_info)
    if plain or comment != "":
        comm = _extxyz.validate_comment_line(comment)
    block = _block(arrays, fr_cols, ncols, natoms, dtype, fmt)
    return "%d\n" % (natoms - n_pbc), f"{comm}\n", block


def _checked_options(options: dict) -> dict:
    """The write options, checked as far as they can be without a frame."""
    comment, columns = options["comment"], options["columns"]
    if not isinstance(comment, str):
        raise TypeError(f"comment must be a str, not {type(comment).__name__}")
    if comment:
        _extxyz.validate_comment_line(comment)
    if columns is not None:
        if isinstance(columns, str) or not all(isinstance(c, str) for c in columns):
            raise TypeError("columns must be a list of array names")
        options = {**options, "columns": list(columns)}
    return options


def _checked_images(images):
    """images as an iterable of Atoms; a list or tuple is checked item by item."""
    if hasattr(images, "get_positions"):
        return [images]
    if isinstance(images, (str, bytes)) or not hasattr(images, "__iter__"):
        raise TypeError(f"images must be an Atoms or an iterable of Atoms, "
                        f"not {type(images).__name__}")
    if isinstance(images, (list, tuple)):
        for k, atoms in enumerate(images):
            if not hasattr(atoms, "get_positions"):
                raise TypeError(f"images[{k}] is a {type(atoms).__name__}, not an Atoms")
    return images


# --- whole frames through format_frames -----------------------------------------

_PER_CONFIG = frozenset(_extxyz.per_config_properties)
_PER_ATOM = frozenset(_extxyz.per_atom_properties)
_NOT_COLUMNS = frozenset(["symbols", "positions", "numbers", "species", "pos"])
# The Voigt stress (xx, yy, zz, yz, xz, xy) as the 3x3 matrix ASE writes,
# flattened in Fortran order (the matrix is symmetric).
_VOIGT_TO_FULL = np.array([0, 5, 4, 5, 1, 3, 4, 3, 2])
# Atom lines in one format_frames call, and frames: a few MB of text.
_BATCH_ROWS = 1 << 16
_BATCH_FRAMES = 4096
_SYMBOL_CODES = None


def _symbol_codes(numbers):
    """The symbols of atomic numbers as UTF-32 code points, two a row
    (indexed as ASE indexes its list of symbols; each row read as one
    uint64, the quickest gather)."""
    global _SYMBOL_CODES
    if _SYMBOL_CODES is None:
        from ase.data import chemical_symbols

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
        symbols = _symbol_codepoints(arrays["symbols"])
        if symbols is None or symbols.shape[0] != natoms:
            return None
    else:
        symbols = _symbol_codes(arrays["numbers"])
    columns = [("species", "S", symbols)]
    for name in fr_cols[1:]:
        if name == "move_mask":
            if atoms.constraints:
                value = _extxyz._make_move_mask(atoms)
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
        columns.append((_extxyz.PROPERTY_NAME_MAP.get(name, name), *column))
    return columns


def _frame_item(atoms, options):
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
        return _extxyz.validate_comment_line(options["comment"]), columns
    items = {}
    if options["write_info"]:
        items.update(info)
        items.update(results)  # a 3x3 stress of the info keeps its place
    items["pbc"] = atoms.pbc
    return (atoms.cell.array, items), columns


class FreshFrames:
    """Frames from an iterable that hands out a new Atoms each time and
    never changes one it has handed out (as ``iread`` does): ``write``
    batches them as it batches a list, without holding them all."""

    def __init__(self, frames):
        self.frames = frames

    def __iter__(self):
        return iter(self.frames)


def _frame_batches(images, options):
    """The frames in batches of a few MB of text, each a pair (items,
    frames) for _format_batch. On a failing frame (or iterator), the batch
    of the frames before it comes first, then the error. Only a list or
    tuple is batched: another iterable may hand out one Atoms changed in
    place between frames (as a simulation loop does), so each of its
    frames is a batch, written before the next is asked for."""
    items, frames, rows = [], [], 0
    batched = isinstance(images, (list, tuple, FreshFrames))
    max_rows, max_frames = (_BATCH_ROWS, _BATCH_FRAMES) if batched else (0, 1)
    iterator = iter(images)
    while True:
        try:
            atoms = next(iterator)
            item = _frame_item(atoms, options)
            if item is None:
                item = "".join(_frame_pieces(atoms, **options))
        except StopIteration:
            break
        except BaseException:
            if items:
                yield items, frames
            raise
        items.append(item)
        frames.append(atoms)
        rows += len(atoms)
        if rows >= max_rows or len(items) >= max_frames:
            yield items, frames
            items, frames, rows = [], [], 0
    if items:
        yield items, frames


def _format_batch(batch, options, n_threads):
    """A batch's UTF-8 text, as the uint8 arrays format_frames returns."""
    items, frames = batch

    def fallback(k):
        return "".join(_frame_pieces(frames[k], **options))

    return format_frames(items, n_threads, fallback)


def _write_batches(write, images, options, n_threads) -> None:
    """write(pieces) for every batch of frames. With more than one thread,
    a helper thread formats and writes batch k while this one prepares
    batch k + 1 (the formatting and the writing release the interpreter
    lock); batches are still written in order, and a failure stops the
    writing after the batches before it. Frames from an iterable other
    than a list or tuple are formatted and written one by one, each before
    the next is asked for."""
    if n_threads == 1 or not isinstance(images, (list, tuple, FreshFrames)):
        for batch in _frame_batches(images, options):
            write(_format_batch(batch, options, n_threads))
        return
    from concurrent.futures import ThreadPoolExecutor

    def job(batch):
        write(_format_batch(batch, options, n_threads))

    with ThreadPoolExecutor(1, thread_name_prefix="brellix-write") as helper:
        running = None
        try:
            for batch in _frame_batches(images, options):
                if running is not None:
                    running.result()
                running = helper.submit(job, batch)
        finally:
            if running is not None:
                running.result()


def _write_frames(fileobj, images, options, n_threads=1) -> None:
    def write(pieces):
        fileobj.write("".join([str(piece, "utf-8") for piece in pieces]))

    _write_batches(write, images, options, n_threads)


def _write_frames_binary(stream, images, options, n_threads) -> None:
    """_write_frames into a text stream of ours: UTF-8 bytes go straight to
    its binary layer."""
    import codecs

    if codecs.lookup(stream.encoding).name != "utf-8":
        _write_frames(stream, images, options, n_threads)
        return
    stream.flush()
    raw = stream.buffer

    def write(pieces):
        for piece in pieces:
            raw.write(piece)

    _write_batches(write, images, options, n_threads)


def write_extxyz(fileobj, images, comment="", columns=None, write_info=True, write_results=True,
                 plain=False, vec_cell=False):
    """Write frames in extended XYZ format (ASE's ``write_xyz`` interface).

    Parameters
    ----------
    fileobj : str, path or file-like
        An open text stream, written frame by frame, or a path, written as
        ``write`` writes it.
    images : ase.Atoms or iterable of ase.Atoms
        The frames.
    comment, columns, write_info, write_results, plain, vec_cell
        As in ``ase.io.extxyz.write_xyz``.
    """
    options = _checked_options({"comment": comment, "columns": columns, "write_info": write_info,
                                "write_results": write_results, "plain": plain,
                                "vec_cell": vec_cell})
    if isinstance(fileobj, (str, os.PathLike)):
        write(fileobj, images, **options)
        return
    _write_frames(fileobj, _checked_images(images), options, thread_count())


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


_COMPRESSION_SUFFIXES = ("gz", "bz2", "xz")


def _compressor(raw, kind: str | None, name: str):
    """A binary stream that compresses into raw by kind, or raw itself."""
    if kind == "gz":
        import gzip

        return gzip.GzipFile(filename=name, mode="wb", fileobj=raw)  # name: the header's
    if kind == "bz2":
        import bz2

        return bz2.BZ2File(raw, "wb")
    if kind == "xz":
        import lzma

        return lzma.LZMAFile(raw, "wb")
    return raw


def _new_file_beside(target: str) -> tuple[str, int]:
    """A new empty file in target's folder, created with the mode a plain
    open() would give (0o666 less the umask); returns its path and descriptor."""
    folder, base = os.path.split(target)
    while True:
        path = os.path.join(folder, f".{base}.{secrets.token_hex(4)}.tmp")
        try:
            return path, os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)
        except FileExistsError:
            continue
        except OSError as err:  # name the file asked for, not the temporary one
            raise OSError(err.errno, f"{err.strerror} (writing a new file in its folder)",
                          target) from None


@contextlib.contextmanager
def _output(path: str, append: bool):
    """A text stream writing the file at path, compressed by its suffix; on
    an error the file is left as it was (see the module's docstring)."""
    kind = os.path.splitext(path)[1].lstrip(".")
    kind = kind if kind in _COMPRESSION_SUFFIXES else None
    target = os.path.realpath(path)
    try:
        old = os.stat(target)
    except FileNotFoundError:
        old = None
    in_place = append or (old is not None and not stat.S_ISREG(old.st_mode))
    if in_place:
        temp = None
        fd = os.open(target, os.O_WRONLY | os.O_CREAT | (os.O_APPEND if append else os.O_TRUNC),
                     0o666)
        regular = stat.S_ISREG(os.fstat(fd).st_mode)
        size = os.fstat(fd).st_size
    else:
        temp, fd = _new_file_beside(target)
        regular = True
        if old is not None:
            os.fchmod(fd, stat.S_IMODE(old.st_mode))
    raw = os.fdopen(fd, "wb")
    binary = _compressor(raw, kind, path)
    text = io.TextIOWrapper(binary)
    try:
        yield text
        text.flush()
        text.detach()
        if binary is not raw:
            binary.close()  # writes the compressor's end; raw stays open
        raw.flush()
        if temp is not None and old is not None:
            os.fsync(raw.fileno())  # on disk before it replaces the old file
        raw.close()
        if temp is not None:
            os.replace(temp, target)
    except BaseException:
        for stream in (text, binary, raw):
            with contextlib.suppress(Exception):
                stream.close()
        if temp is not None:
            with contextlib.suppress(OSError):
                os.unlink(temp)
        elif regular:
            with contextlib.suppress(OSError):
                if old is None:
                    os.unlink(target)
                else:
                    os.truncate(target, size)
        raise


def _write(filename, images, append, options, n_threads) -> None:
    if isinstance(filename, str):
        with _output(filename, append) as stream:
            _write_frames_binary(stream, images, options, n_threads)
    else:
        _write_frames(filename, images, options, n_threads)


def write(filename, images, format=None, parallel=True, append=False, *, n_threads=None,
          **kwargs):
    """Write frames like ``ase.io.write(filename, images, format="extxyz")``.

    Parameters
    ----------
    filename : str, path or file-like
        A path (``"-"`` is standard output; ``.gz``, ``.bz2``, ``.xz``
        compress by suffix) or an open text stream.
    images : ase.Atoms or iterable of ase.Atoms
        The frames.
    format : str, optional
        ``"extxyz"`` (or ``"brellix-extxyz"``); the only format written.
    parallel : bool
        As in ASE: under MPI, only rank 0 writes unless this is False.
    append : bool
        Add the frames at the end of an existing file instead of replacing it.
    n_threads : int, optional
        Threads that format the frames (1 to 4096); by default the
        ``BRELLIX_NUM_THREADS`` environment variable, else the usable cores.
        The bytes written do not depend on it.
    **kwargs
        ``comment``, ``columns``, ``write_info``, ``write_results``,
        ``plain``, ``vec_cell``, as in ``ase.io.extxyz.write_xyz``.

    Every argument is checked before the file is opened. A path is written
    through a new file in the same folder that replaces it only when every
    frame is written; with ``append=True`` a failed call cuts the file back
    to its old length. An existing file is never left damaged by an error.
    """
    unknown = [key for key in kwargs if key not in _WRITE_DEFAULTS]
    if unknown:
        raise TypeError(f"write() got an unexpected keyword argument {unknown[0]!r}")
    if format not in (None, "extxyz", "brellix-extxyz"):
        raise ValueError(f"brellix.io.write writes the extxyz format only, not {format!r}")
    options = _checked_options({**_WRITE_DEFAULTS, **kwargs})
    n_threads = thread_count(n_threads)
    images = _checked_images(images)
    if isinstance(filename, os.PathLike):
        filename = os.fspath(filename)
    if filename == "-":
        filename = sys.stdout
    if not isinstance(filename, str) and not hasattr(filename, "write"):
        raise TypeError(f"filename must be a path or a text stream, "
                        f"not {type(filename).__name__}")
    from ase.parallel import parallel_function

    parallel_function(_write)(filename, images, bool(append), options, n_threads,
                              parallel=parallel)


# Names under which ASE's I/O plugin mechanism finds these functions for the
# format "brellix-extxyz" (see brellix._ase_plugin).
read_brellix_extxyz = read_extxyz
write_brellix_extxyz = write_extxyz
