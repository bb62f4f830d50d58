"""Extended XYZ atom blocks (compiled)."""

from collections.abc import Sequence
from typing import SupportsIndex, TypedDict, type_check_only

import numpy as np
import numpy.typing as npt

__all__ = ["write_atoms_nx", "read_atom_lines_nx"]

class InternalError(BaseException): ...

# The dict read_atom_lines_nx returns; a name for type checkers only.
@type_check_only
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
