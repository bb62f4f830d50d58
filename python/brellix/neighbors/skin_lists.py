"""Neighbor lists kept across MD steps: ASE's ``NeighborList`` contract on
brellix's search.

``NeighborList`` keeps ASE's contract by default, down to ``.nl``: its
primitive is a subclass of ASE's own ``PrimitiveNeighborList`` (the default)
or ``NewPrimitiveNeighborList`` whose ``build`` fills the same attributes
from brellix's search (the pairs within ``cutoffs[i] + cutoffs[j] +
2 * skin`` of the positions of the last build, the same end of each pair
in a half list, the same rebuild rule, ``update`` return value and
``nupdates``). ``patch_ase()`` puts these builds into ASE's own classes.
``exact=True`` keeps only the pairs within the cutoffs at the positions of
the last ``update``.

A build computes everything before it changes the list, so that a failed
``update`` leaves the previous list usable.
"""

from __future__ import annotations

import math

import ase
import numpy as np
from ase.cell import Cell
from ase.geometry import minkowski_reduce, wrap_positions
from ase.neighborlist import (
    NeighborList as _AseNeighborList,
    NewPrimitiveNeighborList as _AseNew,
    PrimitiveNeighborList as _AseOld,
    natural_cutoffs,
)

from ..arguments import thread_count
from .ase_order import ase_pair_order
from .single import primitive_neighbor_list

# ASE before 3.30 built PrimitiveNeighborList's full list atom by atom
# (each atom's pairs, then for every other atom in index order the pairs it
# holds with this one); 3.30 sorts one flat array of pairs by first atom.
_REVERSED_BY_ATOM = tuple(int(part) for part in ase.__version__.split(".")[:2]) < (3, 30)

__all__ = ["NeighborList", "build_neighbor_list", "PrimitiveNeighborList",
           "NewPrimitiveNeighborList"]


def _checked_skin(skin) -> float:
    skin = float(skin)
    if not (math.isfinite(skin) and skin >= 0.0):
        raise ValueError(f"skin must be a finite distance of 0 or more, got {skin!r}")
    return skin


def _pairs(nl, pbc, cell, positions, scaled, numbers=None):
    """i, j, S of the pairs within nl.cutoffs[i] + nl.cutoffs[j] (the
    cutoffs already hold the skin), both ways."""
    return primitive_neighbor_list("ijS", pbc, cell, positions, nl.cutoffs, numbers=numbers,
                                   self_interaction=nl.self_interaction,
                                   use_scaled_positions=scaled,
                                   n_threads=getattr(nl, "n_threads", None))


def _checked_threads(n_threads):
    """n_threads as given (None: chosen by the work), once thread_count
    has accepted it: a wrong one fails here, not at the first update."""
    if n_threads is not None:
        thread_count(n_threads)
    return n_threads


def _first_neighbors(natoms, first):
    """Where each atom's pairs start in a list ordered by first atom (and the
    end last), as ASE's first_neighbors gives it."""
    return np.searchsorted(first, np.arange(natoms + 1)).astype(int)


def build_new(self, pbc, cell, positions, numbers=None):
    """NewPrimitiveNeighborList.build on brellix's search: the same
    attributes, with the same pairs, the same end of each pair kept, and in
    ASE's order (that of ASE's primitive_neighbor_list, rebuilt)."""
    pbc_copy = np.array(pbc, copy=True)
    cell_copy = np.array(cell, copy=True)
    positions_copy = np.array(positions, copy=True)
    first, second, offsets = _pairs(self, pbc, cell, positions, self.use_scaled_positions,
                                    numbers)
    order = ase_pair_order(first, second, offsets, pbc, cell, positions, self.cutoffs,
                           self.self_interaction, self.use_scaled_positions)
    first, second, offsets = first[order], second[order], offsets[order]
    if len(positions) > 0 and not self.bothways:
        x, y, z = offsets.T
        keep = (x > 0) | ((x == 0) & ((y > 0) | ((y == 0) & (z > 0))))
        keep |= (first <= second) & (offsets == 0).all(axis=1)
        first, second, offsets = first[keep], second[keep], offsets[keep]
    if len(positions) > 0 and self.sorted:
        order = np.argsort(first * len(first) + second)  # ASE's sort, on ASE's array
        first, second, offsets = first[order], second[order], offsets[order]
    first_neigh = _first_neighbors(len(positions), first)
    self.pbc, self.cell, self.positions = pbc_copy, cell_copy, positions_copy
    self.pair_first, self.pair_second, self.offset_vec = first, second, offsets
    self.first_neigh = first_neigh
    self.nupdates += 1


