"""Drop-in replacements for ASE's ``primitive_neighbor_list``,
``neighbor_list``, ``NeighborList`` and ``build_neighbor_list``.

Same signatures, same pairs and same return types as ``ase.neighborlist``;
the work is done by the compiled module ``brellix._neighbors``, on several
threads. Pairs come ordered by ``i`` and, for one ``i``, in a fixed search
order (ASE's order of ``j`` within one ``i`` depends on NumPy's unstable
sort), and every result is bit for bit reproducible.

Where ASE raises, these raise too, with ASE's exception class (a cell or
positions of the wrong shape, radii shorter than the atoms, a non-finite
or singular cell: numpy's ``LinAlgError``). Where no finite list answers
the call they raise ``ValueError`` instead of returning an empty one (an
infinite cutoff, or one so large against a periodic cell that the search
cannot finish), and ``MemoryError``, naming what the list needs, when the
pairs cannot fit in memory. Cells whose face distances overflow double
precision (entries above about 1e150) are handed to ASE's own search. A
long search stops with ``KeyboardInterrupt`` on Ctrl-C.

Beyond ASE: ``neighbor_list_batch`` (many structures in one call, on
several threads), ``neighbor_lists`` (several cutoffs in one call),
``bothways=False`` (half lists), ``max_neighbors`` (the nearest of each
atom) and ``n_threads``.
"""

from .neighbors.batch import neighbor_list_batch
from .neighbors.cutoffs import neighbor_lists
from .neighbors.single import neighbor_list, primitive_neighbor_list
from .neighbors.skin_lists import (
    NeighborList,
    NewPrimitiveNeighborList,
    PrimitiveNeighborList,
    build_neighbor_list,
)

__all__ = ["primitive_neighbor_list", "neighbor_list", "neighbor_list_batch", "neighbor_lists",
           "NeighborList",
           "build_neighbor_list", "PrimitiveNeighborList", "NewPrimitiveNeighborList"]
