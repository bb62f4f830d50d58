"""Extended XYZ atom blocks (compiled)."""

from collections.abc import Sequence
from typing import SupportsIndex, TypedDict

import numpy as np
import numpy.typing as npt

__all__: list[str]

class InternalError(BaseException): ...

class AtomColumns(TypedDict):
    floats: npt.NDArray[np.float64]
    ints: npt.NDArray[np.int64]
    bools: npt.NDArray[np.uint8]
    strs: list[list[str]]

def write_atoms_nx(
    sym_codepoints: npt.NDArray[np.uint32],
    sym_width: SupportsIndex,
    float_mat: npt.NDArray[np.float64],
    int_mat: npt.NDArray[np.int64],
    bool_mat: npt.NDArray[np.uint8],
    col_types: bytes | bytearray | Sequence[SupportsIndex],
) -> str: ...
def read_atom_lines_nx(
    lines: Sequence[str],
    col_types: bytes | bytearray | Sequence[SupportsIndex],
) -> AtomColumns: ...
