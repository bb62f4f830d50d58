"""The neighbor-list functions of ``brellix.neighborlist`` (their public
home): checks as ASE makes them, then brellix's compiled search."""

from __future__ import annotations

import contextlib
import math
import re

import ase.neighborlist
import numpy as np
from ase.data import atomic_numbers
from ase.geometry import complete_cell

import brellix._neighbors as _neighbors

from ..arguments import thread_count, whole_number
from ..patches import ase_original

__all__ = ["primitive_neighbor_list", "neighbor_list"]

_QUANTITY_INDEX = {"i": 0, "j": 1, "d": 2, "D": 3, "S": 4}


def as_float64(array):
    """A float64 ndarray of the input, without a copy when it already is one."""
    return np.asarray(array, dtype=np.float64)


# Beyond this many offset steps along one periodic axis no search finishes.
MAX_EXTENT = 1e15
# A cell whose determinant is smaller than this in magnitude has a missing
# vector: ASE completes it for Cartesian positions; the search calls it singular.
SINGULAR_DET = 1e-15


def singular(det):
    """Whether a cell of determinant `det` (a float or an array of them) has a
    missing vector."""
    return np.abs(det) < SINGULAR_DET


def endless(reach, h):
    """Whether a periodic axis of face distance `h` cannot be searched to
    the cutoff `reach` (floats or arrays): the offsets along it would pass
    MAX_EXTENT steps, or never end. A NaN cutoff finds no pair and ends."""
    with np.errstate(divide="ignore", invalid="ignore"):
        return np.logical_not(np.divide(reach, h) <= MAX_EXTENT) & np.logical_not(np.isnan(reach))


def no_end_error(reach, cell, pbc) -> ValueError:
    """The error of a search with no finite answer (see `endless`)."""
    return ValueError(f"cutoff {reach!r} is too large for the periodic cell {cell} with pbc "
                      f"{pbc}: the list has no end or cannot be searched")


def _ase_primitive_neighbor_list():
    """ASE's own function, also while ``patch_ase()`` has replaced it."""
    return ase_original(ase.neighborlist, "primitive_neighbor_list")


def _face_distances(cell):
    """Distances between opposite faces, by the compiled search's formulas, in
    Python floats (a few microseconds, where NumPy's cross takes a hundred);
    NaN where a face has no area."""
    a, b, c = cell.tolist()

    def cross(f, g):
        return (f[1] * g[2] - f[2] * g[1], f[2] * g[0] - f[0] * g[2], f[0] * g[1] - f[1] * g[0])

    normals = (cross(b, c), cross(c, a), cross(a, b))
    volume = abs((a[0] * normals[0][0] + a[1] * normals[0][1]) + a[2] * normals[0][2])
    h = []
    for n in normals:
        norm = math.sqrt((n[0] * n[0] + n[1] * n[1]) + n[2] * n[2])
        h.append(volume / norm if norm > 0 else math.nan)
    return h


def _max_cutoff(cutoff):
    if isinstance(cutoff, dict):
        values = [float(c) for c in cutoff.values()]
        return max(values) if values else 0.0
    if np.isscalar(cutoff):
        # np.isscalar also admits str and complex; float() rejects them as ASE's call does.
        return float(cutoff)  # type: ignore[arg-type]
    radii = np.asarray(cutoff, dtype=np.float64)
    return 2.0 * float(np.nanmax(radii)) if radii.size and not np.isnan(radii).all() else 0.0


def check_arguments(positions, cell, cutoff, numbers, max_nbins):
    """Raise what ASE raises for ill-formed calls, where the compiled module
    would raise its internal error or read the arrays another way."""
    if cell.shape != (3, 3):
        raise ValueError(f"cell must be a 3 x 3 array, got shape {cell.shape}")
    if positions.ndim != 2:
        raise IndexError(f"positions must be an (N, 3) array, got shape {positions.shape}")
    if positions.shape[1] != 3:
        raise ValueError(f"positions must be an (N, 3) array, got shape {positions.shape}")
    if max_nbins < 0:
        raise ValueError(f"max_nbins must not be negative, got {max_nbins}")
    n = len(positions)
    if isinstance(cutoff, dict):
        if numbers is None:
            raise TypeError("a cutoff per pair of elements needs the atomic numbers (numbers=)")
        if np.ndim(numbers) != 1 or len(numbers) < n:
            raise ValueError(f"numbers must have one entry per atom ({n}), "
                             f"got shape {np.shape(numbers)}")
    elif not np.isscalar(cutoff):
        if np.ndim(cutoff) != 1:
            raise IndexError(f"a cutoff per atom must be one-dimensional, got shape "
                             f"{np.shape(cutoff)}")
        if len(cutoff) < n:
            raise IndexError(f"a cutoff per atom needs {n} radii, got {len(cutoff)}")
    if n and not np.isfinite(cell).all():
        raise np.linalg.LinAlgError("the cell has a non-finite entry")


