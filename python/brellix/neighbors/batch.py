"""Neighbor lists of many structures in one call (``brellix.neighborlist``'s
``neighbor_list_batch``): each structure checked as a single call checks
it, all of them searched by the compiled batch on several threads."""

from __future__ import annotations

import re
from types import SimpleNamespace
from typing import Any

import numpy as np
from ase.geometry import complete_cell

import brellix._neighbors as _neighbors

from ..arguments import thread_count
from ..collector import collector_paused
from ..io.columns import FrameColumns
from .single import (
    as_float64,
    check_quantities,
    checked_max_neighbors,
    compiled_errors,
    endless,
    needs_ase,
    no_end_error,
    pair_table,
    prepared,
    primitive_neighbor_list,
    singular,
    with_message,
)

__all__ = ["neighbor_list_batch"]


def neighbor_list_batch(quantities, images, *args, **kwargs):
    """Neighbor lists of many structures in one call: a sequence of
    ``ase.Atoms`` or ``brellix.io.FrameColumns`` (see
    ``neighbor_list_batch(quantities, images, cutoff, ...)`` below), or plain
    arrays: ``neighbor_list_batch(quantities, positions, cells, pbc, ptr,
    cutoff, self_interaction=False, *, numbers=None, n_threads=None,
    bothways=True, max_neighbors=None)``.

    Arrays: ``positions`` (N, 3) of all structures one after another,
    ``cells`` (B, 3, 3), ``pbc`` (B, 3), ``ptr`` (B + 1) the first atom of
    each structure and then N; ``cutoff`` a float, a dict of element pairs
    (with ``numbers`` (N,)) or a radius per atom (N,). The result is the
    concatenated dict (``i`` and ``j`` counted from the first atom,
    ``"structure"``, ``"first_atom"`` equal to ``ptr``); pairs never join two
    structures, and each structure's pairs, order and bits are those of its
    own ``primitive_neighbor_list`` call. float32 positions give float32
    ``d`` and ``D``: the pairs are searched in float64 (those of the float64
    search), then rounded.
    """
    if hasattr(images, "__array__") and not isinstance(images, FrameColumns):
        return _batch_of_arrays(quantities, images, *args, **kwargs)
    return _batch_of_images(quantities, images, *args, **kwargs)


