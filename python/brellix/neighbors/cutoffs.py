"""Lists at several cutoffs (``brellix.neighborlist``'s ``neighbor_lists``):
a model with a short-range and a long-range part needs two or three lists of
the same structure.

Each cutoff has its own search. One search at the largest cutoff, filtered
down to the others, was measured and is slower: the pairs a short cutoff
drops are most of the long list (at 3 and 6 A, seven in eight), so testing
and copying them costs more than the short search itself, which visits only
its own pairs (fcc Cu, 32,000 atoms, 3 and 6 A, one thread: one search
filtered 170-200 ms, two searches 116 ms). A search also orders the pairs
of one atom by its own bins, so only a search of its own gives a cutoff the
order of a separate call."""

from __future__ import annotations

import numpy as np

from .single import as_float64, check_arguments, check_quantities, neighbor_list

__all__ = ["neighbor_lists"]


def neighbor_lists(quantities, a, cutoffs, self_interaction=False, max_nbins=1e6, *,
                   n_threads=None, bothways=True):
    """Neighbor lists of one ``ase.Atoms`` at several cutoffs.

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
        One result per cutoff, in the order given, each what
        ``neighbor_list(quantities, a, cutoff, ...)`` returns: the same
        pairs, order and bits. Every cutoff is checked before the first
        search, so a bad one raises before any work is done.
    """
    check_quantities(quantities)
    cutoffs = list(cutoffs)
    numbers = np.asarray(a.numbers)
    positions, cell = as_float64(a.positions), as_float64(a.get_cell(complete=True))
    for cutoff in cutoffs:  # each raises what a separate call raises
        check_arguments(positions, cell, cutoff, numbers, int(max_nbins))
    return [neighbor_list(quantities, a, cutoff, self_interaction, max_nbins,
                          n_threads=n_threads, bothways=bothways) for cutoff in cutoffs]