def needs_ase(pbc, cell, det, positions, cutoff, scaled):
    """Whether ASE's own search must answer: a regular cell whose face
    distances leave double range. Raises where no finite list answers."""
    if len(positions) == 0:
        return False
    if not scaled and singular(det):
        return False  # the compiled search raises its singular-cell error
    h = _face_distances(cell)
    if not all(math.isfinite(x) and x > 0 for x in h):
        # Regular once scaled by a power of two: the range, not the cell, failed.
        scale = np.ldexp(1.0, -int(np.frexp(np.abs(cell).max())[1]))
        return bool(np.linalg.det(cell * scale) != 0.0)
    largest = _max_cutoff(cutoff)
    for k in range(3):
        if pbc[k] and endless(largest, h[k]):
            raise no_end_error(largest, cell.tolist(), list(pbc))
    return False


def _half_list(i, j, S):
    """Which pairs a half list keeps: i < j, or for i == j the shift whose
    first non-zero component is positive (and the zero shift)."""
    first = np.where(S[:, 0] != 0, S[:, 0], np.where(S[:, 1] != 0, S[:, 1], S[:, 2]))
    return (i < j) | ((i == j) & (first >= 0))


def _ase_search(quantities, pbc, cell, positions, cutoff, numbers, self_interaction,
                use_scaled_positions, max_nbins, bothways, max_neighbors):
    """ASE's own search, for the cells whose face distances leave double range."""
    search = _ase_primitive_neighbor_list()
    options = dict(numbers=numbers, self_interaction=self_interaction,
                   use_scaled_positions=use_scaled_positions, max_nbins=max_nbins)
    if bothways and max_neighbors is None:
        return search(quantities, pbc, cell, positions, cutoff, **options)
    i, j, d, S, *values = search("ijdS" + quantities, pbc, cell, positions, cutoff, **options)
    keep = np.ones(len(i), dtype=bool) if bothways else _half_list(i, j, S)
    order = np.flatnonzero(keep)
    if max_neighbors is not None:  # the nearest of each i, ties in list order
        order = order[np.lexsort((order, d[order], i[order]))]
        rank = np.arange(len(order)) - np.searchsorted(i[order], i[order])
        order = order[rank < max_neighbors]
    values = [v[order] for v in values]
    return values[0] if len(values) == 1 else tuple(values)


def checked_max_neighbors(max_neighbors):
    """None, or an int from 0 to 2**63 - 1 (anything operator.index takes,
    but not a bool), as n_threads is checked."""
    if max_neighbors is None:
        return None
    k = whole_number(max_neighbors, "max_neighbors")
    if k < 0:
        raise ValueError(f"max_neighbors must be 0 or more, got {k}")
    if k > 2**63 - 1:
        raise ValueError(f"max_neighbors must be at most 9223372036854775807, got {k}")
    return k


def check_quantities(quantities):
    for q in quantities:
        if q not in _QUANTITY_INDEX:
            raise ValueError("Unsupported quantity specified.")


def prepared(pbc, cell, positions, cutoff, numbers, max_nbins, use_scaled_positions):
    """(pbc, cell, positions, det) as the compiled search takes them, checked
    as ASE checks them; a cell with missing vectors (Cartesian positions) is
    completed as ASE completes it."""
    pbc = [bool(p) for p in np.broadcast_to(pbc, 3)]
    cell = as_float64(cell)
    positions = as_float64(positions)
    check_arguments(positions, cell, cutoff, numbers, int(max_nbins))
    det = float(np.linalg.det(cell)) if len(positions) else 0.0
    if not use_scaled_positions and len(positions) and singular(det):
        # ASE accepts cells with missing vectors; fill them in orthogonally, as
        # ase.Atoms.get_cell(complete=True) does (positions stay Cartesian).
        cell = as_float64(complete_cell(cell))
        det = float(np.linalg.det(cell))
    return pbc, cell, positions, det


_SINGULAR = "Cell matrix is singular"


@contextlib.contextmanager
def compiled_errors():
    """The compiled search's errors with ASE's classes: a singular cell is
    numpy's LinAlgError (a ValueError, as ASE raises it); a batch's
    "systems[k]" is the caller's "images[k]"."""
    try:
        yield
    except Exception as err:
        message = str(err)
        batch = re.match(r"systems(\[\d+\]: )", message)
        if batch:
            message = "images" + message[len("systems"):]
        singular = message.partition(": ")[2] if batch else message
        if singular.startswith(_SINGULAR):
            raise np.linalg.LinAlgError(message) from None
        if batch:
            raise with_message(err, message) from None
        raise


def with_message(err, message):
    """An exception of err's class with another message."""
    try:
        return type(err)(message)
    except Exception:
        return err