def build_old(self, pbc, cell, coordinates):
    """PrimitiveNeighborList.build on brellix's search: the same attributes
    (per-atom neighbors and displacements), the same pairs, for a half
    list the same end of each pair (ASE's, chosen by the offset in the
    Minkowski-reduced cell between wrapped positions), and each atom's
    neighbors in ASE's order, so that sums over them (EMT, Lennard-Jones,
    Morse) give ASE's bits.

    ASE's order: it visits the images n of the reduced cell in the half
    space (n1 > 0, or n1 == 0 and (n2, n3) after (0, 0)) in lexicographic
    order, and for each finds every atom's neighbors as a sorted list of
    indices; a full list then appends each pair reversed, and a stable sort
    by first atom groups them. So an atom's neighbors come by (its own
    pairs first, then the reversed ones; image n, -n for a reversed pair;
    the other atom's index). Before ASE 3.30 the reversed pairs were
    appended atom by atom, so they come by (the other atom's index, image)."""
    pbc = np.array(pbc, copy=True)
    cell = Cell(cell)
    coordinates = np.array(coordinates, copy=True)
    if len(self.cutoffs) != len(coordinates):
        raise ValueError(f"Wrong number of cutoff radii: {len(self.cutoffs)} != "
                         f"{len(coordinates)}")
    natoms = len(coordinates)
    neighbors: list = []
    displacements: list = []
    if natoms:
        positions0 = cell.cartesian_positions(coordinates) if self.use_scaled_positions \
            else coordinates
        first, second, offsets = _pairs(self, pbc, cell.array, positions0, False)
        rcell, op = minkowski_reduce(cell, pbc)
        wrapped = wrap_positions(positions0, rcell, pbc=pbc, eps=0)
        shift = cell.scaled_positions(wrapped - positions0).round().astype(int)
        inverse = np.rint(np.linalg.inv(op)).astype(int)
        n = (offsets - shift[second] + shift[first]) @ inverse
        n1, n2, n3 = n.T
        forward = (n1 > 0) | ((n1 == 0) & ((n2 > 0) | ((n2 == 0) & (n3 > 0))))
        zero = (n == 0).all(axis=1)
        forward |= zero & ((second >= first) if self.self_interaction else (second > first))
        if not self.bothways:
            first, second, offsets, n = first[forward], second[forward], offsets[forward], \
                n[forward]
            forward = np.ones(len(first), dtype=bool)
        # the image a pair was found in: its own, or its reverse's
        image = np.where(forward[:, None], n, -n)
        keys = [second, image[:, 2], image[:, 1], image[:, 0]]
        if _REVERSED_BY_ATOM:  # the other atom's index ranks a reversed pair before its image
            keys.append(np.where(forward, 0, second))
        order = np.lexsort((*keys, ~forward, first))
        first, second, offsets = first[order], second[order], offsets[order]
        if self.sorted:
            order = np.lexsort((offsets[:, 2], offsets[:, 1], offsets[:, 0], second, first))
            first, second, offsets = first[order], second[order], offsets[order]
        splits = _first_neighbors(natoms, first)[1:-1]
        neighbors = np.split(second.astype(int), splits)
        displacements = np.split(offsets.astype(int).reshape(-1, 3), splits)
    self.pbc, self.cell, self.coordinates = pbc, cell, coordinates
    self.neighbors, self.displacements = neighbors, displacements
    self.nupdates += 1


class PrimitiveNeighborList(_AseOld):
    """ASE's PrimitiveNeighborList, built by brellix's search."""

    def __init__(self, cutoffs, skin=0.3, sorted=False, self_interaction=True, bothways=False,
                 use_scaled_positions=False, n_threads=None):
        super().__init__(cutoffs, _checked_skin(skin), sorted, self_interaction, bothways,
                         use_scaled_positions)
        self.n_threads = _checked_threads(n_threads)

    build = build_old


