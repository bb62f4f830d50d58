"""The line-by-line extxyz reader: ASE's own helpers for the comment line,
``Properties``, ``Lattice``, ``pbc``, info keys and calculator results, and
the compiled atom-line reader (``_atomblock.read_atom_lines_nx``) for the
atom lines. The frame engine hands it the frames it leaves alone (VEC cell
lines, comment lines or Properties it cannot type exactly as ASE does, any
malformed line) and the rest of a file whose frame boundaries it cannot
find; it gives the frame or the error with its file and line.
"""

from __future__ import annotations

import codecs
import io
import itertools
import sys
from collections.abc import Iterator
from typing import IO

import ase.io.extxyz as ase_extxyz
import numpy as np
from ase.atoms import Atoms
from ase.constraints import FixAtoms, FixCartesian
from ase.data import atomic_numbers

from .._atomblock import read_atom_lines_nx
from .column_types import COLUMN_TYPES
from .errors import (
    XYZError,
    XYZKeyError,
    XYZOverflowError,
    XYZValueError,
    cut,
    cut_token_quote,
    quoted,
    relocated,
)

_CODES = {t.letter: t.code for t in COLUMN_TYPES}

_DEFAULT_PROPERTIES = "species:S:1:pos:R:3"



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



def _atom_count(header: str, where: str) -> int:
    try:
        natoms = int(header)  # as ASE: the whole line is the number
    except ValueError:
        raise XYZError(f"{where}: expected the number of atoms, got "
                       f"{quoted(header, strip=True)}") from None
    if natoms < 0:
        raise XYZError(f"{where}: the number of atoms is negative: {cut(str(natoms))}")
    if natoms > sys.maxsize:
        raise XYZError(f"{where}: the number of atoms is too large: {cut(str(natoms))}")
    return natoms



class CutFrame:
    """A frame the file ends inside (its job was killed, or the file is
    still being written). As in ASE it counts as a frame; it raises its
    error (which names the file and line) only when it is selected."""

    __slots__ = ("error",)

    def __init__(self, error: XYZError):
        self.error = error


def whole(frame):
    """frame, unless it is a CutFrame, whose error is raised."""
    if isinstance(frame, CutFrame):
        raise frame.error
    return frame


def _parse_frame(src: _Lines, properties_parser):
    header_line = src.lineno + 1
    try:
        while (header := src.next()) is not None and (not header or header.isspace()):
            header_line += 1
        if header is None:
            return None
        return _parse_frame_body(src, properties_parser, header, header_line)
    except XYZError:
        raise
    except Exception as err:  # raised by ASE's helpers or the stream: say where
        located = relocated(err, src.where(header_line))
        if located is None:
            raise
        raise located from err



def _parse_frame_body(src: _Lines, properties_parser, header: str, header_line: int):
    natoms = _atom_count(header, src.where(header_line))
    comment = src.next()
    if comment is None:
        return CutFrame(XYZError(f"{src.where(header_line)}: frame ends before its comment line"))
    comment_where = src.where(src.lineno)
    first_atom_line = src.lineno + 1
    lines = src.take(natoms)
    if len(lines) != natoms:
        return CutFrame(XYZError(f"{src.where(header_line)}: Frame has {len(lines)} atoms, "
                                 f"expected {natoms} (the file ends at line {src.lineno})"))

    # Cell vectors given as pseudo-atoms VEC1..VEC3 after the atoms; as ASE,
    # a line counts as one when it starts with VEC after its indentation.
    vec_lines: list[str] = []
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
        properties, names, _, _ = ase_extxyz.parse_properties(prop_str)
    except Exception as err:
        located = relocated(err, comment_where)
        if located is None:
            raise
        raise located from err
    for name in names:
        if properties[name][1] < 1:
            raise XYZValueError(f"{comment_where}: property {quoted(name)} has "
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
        columns = read_atom_lines_nx(lines, bytes(codes))
    except ValueError as err:
        raise _located(err, src.name, first_atom_line) from None

    vec_first_line = first_atom_line + natoms
    for ln, vec_line in enumerate(vec_lines):
        where = src.where(vec_first_line + ln)
        entry = vec_line.split()
        try:
            n = int(entry[0][3:])
        except ValueError:
            raise XYZError(f"{where}: expected VEC{ln + 1}, got {cut(entry[0])}") from None
        if n != ln + 1:
            raise XYZError(f"{where}: expected VEC{ln + 1}, got {cut(entry[0])}")
        try:
            cell[ln] = np.array([float(x) for x in entry[1:]])
        except ValueError as err:
            raise relocated(err, where) from err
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
    ase_extxyz.set_calc_and_arrays(atoms, arrays)
    return atoms



def _numbers_of(symbols, src: _Lines, first_atom_line: int):
    """Atomic numbers of a species column, as ASE finds them (capitalised
    symbols), looking each distinct str up once: a species column repeats a
    handful of str objects. The first unknown symbol in file order is named."""
    table = {}
    for s in dict.fromkeys(symbols):
        number = atomic_numbers.get(s.capitalize())
        if number is None:
            row = list(symbols).index(s)
            raise XYZKeyError(f"{src.where(first_atom_line + row)}: unknown chemical symbol "
                              f"{quoted(s)}")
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
    message = cut_token_quote(str(err))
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
                                           f"of property {quoted(name)} does not fit 32 bits")
                value = value.astype(np.int32)
            elif code == "b":
                value = value.astype(bool)
        arrays[ase_name] = value
    return arrays



