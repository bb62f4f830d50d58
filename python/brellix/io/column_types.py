"""The property column types of extended XYZ files, mirroring the compiled
table (``extxyz/include/column_types.hpp``): the letter in a Properties
string, the atom-line reader's token code, the name, and the dtype a
column of that type is read as (text: Python str in an object array)."""

from __future__ import annotations

import numpy as np

__all__ = ["ColumnType", "COLUMN_TYPES", "BY_LETTER", "letter_of"]


class ColumnType:
    """One column type: its letter, token code, name and dtype."""

    __slots__ = ("letter", "code", "name", "dtype")

    def __init__(self, letter: str, code: str, name: str, dtype: np.dtype):
        self.letter = letter
        self.code = code
        self.name = name
        self.dtype = dtype

    def __repr__(self) -> str:
        return f"ColumnType({self.letter!r}, {self.code!r}, {self.name!r}, {self.dtype})"


COLUMN_TYPES = (
    ColumnType("R", "f", "real", np.dtype(np.float64)),
    ColumnType("I", "i", "integer", np.dtype(np.int32)),
    ColumnType("L", "b", "logical", np.dtype(np.bool_)),
    ColumnType("S", "s", "text", np.dtype(object)),
)

BY_LETTER = {t.letter: t for t in COLUMN_TYPES}


def letter_of(values) -> str | None:
    """The letter of the column type an array read from a file has (text:
    an object array of str), or None."""
    if not isinstance(values, np.ndarray):
        return None
    for t in COLUMN_TYPES:
        if values.dtype == t.dtype:
            if t.letter == "S" and not all(type(s) is str for s in values.flat):
                return None
            return t.letter
    return None