class NewPrimitiveNeighborList(_AseNew):
    """ASE's NewPrimitiveNeighborList, built by brellix's search."""

    def __init__(self, cutoffs, skin=0.3, sorted=False, self_interaction=True, bothways=False,
                 use_scaled_positions=False, n_threads=None):
        super().__init__(cutoffs, _checked_skin(skin), sorted, self_interaction, bothways,
                         use_scaled_positions)
        self.n_threads = _checked_threads(n_threads)

    build = build_new


class _ExactList:
    """The list of NeighborList(exact=True): pairs searched once within
    cutoffs[i] + cutoffs[j] + skin and kept while no atom has moved more
    than skin / 2 (then no pair can have come closer by more than skin) and
    the cell, pbc and number of atoms stay the same; get_neighbors gives
    exactly the neighbors within cutoffs[i] + cutoffs[j] at the positions
    of the last update."""

    def __init__(self, cutoffs, skin, sorted, self_interaction, bothways, n_threads):
        self.cutoffs = np.asarray(cutoffs, dtype=np.float64)
        self.skin = skin
        self.sorted = sorted
        self.self_interaction = self_interaction
        self.bothways = bothways
        self.use_scaled_positions = False
        self.n_threads = _checked_threads(n_threads)
        self.nupdates = 0  # searches done so far
        self._built: tuple | None = None  # (pbc, cell, positions) of the last search
        self._positions = np.zeros((0, 3))

    def update(self, pbc, cell, positions):
        pbc, cell = np.array(pbc, dtype=bool), np.array(cell, dtype=np.float64)
        positions = np.array(positions, dtype=np.float64)
        if self._built is not None:
            old_pbc, old_cell, old_positions = self._built
            if (old_pbc == pbc).all() and old_positions.shape == positions.shape and \
                    (old_cell == cell).all():
                moved = ((positions - old_positions) ** 2).sum(axis=1)
                if not len(moved) or moved.max() <= (self.skin / 2) ** 2:
                    self._positions = positions
                    return False
        self._build(pbc, cell, positions)
        self._positions = positions
        return True

    def _build(self, pbc, cell, positions):
        if len(self.cutoffs) != len(positions):
            raise ValueError(f"cutoffs has {len(self.cutoffs)} entries for "
                             f"{len(positions)} atoms")
        i, j, S = primitive_neighbor_list("ijS", pbc, cell, positions,
                                          self.cutoffs + self.skin / 2,
                                          self_interaction=self.self_interaction,
                                          n_threads=self.n_threads,
                                          bothways=True)
        if not self.bothways and len(i):
            x, y, z = S.T
            keep = ((x > 0) | ((x == 0) & ((y > 0) | ((y == 0) & (z > 0))))) | \
                ((i <= j) & (S == 0).all(axis=1))
            i, j, S = i[keep], j[keep], S[keep]
        if self.sorted and len(i):
            order = np.lexsort((S[:, 2], S[:, 1], S[:, 0], j, i))
            i, j, S = i[order], j[order], S[order]
        self._j, self._S = j, S
        self._first = np.searchsorted(i, np.arange(len(positions) + 1))
        self._built = (pbc, cell, positions)
        self.nupdates += 1

    def get_neighbors(self, a):
        a = range(len(self._first) - 1)[a]  # a negative index counts from the end
        start, stop = self._first[a], self._first[a + 1]
        j, S = self._j[start:stop], self._S[start:stop]
        assert self._built is not None
        cell = self._built[1]
        # D and d in the search's order of operations, so that a pair at
        # the cutoff to the last bit is kept or left exactly as the search
        # keeps or leaves it (and both ends of a pair alike)
        shift = (S[:, :1] * cell[0] + S[:, 1:2] * cell[1]) + S[:, 2:] * cell[2]
        D = shift + (self._positions[j] - self._positions[a])
        d = np.sqrt((D[:, 0] * D[:, 0] + D[:, 1] * D[:, 1]) + D[:, 2] * D[:, 2])
        keep = d < self.cutoffs[a] + self.cutoffs[j]
        return j[keep], S[keep]


