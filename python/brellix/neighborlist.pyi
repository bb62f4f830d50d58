from collections.abc import Mapping, Sequence
from typing import Any, overload

import numpy as np
import numpy.typing as npt
from ase import Atoms
from ase.neighborlist import (
    NeighborList as _AseNeighborList,
    NewPrimitiveNeighborList as _AseNewPrimitive,
    PrimitiveNeighborList as _AsePrimitive,
)

from brellix.io import FrameColumns

__all__ = ["primitive_neighbor_list", "neighbor_list", "neighbor_list_batch", "neighbor_lists",
           "NeighborList",
           "build_neighbor_list", "PrimitiveNeighborList", "NewPrimitiveNeighborList"]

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
    max_neighbors: int | None = None,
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
    max_neighbors: int | None = None,
) -> np.ndarray | tuple[np.ndarray, ...]: ...

@overload
def neighbor_list_batch(
    quantities: str,
    images: FrameColumns,
    cutoff: _Cutoff | Sequence[npt.ArrayLike],
    self_interaction: bool = False,
    max_nbins: float = 1e6,
    *,
    n_threads: int | None = None,
    concatenate: bool = False,
    bothways: bool = True,
    max_neighbors: int | None = None,
) -> dict[str, np.ndarray]: ...
@overload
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
    max_neighbors: int | None = None,
) -> list[Any] | dict[str, np.ndarray]: ...
@overload
def neighbor_list_batch(
    quantities: str,
    images: np.ndarray,
    cells: npt.ArrayLike,
    pbc: npt.ArrayLike,
    ptr: npt.ArrayLike,
    cutoff: _Cutoff,
    self_interaction: bool = False,
    *,
    numbers: npt.ArrayLike | None = None,
    n_threads: int | None = None,
    bothways: bool = True,
    max_neighbors: int | None = None,
) -> dict[str, np.ndarray]: ...

def neighbor_lists(
    quantities: str,
    a: Atoms,
    cutoffs: Sequence[_Cutoff],
    self_interaction: bool = False,
    max_nbins: float = 1e6,
    *,
    n_threads: int | None = None,
    bothways: bool = True,
) -> list[Any]: ...

class PrimitiveNeighborList(_AsePrimitive):
    n_threads: int | None
    def __init__(
        self,
        cutoffs: npt.ArrayLike,
        skin: float = 0.3,
        sorted: bool = False,
        self_interaction: bool = True,
        bothways: bool = False,
        use_scaled_positions: bool = False,
        n_threads: int | None = None,
    ) -> None: ...

class NewPrimitiveNeighborList(_AseNewPrimitive):
    n_threads: int | None
    def __init__(
        self,
        cutoffs: npt.ArrayLike,
        skin: float = 0.3,
        sorted: bool = False,
        self_interaction: bool = True,
        bothways: bool = False,
        use_scaled_positions: bool = False,
        n_threads: int | None = None,
    ) -> None: ...

class NeighborList(_AseNeighborList):
    nl: Any
    def __init__(
        self,
        cutoffs: npt.ArrayLike,
        skin: float = 0.3,
        sorted: bool = False,
        self_interaction: bool = True,
        bothways: bool = False,
        primitive: type = ...,
        *,
        exact: bool = False,
        n_threads: int | None = None,
    ) -> None: ...
    def get_connectivity_matrix(self, sparse: bool = True) -> Any: ...

def build_neighbor_list(
    atoms: Atoms, cutoffs: npt.ArrayLike | None = None, **kwargs: Any
) -> NeighborList: ...
