"""Cell-list neighbor lists (compiled)."""

from collections.abc import Sequence
from typing import SupportsFloat, SupportsIndex

import numpy as np
import numpy.typing as npt

__all__ = [
    "primitive_neighbor_list_nx",
    "primitive_neighbor_list_radii_nx",
    "primitive_neighbor_list_dict_nx",
]

class InternalError(BaseException): ...

_Result = tuple[
    npt.NDArray[np.int64],    # i
    npt.NDArray[np.int64],    # j
    npt.NDArray[np.float64],  # d
    npt.NDArray[np.float64],  # D, (n, 3)
    npt.NDArray[np.int64],    # S, (n, 3)
]

def primitive_neighbor_list_nx(
    pbc: Sequence[bool | np.bool_],
    cell: npt.NDArray[np.float64],
    positions: npt.NDArray[np.float64],
    cutoff: SupportsFloat | SupportsIndex,
    self_interaction: bool | np.bool_ = False,
    use_scaled_positions: bool | np.bool_ = False,
    max_nbins: SupportsIndex = 1000000,
) -> _Result: ...
def primitive_neighbor_list_radii_nx(
    pbc: Sequence[bool | np.bool_],
    cell: npt.NDArray[np.float64],
    positions: npt.NDArray[np.float64],
    radii: npt.NDArray[np.float64],
    self_interaction: bool | np.bool_ = False,
    use_scaled_positions: bool | np.bool_ = False,
    max_nbins: SupportsIndex = 1000000,
) -> _Result: ...
def primitive_neighbor_list_dict_nx(
    pbc: Sequence[bool | np.bool_],
    cell: npt.NDArray[np.float64],
    positions: npt.NDArray[np.float64],
    numbers: npt.NDArray[np.int64],
    zi_keys: Sequence[SupportsIndex],
    zj_keys: Sequence[SupportsIndex],
    cutoff_vals: Sequence[SupportsFloat | SupportsIndex],
    self_interaction: bool | np.bool_ = False,
    use_scaled_positions: bool | np.bool_ = False,
    max_nbins: SupportsIndex = 1000000,
) -> _Result: ...
