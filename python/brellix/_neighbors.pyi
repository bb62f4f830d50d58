from collections.abc import Sequence
from typing import Any, SupportsIndex

import numpy as np
import numpy.typing as npt

__all__ = [
    "neighbor_list",
    "neighbor_list_radii",
    "neighbor_list_pairs",
    "neighbor_list_batch",
    "neighbor_list_frames",
]

class InternalError(BaseException): ...

def neighbor_list(
    pbc: Sequence[bool],
    cell: npt.NDArray[np.float64],
    positions: npt.NDArray[np.float64],
    cutoff: float,
    quantities: str = "ijdDS",
    self_interaction: bool = False,
    use_scaled_positions: bool = False,
    max_nbins: SupportsIndex | None = None,
    n_threads: SupportsIndex = 1,
    threads_by_work: bool = False,
    bothways: bool = True,
    max_neighbors: SupportsIndex | None = None,
    ase_distance_test: bool = False,
) -> tuple[np.ndarray, ...]: ...
def neighbor_list_radii(
    pbc: Sequence[bool],
    cell: npt.NDArray[np.float64],
    positions: npt.NDArray[np.float64],
    radii: npt.NDArray[np.float64],
    quantities: str = "ijdDS",
    self_interaction: bool = False,
    use_scaled_positions: bool = False,
    max_nbins: SupportsIndex | None = None,
    n_threads: SupportsIndex = 1,
    threads_by_work: bool = False,
    bothways: bool = True,
    max_neighbors: SupportsIndex | None = None,
) -> tuple[np.ndarray, ...]: ...
def neighbor_list_pairs(
    pbc: Sequence[bool],
    cell: npt.NDArray[np.float64],
    positions: npt.NDArray[np.float64],
    numbers: npt.NDArray[np.int64],
    zi_keys: Sequence[int],
    zj_keys: Sequence[int],
    cutoff_vals: Sequence[float],
    quantities: str = "ijdDS",
    self_interaction: bool = False,
    use_scaled_positions: bool = False,
    max_nbins: SupportsIndex | None = None,
    n_threads: SupportsIndex = 1,
    threads_by_work: bool = False,
    bothways: bool = True,
    max_neighbors: SupportsIndex | None = None,
) -> tuple[np.ndarray, ...]: ...
def neighbor_list_batch(
    systems: Sequence[tuple[Any, ...]],
    cutoff: float | None | tuple[Sequence[int], Sequence[int], Sequence[float]],
    quantities: str = "ijdDS",
    self_interaction: bool = False,
    max_nbins: SupportsIndex | None = None,
    n_threads: SupportsIndex = 1,
    ase_distance_test: bool = False,
    bothways: bool = True,
    max_neighbors: SupportsIndex | None = None,
) -> tuple[tuple[np.ndarray, ...], npt.NDArray[np.int64]]: ...
def neighbor_list_frames(
    pbc: npt.NDArray[np.bool_],
    cell: npt.NDArray[np.float64],
    positions: npt.NDArray[np.float64],
    offsets: npt.NDArray[np.int64],
    cutoff: float | None | tuple[Sequence[int], Sequence[int], Sequence[float]],
    radii: npt.NDArray[np.float64] | None = None,
    numbers: npt.NDArray[np.int64] | None = None,
    quantities: str = "ijdDS",
    self_interaction: bool = False,
    max_nbins: SupportsIndex | None = None,
    n_threads: SupportsIndex = 1,
    ase_distance_test: bool = False,
    bothways: bool = True,
    max_neighbors: SupportsIndex | None = None,
) -> tuple[tuple[np.ndarray, ...], npt.NDArray[np.int64], npt.NDArray[np.int64]]: ...
