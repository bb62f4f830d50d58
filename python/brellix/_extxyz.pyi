from collections.abc import Callable, Sequence
from typing import Any, SupportsIndex, TypeAlias

import numpy as np
import numpy.typing as npt
from typing_extensions import Buffer

__all__ = ["format_atoms", "format_frames", "scan_frames", "parse_frames", "parse_columns"]

class InternalError(BaseException): ...

def format_atoms(
    sym_codepoints: npt.NDArray[np.uint32],
    sym_width: SupportsIndex,
    float_mat: npt.NDArray[np.float64],
    int_mat: npt.NDArray[np.int64],
    bool_mat: npt.NDArray[np.uint8],
    col_types: bytes | list[int],
    nan_text: str = "nan",
) -> str: ...

_Column: TypeAlias = tuple[str, str, npt.NDArray[Any]]
_Comment: TypeAlias = str | tuple[npt.NDArray[np.float64], dict[str, Any]]
_Frame: TypeAlias = str | tuple[_Comment, Sequence[_Column]]

def format_frames(
    frames: Sequence[_Frame],
    n_threads: SupportsIndex = 1,
    fallback: Callable[[int], str] | None = None,
    rows_per_task: SupportsIndex = 4096,
) -> list[npt.NDArray[np.uint8]]: ...

def scan_frames(
    data: Buffer, final: bool, first_line: SupportsIndex
) -> tuple[npt.NDArray[np.int64], int, int]: ...
def parse_frames(
    data: Buffer,
    table: npt.NDArray[np.int64],
    symbols: Sequence[str],
    n_threads: SupportsIndex = 1,
) -> list[
    tuple[
        dict[str, Any],
        npt.NDArray[np.int64],
        npt.NDArray[np.float64],
        dict[str, npt.NDArray[Any]],
        npt.NDArray[np.float64],
        npt.NDArray[np.bool_],
    ]
    | None
]: ...
def parse_columns(
    data: Buffer,
    table: npt.NDArray[np.int64],
    symbols: Sequence[str],
    n_threads: SupportsIndex = 1,
) -> dict[str, Any]: ...