def _batch_of_images(quantities, images, cutoff, self_interaction=False, max_nbins=1e6, *,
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
    images : sequence of ase.Atoms, or brellix.io.FrameColumns
        The structures. Frames held as columns are searched straight from
        their arrays, with no Atoms made, and always give the concatenated
        dict.
    cutoff : float, dict or sequence of (N,) arrays
        One cutoff of any kind for all: a float; a dict of element pairs; or
        a radius per atom, one array per structure (one array over all the
        atoms of frames held as columns).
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
    check_quantities(quantities)
    wanted = quantities if not concatenate else "".join(dict.fromkeys(quantities))
    if int(max_nbins) < 0:
        raise ValueError(f"max_nbins must not be negative, got {int(max_nbins)}")
    threads = thread_count(n_threads)
    options = dict(self_interaction=bool(self_interaction), bothways=bool(bothways),
                   max_neighbors=checked_max_neighbors(max_neighbors))
    if isinstance(images, FrameColumns):
        graph = _frames_batch("".join(dict.fromkeys(quantities)), images, cutoff, threads,
                              options)
        if graph is not None:
            return graph
        images = list(images)  # a cell beyond double range: as Atoms, through ASE
        concatenate = True
    radii = None
    if not isinstance(cutoff, dict) and not np.isscalar(cutoff):
        radii = [as_float64(r).reshape(-1) for r in cutoff]
        if len(radii) != len(images):
            raise ValueError(f"{len(radii)} radius arrays for {len(images)} structures")
    # Each structure checked as a single call checks it, named in the error.
    systems: list[tuple[Any, ...]] = []
    via_ase = False
    for k, atoms in enumerate(images):
        own = cutoff if radii is None else radii[k]
        try:
            pbc, cell, positions, det = prepared(atoms.pbc, atoms.cell.array, atoms.positions,
                                                  own, atoms.numbers, max_nbins, False)
            via_ase = via_ase or needs_ase(pbc, cell, det, positions, own, False)
        except Exception as err:
            raise with_message(err, f"images[{k}]: {err}") from None
        if radii is not None:
            systems.append((pbc, cell, positions, radii[k]))
        elif isinstance(cutoff, dict):
            systems.append((pbc, cell, positions, np.asarray(atoms.numbers, dtype=np.int64)))
        else:
            systems.append((pbc, cell, positions))
    if via_ase:  # a cell whose face distances leave double range: one by one
        results = _one_by_one(wanted, systems, cutoff, radii, threads, **options)
    else:
        form = (pair_table(cutoff) if isinstance(cutoff, dict) else
                float(cutoff) if radii is None else None)
        with compiled_errors():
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
    return _graph(wanted, arrays, counts, first)


def _graph(wanted, arrays, counts, first):
    """The concatenated form: i and j counted from the batch's first atom.
    The arrays are the search's own, fresh, so i and j are shifted in place:
    a graph of tens of millions of pairs then takes one temporary array of
    shifts, not two copies and two gathers."""
    counts = np.asarray(counts, dtype=np.int64)
    out = {"structure": np.repeat(np.arange(len(counts), dtype=np.int64), counts),
           "first_atom": first}
    shift = None
    for q, a in zip(wanted, arrays):
        if q in "ij":
            if shift is None:
                shift = np.repeat(first[:len(counts)], counts)
            a += shift
        out[q] = a
    return out


def _frames_batch(wanted, cols, cutoff, threads, options):
    """The concatenated graph of frames held as columns, without an Atoms;
    None when a cell leaves double range (ASE's own search must answer)."""
    # positions and cells of any real dtype, as neighbor_list takes them
    # (float64 ones without a copy)
    cell = as_float64(cols.cell)
    positions = as_float64(cols.positions)
    finite = np.isfinite(cell).all(axis=(1, 2))
    if not finite.all():
        bad = int(np.argmin(finite))
        raise np.linalg.LinAlgError(f"images[{bad}]: the cell has a non-finite entry")
    det = np.linalg.det(cell) if len(cell) else np.zeros(0)
    missing = np.flatnonzero(singular(det))
    if len(missing):  # cells with missing vectors, completed as ASE completes them
        cell = cell.copy()
        for frame in missing:
            cell[frame] = complete_cell(cell[frame])
        det = np.linalg.det(cell)
    radii = numbers = None
    if isinstance(cutoff, dict):
        form = pair_table(cutoff)
        numbers = cols.numbers
        reach = max((float(c) for c in cutoff.values()), default=0.0)
    elif np.isscalar(cutoff):
        form = float(cutoff)  # type: ignore[arg-type]
        reach = form
    else:
        form = None
        radii = as_float64(cutoff).reshape(-1)
        if len(radii) != len(cols.numbers):
            raise IndexError(f"a cutoff per atom of frames needs {len(cols.numbers)} radii, "
                             f"got {len(radii)}")
        reach = 2.0 * float(np.nanmax(radii)) if radii.size and not np.isnan(radii).all() \
            else 0.0
    # Face distances of every cell at once, by the single search's formulas.
    a, b, c = cell[:, 0], cell[:, 1], cell[:, 2]
    normals = [np.cross(b, c), np.cross(c, a), np.cross(a, b)]
    volume = np.abs(np.einsum("fk,fk->f", a, normals[0]))
    with np.errstate(divide="ignore", invalid="ignore"):
        h = np.stack([volume / np.linalg.norm(n, axis=1) for n in normals], axis=1)
    regular = (cols.natoms > 0) & ~singular(det)
    if not (np.isfinite(h[regular]) & (h[regular] > 0)).all():
        return None  # face distances beyond double range: ASE's own search
    no_end = regular[:, None] & cols.pbc & endless(reach, h)
    if no_end.any():
        k = int(np.flatnonzero(no_end.any(axis=1))[0])
        raise ValueError(f"images[{k}]: "
                         f"{no_end_error(reach, cell[k].tolist(), cols.pbc[k].tolist())}")
    # The compiled search gives the graph itself: i and j counted from each
    # frame's first atom, and each pair's frame.
    with compiled_errors():
        arrays, _, structure = _neighbors.neighbor_list_frames(
            cols.pbc, cell.reshape(-1, 3), positions, cols.offsets, form, radii=radii,
            numbers=numbers, quantities=wanted, n_threads=threads,
            ase_distance_test=radii is None and numbers is None, **options)
    return {"structure": structure, "first_atom": cols.offsets, **dict(zip(wanted, arrays))}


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


def _batch_of_arrays(quantities, positions, cells, pbc, ptr, cutoff, self_interaction=False, *,
                     numbers=None, n_threads=None, bothways=True, max_neighbors=None):
    """The concatenated graph of structures given as plain arrays, searched
    as frames held as columns are (the compiled frames entry)."""
    check_quantities(quantities)
    wanted = "".join(dict.fromkeys(quantities))
    options = dict(self_interaction=bool(self_interaction), bothways=bool(bothways),
                   max_neighbors=checked_max_neighbors(max_neighbors))
    threads = thread_count(n_threads)
    positions = np.asarray(positions)
    single = positions.dtype == np.float32
    frames = _array_frames(positions, cells, pbc, ptr, numbers, isinstance(cutoff, dict))
    try:
        graph = _frames_batch(wanted, frames, cutoff, threads, options)
        if graph is None:  # a cell beyond double range: each structure through ASE's search
            arrays, counts = _one_by_one(wanted, frames.systems(), cutoff,
                                         frames.radii(cutoff), threads, **options)
            graph = _graph(wanted, arrays, counts, frames.offsets)
    except Exception as err:
        named = re.match(r"images\[(\d+)\]: ", str(err))
        if named is None:
            raise
        raise with_message(err, f"structure {named[1]}: {str(err)[named.end():]}") from None
    if single:
        for q in "dD":
            if q in graph:
                graph[q] = graph[q].astype(np.float32)
    return graph


def _array_frames(positions, cells, pbc, ptr, numbers, by_pairs):
    """The arrays of a batch, checked, as the frames entry takes them."""
    positions = as_float64(positions)
    if positions.ndim != 2 or positions.shape[1] != 3:
        raise ValueError(f"positions must have shape (N, 3), got {positions.shape}")
    n = len(positions)
    cells = as_float64(cells)
    if cells.ndim != 3 or cells.shape[1:] != (3, 3):
        raise ValueError(f"cells must have shape (B, 3, 3), one cell per structure, "
                         f"got {cells.shape}")
    count = len(cells)
    pbc = np.asarray(pbc)
    if pbc.ndim != 2 or pbc.shape[1] != 3 or len(pbc) != count:
        where = (f"structure {len(pbc)} has no row" if pbc.ndim == 2 and pbc.shape[1] == 3
                 and len(pbc) < count else "one row of three per structure")
        raise ValueError(f"pbc must have shape ({count}, 3) for the {count} cells, "
                         f"got {pbc.shape} ({where})")
    ptr = np.asarray(ptr)
    if ptr.ndim != 1 or len(ptr) != count + 1:
        raise ValueError(f"ptr must have {count + 1} entries for the {count} cells (each "
                         f"structure's first atom, then the atom count), got shape {ptr.shape}")
    if ptr.dtype.kind not in "iu":
        raise TypeError(f"ptr must hold integers, got {ptr.dtype}")
    ptr = ptr.astype(np.int64)
    if ptr[0] != 0:
        raise ValueError(f"ptr[0] must be 0 (structure 0 starts at atom 0), got {ptr[0]}")
    steps = np.diff(ptr)
    if (steps < 0).any():
        k = int(np.argmax(steps < 0))
        raise ValueError(f"ptr must not decrease: structure {k} would start at atom {ptr[k]} "
                         f"and end at atom {ptr[k + 1]}")
    if ptr[-1] != n:
        raise ValueError(f"ptr must end at the {n} atoms of positions: structure {count - 1} "
                         f"ends at atom {ptr[-1]}")
    if numbers is not None:
        numbers = np.asarray(numbers)
        if numbers.shape != (n,):
            raise ValueError(f"numbers must have shape ({n},), one per atom, got {numbers.shape}")
        numbers = numbers.astype(np.int64, copy=False)
    elif by_pairs:
        raise ValueError("a cutoff per element pair needs the atomic numbers (numbers=)")

    def systems():
        return [(pbc[k].tolist(), cells[k], positions[a:b],
                 *(() if numbers is None else (numbers[a:b],)))
                for k, (a, b) in enumerate(zip(ptr, ptr[1:]))]

    def radii(cutoff):
        if isinstance(cutoff, dict) or np.isscalar(cutoff):
            return None
        return [r[a:b] for r in [as_float64(cutoff).reshape(-1)] for a, b in zip(ptr, ptr[1:])]

    # Without numbers, a length-N stand-in (no memory) for the radii's count check.
    return SimpleNamespace(positions=positions, cell=cells, pbc=pbc.astype(bool), offsets=ptr,
                           natoms=steps, systems=systems, radii=radii,
                           numbers=numbers if numbers is not None
                           else np.broadcast_to(np.int64(0), (n,)))
