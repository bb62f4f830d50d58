from collections.abc import Mapping, Sequence
from typing import Any

import numpy as np
import numpy.typing as npt
from ase import Atoms

__all__ = ["primitive_neighbor_list", "neighbor_list", "neighbor_list_batch", "NeighborList"]

_Cutoff = float | Mapping[tuple[int | str, int | str], float] | npt.ArrayLike

def primitive_neighbor_list(
    quantities: str,
    pbc: Sequence[bool] | npt.ArrayLike,
    cell: npt.ArrayLike,
    positions: npt.ArrayLike,
    cutoff: _Cutoff,
    numbers: npt.ArrayLike | None = None,
    self_interaction: bool = False,
    use_scaled_positions: bool = False,
    max_nbins: float = 1e6,
    *,
    n_threads: int | None = None,
    bothways: bool = True,
) -> np.ndarray | tuple[np.ndarray, ...]: ...
def neighbor_list(
    quantities: str,
    a: Atoms,
    cutoff: _Cutoff,
    self_interaction: bool = False,
    max_nbins: float = 1e6,
    *,
    n_threads: int | None = None,
    bothways: bool = True,
) -> np.ndarray | tuple[np.ndarray, ...]: ...

def neighbor_list_batch(
    quantities: str,
    images: Sequence[Atoms],
    cutoff: _Cutoff | Sequence[npt.ArrayLike],
    self_interaction: bool = False,
    max_nbins: float = 1e6,
    *,
    n_threads: int | None = None,
    concatenate: bool = False,
    bothways: bool = True,
) -> list[Any] | dict[str, np.ndarray]: ...

class NeighborList:
    cutoffs: np.ndarray
    skin: float
    sorted: bool
    self_interaction: bool
    bothways: bool
    n_threads: int | None
    nupdates: int
    def __init__(
        self,
        cutoffs: npt.ArrayLike,
        skin: float = 0.3,
        sorted: bool = False,
        self_interaction: bool = True,
        bothways: bool = False,
        *,
        n_threads: int | None = None,
    ) -> None: ...
    def update(self, atoms: Atoms) -> bool: ...
    def get_neighbors(self, a: int) -> tuple[np.ndarray, np.ndarray]: ...