def pair_table(cutoff):
    zi = [_atomic_number(a) for a, _ in cutoff]
    zj = [_atomic_number(b) for _, b in cutoff]
    return zi, zj, [float(c) for c in cutoff.values()]


def _atomic_number(key):
    if isinstance(key, str):
        return atomic_numbers[key]
    return int(key)


def primitive_neighbor_list(quantities, pbc, cell, positions, cutoff, numbers=None,
                            self_interaction=False, use_scaled_positions=False, max_nbins=1e6,
                            *, n_threads=None, bothways=True, max_neighbors=None):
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
        Checked as ASE checks it (not negative), but it does not change the
        search: bins are at least the cutoff wide and at most 8 per atom,
        and only the occupied ones are stored, so memory stays linear in
        the atoms. The pairs, and their order within one ``i``, depend on
        the system alone.
    n_threads : int, optional
        Threads to search with (keyword only), an int from 1 to 4096 (a
        str, float or bool raises ``TypeError``). By default, up to
        ``BRELLIX_NUM_THREADS``, else up to the cores this process may use,
        and fewer where the search has too few pairs for more threads to
        pay (about ten thousand pairs a thread). The result (pairs,
        order and bits) is the same for every count.
    bothways : bool
        Every pair from both ends, (i, j, S) and (j, i, -S) (keyword only).
        ``False`` gives a half list, each pair once: the one with ``i < j``,
        and for an atom and its own periodic image (``i == j``) the one
        whose first non-zero component of ``S`` is positive. The kept pairs
        are in the order of the full list.
    max_neighbors : int, optional
        Keep for each ``i`` only its ``max_neighbors`` nearest pairs within
        the cutoff (keyword only), ordered by distance, ties in the order
        of the full list; the other pairs are dropped as they are found.
        An int from 0 to 2**63 - 1 (a bool, float or str raises
        ``TypeError``, a value out of range ``ValueError``).

    Returns
    -------
    numpy.ndarray or tuple of numpy.ndarray
        One array per character of ``quantities`` (a single array for a
        single character): int64 ``i``, ``j`` and (n, 3) ``S``, float64 ``d``
        and (n, 3) ``D``.
    """
    check_quantities(quantities)
    threads = thread_count(n_threads)
    use_scaled_positions = bool(use_scaled_positions)
    pbc, cell, positions, det = prepared(pbc, cell, positions, cutoff, numbers, max_nbins,
                                          use_scaled_positions)
    self_interaction = bool(self_interaction)
    if needs_ase(pbc, cell, det, positions, cutoff, use_scaled_positions):
        return _ase_search(quantities, pbc, cell, positions, cutoff, numbers, self_interaction,
                           use_scaled_positions, int(max_nbins), bool(bothways),
                           checked_max_neighbors(max_neighbors))
    # The compiled search's own bin rule (8 bins per atom at most) in place
    # of max_nbins: only occupied bins are stored, so no cap on memory is
    # needed, and the order of the pairs then depends on the system alone.
    common = dict(quantities=quantities, self_interaction=self_interaction,
                  use_scaled_positions=use_scaled_positions, n_threads=threads,
                  threads_by_work=n_threads is None, bothways=bool(bothways),
                  max_neighbors=checked_max_neighbors(max_neighbors))
    with compiled_errors():
        if isinstance(cutoff, dict):
            zi, zj, cuts = pair_table(cutoff)
            values = _neighbors.neighbor_list_pairs(pbc, cell, positions,
                                                    np.asarray(numbers, dtype=np.int64), zi, zj,
                                                    cuts, **common)
        elif np.isscalar(cutoff):
            # ASE keeps d < cutoff; the compiled test alone is d**2 < cutoff**2
            values = _neighbors.neighbor_list(pbc, cell, positions,
                                              float(cutoff),  # type: ignore[arg-type]
                                              ase_distance_test=True, **common)
        else:
            values = _neighbors.neighbor_list_radii(pbc, cell, positions,
                                                    as_float64(cutoff).reshape(-1), **common)
    return values[0] if len(values) == 1 else values


def neighbor_list(quantities, a, cutoff, self_interaction=False, max_nbins=1e6, *,
                  n_threads=None, bothways=True, max_neighbors=None):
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
        As in ``primitive_neighbor_list``: checked, without effect on the
        search.
    n_threads, bothways, max_neighbors : optional
        As in ``primitive_neighbor_list``.

    Returns
    -------
    numpy.ndarray or tuple of numpy.ndarray
        As in ``primitive_neighbor_list``.
    """
    return primitive_neighbor_list(quantities, a.pbc, a.get_cell(complete=True), a.positions,
                                   cutoff, numbers=a.numbers, self_interaction=self_interaction,
                                   max_nbins=max_nbins, n_threads=n_threads, bothways=bothways,
                                   max_neighbors=max_neighbors)