_OURS = {_AseOld: PrimitiveNeighborList, _AseNew: NewPrimitiveNeighborList}


class NeighborList(_AseNeighborList):
    """ASE's ``NeighborList`` (``ase.neighborlist.NeighborList``) on brellix's
    search.

    By default it keeps ASE's contract: the pairs within ``cutoffs[i] +
    cutoffs[j] + 2 * skin`` of the positions at the last rebuild, rebuilt
    when an atom has moved more than ``skin`` or the cell or pbc changed;
    ``update`` returns whether it rebuilt, ``nupdates`` counts the
    rebuilds, a half list keeps the end of each pair that ``primitive``
    (ASE's ``PrimitiveNeighborList`` or ``NewPrimitiveNeighborList``, or
    brellix's subclasses of them) keeps, and ``.nl`` is that primitive with
    its arrays. Another ``primitive`` class is used as it is.

    Parameters
    ----------
    cutoffs, skin, sorted, self_interaction, bothways, primitive
        As in ASE. ``skin`` must be a finite distance of 0 or more.
    exact : bool
        Keyword only. Return exactly the neighbors within ``cutoffs[i] +
        cutoffs[j]`` at the positions of the last ``update`` (filtered from a
        list searched within ``cutoffs[i] + cutoffs[j] + skin`` and kept
        while no atom has moved more than ``skin / 2``), never the extra
        ones of the skin; ``nupdates`` counts the searches.
    n_threads : int, optional
        Keyword only: threads for the search, as in
        ``primitive_neighbor_list``.
    """

    def __init__(self, cutoffs, skin=0.3, sorted=False, self_interaction=True, bothways=False,
                 primitive=_AseOld, *, exact=False, n_threads=None):
        skin = _checked_skin(skin)
        if exact:
            self.nl = _ExactList(cutoffs, skin, sorted, self_interaction, bothways, n_threads)
            return
        primitive = _OURS.get(primitive, primitive)
        if primitive in _OURS.values():
            self.nl = primitive(cutoffs, skin, sorted, self_interaction=self_interaction,
                                bothways=bothways, n_threads=n_threads)
        else:
            self.nl = primitive(cutoffs, skin, sorted, self_interaction=self_interaction,
                                bothways=bothways)

    def get_connectivity_matrix(self, sparse=True):
        """As ASE's: int8 (N, N), 1 where j is a neighbor of i; a SciPy
        ``dok_matrix`` when ``sparse``, else a NumPy array."""
        nl = self.nl
        if nl.nupdates <= 0:
            raise RuntimeError("Must call update(atoms) on your neighborlist first!")
        natoms = len(nl.cutoffs)
        if isinstance(nl, NewPrimitiveNeighborList):
            i, j = nl.pair_first, nl.pair_second
        else:
            neighbors = nl.neighbors if isinstance(nl, PrimitiveNeighborList) else \
                [nl.get_neighbors(a)[0] for a in range(natoms)]
            counts = [len(n) for n in neighbors]
            i = np.repeat(np.arange(natoms), counts)
            j = np.concatenate(neighbors) if neighbors else np.zeros(0, int)
        if not sparse:
            matrix = np.zeros((natoms, natoms), dtype=np.int8)
            matrix[i, j] = 1
            return matrix
        from scipy import sparse as sp

        ones = np.ones(len(i), dtype=np.int8)
        coo = sp.coo_matrix((ones, (i, j)), shape=(natoms, natoms))
        coo.sum_duplicates()
        coo.data[:] = 1
        return coo.todok()


def build_neighbor_list(atoms, cutoffs=None, **kwargs):
    """ASE's ``build_neighbor_list`` with brellix's ``NeighborList``: a list
    made with ``NeighborList(cutoffs, **kwargs)`` (``natural_cutoffs(atoms)``
    by default) and updated with ``atoms``."""
    if cutoffs is None:
        cutoffs = natural_cutoffs(atoms)
    nl = NeighborList(cutoffs, **kwargs)
    nl.update(atoms)
    return nl
