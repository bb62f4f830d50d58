from typing import SupportsIndex

import numpy as np
import numpy.typing as npt

__all__ = ["format_atoms"]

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
