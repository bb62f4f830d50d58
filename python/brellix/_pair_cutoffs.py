"""Lists at several cutoffs from one search (``brellix.neighborlist``'s
``neighbor_lists``): a model with a short-range and a long-range part needs
two or three lists of the same structure."""

from __future__ import annotations

import numpy as np

from ._pair_search import (
    _atomic_number,
    _check_arguments,
    _check_quantities,
    _float64,
    neighbor_list,
)

__all__ = ["neighbor_lists"]


def _reach(cutoff, numbers):
    """The distance a separate call searches to, and the test it applies to
    each pair (i, j, d), as arrays."""
    if isinstance(cutoff, dict):
        table = {}
        for (a, b), c in cutoff.items():
            za, zb = _atomic_number(a), _atomic_number(b)
            table[(za, zb)] = table[(zb, za)] = float(c)
        # the search distance of a separate call: every value, NaN ignored
        values = [float(c) for c in cutoff.values() if not np.isnan(float(c))]
        species = np.unique(numbers)
        lookup = {z: k for k, z in enumerate(species)}
        matrix = np.full((len(species), len(species)), np.nan)
        for (za, zb), c in table.items():
            if za in lookup and zb in lookup:
                matrix[lookup[za], lookup[zb]] = c
        index = np.searchsorted(species, numbers)
        return (max(values) if values else -np.inf,
                lambda i, j, d: d < matrix[index[i], index[j]])
    if np.isscalar(cutoff):
        c = float(cutoff)  # type: ignore[arg-type]
        return c, lambda i, j, d: d < c
    radii = _float64(cutoff).reshape(-1)
    if not radii.size or np.isnan(radii).all():  # no radius: no pair
        return -np.inf, lambda i, j, d: np.zeros(len(d), dtype=bool)
    largest = float(np.nanmax(radii))
    return largest + largest, lambda i, j, d: d < radii[i] + radii[j]


def neighbor_lists(quantities, a, cutoffs, self_interaction=False, max_nbins=1e6, *,
                   n_threads=None, bothways=True):
    """Neighbor lists of one ``ase.Atoms`` at several cutoffs, from one search.

    Parameters
    ----------
    quantities : str
        Any of "i", "j", "d", "D", "S", as in ``neighbor_list``.
    a : ase.Atoms
        The atoms.
    cutoffs : sequence
        The cutoffs, each of any form ``neighbor_list`` takes (a float, a
        dict of element pairs, a radius per atom).
    self_interaction, max_nbins, n_threads, bothways
        As in ``neighbor_list``.

    Returns
    -------
    list
        One result per cutoff, in the order given, each as ``neighbor_list``
        returns it: the same pairs with the same bits. Within one ``i`` the
        pairs come in the order of the search at the largest cutoff (a
        separate call orders them by its own bins).
    """
    _check_quantities(quantities)
    cutoffs = list(cutoffs)
    if not cutoffs:
        return []
    numbers = np.asarray(a.numbers)
    positions, cell = _float64(a.positions), _float64(a.get_cell(complete=True))
    for cutoff in cutoffs:  # each raises what a separate call raises
        _check_arguments(positions, cell, cutoff, numbers, int(max_nbins))
    reaches = [_reach(c, numbers) for c in cutoffs]
    largest = max(r for r, _ in reaches)
    if not np.isfinite(largest) or largest <= 0:  # no finite search: call by call
        return [neighbor_list(quantities, a, c, self_interaction, max_nbins,
                              n_threads=n_threads, bothways=bothways) for c in cutoffs]
    i, j, d, D, S = neighbor_list("ijdDS", a, largest, self_interaction, max_nbins,
                                  n_threads=n_threads, bothways=bothways)
    # The squared distance each separate search tested, by its operations.
    q = (D[:, 0] * D[:, 0] + D[:, 1] * D[:, 1]) + D[:, 2] * D[:, 2]
    values = {"i": i, "j": j, "d": d, "D": D, "S": S}
    out = []
    for reach, test in reaches:
        keep = np.flatnonzero((q < reach * reach) & test(i, j, d))
        picked = tuple(values[name][keep] for name in quantities)
        out.append(picked[0] if len(picked) == 1 else picked)
    return out