def _frames(src: _Lines, properties_parser) -> Iterator:
    while (atoms := _parse_frame(src, properties_parser)) is not None:
        yield atoms



class LineReader:
    """Frames of one file, from its bytes, line by line: `name` for the
    messages, `parser` for the comment line (ASE's key_val_str_to_dict
    unless given)."""

    def __init__(self, name: str, parser=None):
        self.name = name
        self.parser = parser or ase_extxyz.key_val_str_to_dict

    def _lines(self, data: bytes, first_line: int) -> _Lines:
        src = _Lines(text_stream(data, self.name, first_line), self.name)
        src.lineno = first_line - 1
        return src

    def frame(self, data: bytes, first_line: int):
        """The one frame in `data`, whose count line is line `first_line`."""
        return whole(_parse_frame(self._lines(data, first_line), self.parser))

    def rest(self, chunks: Iterator[bytes], first_line: int) -> Iterator:
        """The frames of the rest of a file from line `first_line`, given as
        chunks of its bytes, read as they are needed (memory holds a few
        chunks and the frame being read); a last frame the file ends
        inside is a CutFrame."""
        stream = io.TextIOWrapper(io.BufferedReader(_Chunks(chunks, self.name, first_line)),
                                  encoding="utf-8", newline="\n")
        src = _Lines(stream, self.name)
        src.lineno = first_line - 1
        return _frames(src, self.parser)


def _not_utf8(name: str, line: int, byte: int) -> XYZValueError:
    return XYZValueError(f"{name}:{line}: the file is not UTF-8 text: byte 0x{byte:02x} cannot "
                         f"start a character here")


def text_stream(data: bytes, name: str, first_line: int) -> IO[str]:
    """The bytes as text for the line reader (read in place, never as one
    str: a str of the whole would take up to 4 bytes a character); a byte
    sequence that is not UTF-8 raises the reader's error class naming its
    line."""
    if not data.isascii():
        try:
            data.decode("utf-8")
        except UnicodeDecodeError as err:
            raise _not_utf8(name, first_line + data.count(b"\n", 0, err.start),
                            data[err.start]) from None
    return io.TextIOWrapper(io.BytesIO(data), encoding="utf-8", newline="\n")


class _Chunks(io.RawIOBase):
    """An iterator of byte chunks (the rest of a file, block by block) as a
    binary stream, read as it is needed; a chunk that is not UTF-8 raises
    the reader's error class naming the line of its first bad byte."""

    def __init__(self, chunks: Iterator[bytes], name: str, first_line: int):
        self.chunks = chunks
        self.name = name
        self.line = first_line  # the line where the next chunk starts
        self.view = memoryview(b"")
        self.decoder = codecs.getincrementaldecoder("utf-8")()

    def readable(self) -> bool:
        return True

    def readinto(self, buffer) -> int:
        while not len(self.view):
            chunk = next(self.chunks, None)
            if chunk is None:
                self._check(b"", final=True)
                return 0
            self._check(chunk)
            self.view = memoryview(chunk)
        n = min(len(buffer), len(self.view))
        buffer[:n] = self.view[:n]
        self.view = self.view[n:]
        return n

    def _check(self, chunk: bytes, final: bool = False) -> None:
        if not chunk.isascii() or final or self.decoder.getstate()[0]:
            try:
                self.decoder.decode(chunk, final)
            except UnicodeDecodeError as err:
                held = len(err.object) - len(chunk)  # bytes of the chunk before
                at = max(err.start - held, 0)
                raise _not_utf8(self.name, self.line + chunk.count(b"\n", 0, at),
                                err.object[err.start]) from None
        self.line += chunk.count(b"\n")
