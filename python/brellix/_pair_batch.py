"""Neighbor lists of many structures in one call (``brellix.neighborlist``'s
``neighbor_list_batch``): each structure checked as a single call checks
it, all of them searched by the compiled batch on several threads."""

from __future__ import annotations

from typing import Any

import numpy as np

from . import _neighbors
from ._gc import collector_paused
from ._pair_search import (
    _check_quantities,
    _checked_max_neighbors,
    _compiled_errors,
    _float64,
    _needs_ase,
    _pair_table,
    _prepared,
    _with_message,
    primitive_neighbor_list,
)
from ._threads import thread_count

__all__ = ["neighbor_list_batch"]


def neighbor_list_batch(quantities, images, cutoff, self_interaction=False, max_nbins=1e6, *,
                        n_threads=None, concatenate=False, bothways=True, max_neighbors=None):
    """Neighbor lists of many ``ase.Atoms`` in one call.

    Each structure gives what ``neighbor_list(quantities, atoms, cutoff)``
    gives (the same pairs, order and bits); the structures are spread over
    the threads, one structure per thread at a time, without the interpreter
    lock.

    Parameters
    ----------
    quantities : str
        Any of "i", "j", "d", "D", "S".
    images : sequence of ase.Atoms
        The structures.
    cutoff : float, dict or sequence of (N,) arrays
        One cutoff of any kind for all: a float; a dict of element pairs; or
        a radius per atom, one array per structure.
    self_interaction, max_nbins, n_threads, bothways, max_neighbors
        As in ``neighbor_list``.
    concatenate : bool
        Return one dict of arrays for the whole batch, as graph codes take
        it: each requested quantity over all pairs (``i`` and ``j`` counted
        from the batch's first atom), ``"structure"``, the structure of each
        pair, and ``"first_atom"``, the batch index of each structure's first
        atom (with the total atom count last).

    Returns
    -------
    list or dict
        One result per structure (as ``neighbor_list`` returns it), or the
        concatenated dict. The structures' arrays are views of one joined
        array per quantity, which stays in memory while any of them does.
    """
    # One joined list comes back (arrays for all pairs, structure after
    # structure, and each structure's pair count): the per-structure results
    # are views of it, and the concatenated form is it, i and j shifted.
    _check_quantities(quantities)
    wanted = quantities if not concatenate else "".join(dict.fromkeys(quantities))
    if int(max_nbins) < 0:
        raise ValueError(f"max_nbins must not be negative, got {int(max_nbins)}")
    radii = None
    if not isinstance(cutoff, dict) and not np.isscalar(cutoff):
        radii = [_float64(r).reshape(-1) for r in cutoff]
        if len(radii) != len(images):
            raise ValueError(f"{len(radii)} radius arrays for {len(images)} structures")
    # Each structure checked as a single call checks it, named in the error.
    systems: list[tuple[Any, ...]] = []
    via_ase = False
    for k, atoms in enumerate(images):
        own = cutoff if radii is None else radii[k]
        try:
            pbc, cell, positions, det = _prepared(atoms.pbc, atoms.cell.array, atoms.positions,
                                                  own, atoms.numbers, max_nbins, False)
            via_ase = via_ase or _needs_ase(pbc, cell, det, positions, own, False)
        except Exception as err:
            raise _with_message(err, f"images[{k}]: {err}") from None
        if radii is not None:
            systems.append((pbc, cell, positions, radii[k]))
        elif isinstance(cutoff, dict):
            systems.append((pbc, cell, positions, np.asarray(atoms.numbers, dtype=np.int64)))
        else:
            systems.append((pbc, cell, positions))
    threads = thread_count(n_threads)
    options = dict(self_interaction=bool(self_interaction), bothways=bool(bothways),
                   max_neighbors=_checked_max_neighbors(max_neighbors))
    if via_ase:  # a cell whose face distances leave double range: one by one
        results = _one_by_one(wanted, systems, cutoff, radii, threads, **options)
    else:
        form = (_pair_table(cutoff) if isinstance(cutoff, dict) else
                float(cutoff) if radii is None else None)
        with _compiled_errors():
            results = _neighbors.neighbor_list_batch(systems, form, quantities=wanted,
                                                     n_threads=threads,
                                                     ase_distance_test=radii is None
                                                     and not isinstance(cutoff, dict),
                                                     **options)
    arrays, counts = results
    if not concatenate:
        return _split_views(arrays, counts)
    first = np.zeros(len(images) + 1, dtype=np.int64)
    np.cumsum([len(a) for a in images], out=first[1:])
    out = {"structure": np.repeat(np.arange(len(images), dtype=np.int64), counts),
           "first_atom": first}
    for q, a in zip(wanted, arrays):
        out[q] = a + first[out["structure"]] if q in "ij" else a
    return out


def _one_by_one(wanted, systems, cutoff, radii, threads, **options):
    """The batch's (arrays, counts), each structure searched alone."""
    parts = []
    for k, (pbc, cell, positions, *rest) in enumerate(systems):
        own = radii[k] if radii is not None else cutoff
        numbers = rest[0] if isinstance(cutoff, dict) else None
        got = primitive_neighbor_list("i" + wanted, pbc, cell, positions, own, numbers,
                                      n_threads=threads, **options)
        parts.append(got if isinstance(got, tuple) else (got,))
    counts = np.array([len(p[0]) for p in parts], dtype=np.int64)
    arrays = tuple(np.concatenate([p[q + 1] for p in parts]) for q in range(len(wanted)))
    return arrays, counts


def _split_views(arrays, counts):
    """Each structure's slices of the joined arrays (views, no copy)."""
    ends = np.cumsum(counts).tolist()
    starts = [0] + ends[:-1]
    with collector_paused():  # tens of thousands of views and tuples
        if len(arrays) == 1:
            return [arrays[0][b:e] for b, e in zip(starts, ends)]
        return [tuple([a[b:e] for a in arrays]) for b, e in zip(starts, ends)]
