"""Drop-in replacements for ASE's ``primitive_neighbor_list`` and ``neighbor_list``.

Same signatures, same pairs and same return types as ``ase.neighborlist``;
the work is done by the compiled module ``brellix._pairgrid``. Pairs come
ordered by ``i`` and, for one ``i``, in a fixed search order (ASE's order of
``j`` within one ``i`` depends on NumPy's unstable sort), and every result is
bit for bit reproducible.
"""

from __future__ import annotations

import numpy as np

from . import _pairgrid

__all__ = ["primitive_neighbor_list", "neighbor_list"]

_QUANTITY_INDEX = {"i": 0, "j": 1, "d": 2, "D": 3, "S": 4}


def _float64(array):
    """A float64 ndarray of the input, without a copy when it already is one."""
    return np.asarray(array, dtype=np.float64)


def _atomic_number(key):
    if isinstance(key, str):
        from ase.data import atomic_numbers

        return atomic_numbers[key]
    return int(key)


def primitive_neighbor_list(quantities, pbc, cell, positions, cutoff, numbers=None,
                            self_interaction=False, use_scaled_positions=False, max_nbins=1e6):
    """Compute a neighbor list for an atomic configuration.

    Parameters
    ----------
    quantities : str
        Any of "i", "j", "d", "D", "S", in any order and number: first atom
        index, second atom index, distance, distance vector and cell shift.
    pbc : sequence of three bool
        Periodic boundary conditions along the three cell vectors.
    cell : (3, 3) array_like
        Unit cell vectors, one per row.
    positions : (N, 3) array_like
        Cartesian positions, or fractional ones with ``use_scaled_positions``.
    cutoff : float, dict or (N,) array_like
        A single distance; a dict from pairs of atomic numbers or element
        symbols to distances (needs ``numbers``); or a radius per atom, where
        atoms i and j are neighbors when ``d < cutoff[i] + cutoff[j]``.
    numbers : (N,) array_like of int, optional
        Atomic numbers, for a dict ``cutoff``.
    self_interaction : bool
        Include each atom paired with itself at zero shift.
    use_scaled_positions : bool
        ``positions`` are fractional coordinates.
    max_nbins : int
        Upper bound on the number of spatial bins.

    Returns
    -------
    numpy.ndarray or tuple of numpy.ndarray
        One array per character of ``quantities`` (a single array for a
        single character): int64 ``i``, ``j`` and (n, 3) ``S``, float64 ``d``
        and (n, 3) ``D``.
    """
    for q in quantities:
        if q not in _QUANTITY_INDEX:
            raise ValueError("Unsupported quantity specified.")
    pbc = [bool(p) for p in np.broadcast_to(pbc, 3)]
    cell = _float64(cell)
    positions = _float64(positions).reshape(-1, 3)
    max_nbins = int(max_nbins)
    self_interaction = bool(self_interaction)
    use_scaled_positions = bool(use_scaled_positions)
    if not use_scaled_positions and len(positions) and abs(np.linalg.det(cell)) < 1e-15:
        # ASE accepts cells with missing vectors; fill them in orthogonally, as
        # ase.Atoms.get_cell(complete=True) does (positions stay Cartesian).
        from ase.geometry import complete_cell

        cell = _float64(complete_cell(cell))

    common = (self_interaction, use_scaled_positions, max_nbins)
    if isinstance(cutoff, dict):
        if numbers is None:
            result = _pairgrid.primitive_neighbor_list_nx(pbc, cell, positions,
                                                          float(max(cutoff.values())), *common)
        else:
            zi = [_atomic_number(a) for a, _ in cutoff]
            zj = [_atomic_number(b) for _, b in cutoff]
            cuts = [float(c) for c in cutoff.values()]
            result = _pairgrid.primitive_neighbor_list_dict_nx(
                pbc, cell, positions, np.asarray(numbers, dtype=np.int64), zi, zj, cuts, *common)
    elif np.isscalar(cutoff):
        result = _pairgrid.primitive_neighbor_list_nx(pbc, cell, positions, float(cutoff), *common)
    else:
        result = _pairgrid.primitive_neighbor_list_radii_nx(pbc, cell, positions,
                                                            _float64(cutoff).reshape(-1), *common)
    values = tuple(result[_QUANTITY_INDEX[q]] for q in quantities)
    return values[0] if len(values) == 1 else values


def neighbor_list(quantities, a, cutoff, self_interaction=False, max_nbins=1e6):
    """Compute a neighbor list for an ``ase.Atoms`` object.

    Parameters
    ----------
    quantities : str
        Any of "i", "j", "d", "D", "S" (see ``primitive_neighbor_list``).
    a : ase.Atoms
        The atoms; their cell is completed with orthogonal vectors where it
        has none, and their periodic boundary conditions apply.
    cutoff : float, dict or (N,) array_like
        As in ``primitive_neighbor_list``.
    self_interaction : bool
        Include each atom paired with itself at zero shift.
    max_nbins : int
        Upper bound on the number of spatial bins.

    Returns
    -------
    numpy.ndarray or tuple of numpy.ndarray
        As in ``primitive_neighbor_list``.
    """
    return primitive_neighbor_list(quantities, a.pbc, a.get_cell(complete=True), a.positions,
                                   cutoff, numbers=a.numbers, self_interaction=self_interaction,
                                   max_nbins=max_nbins)
