"""The order in which ASE's ``primitive_neighbor_list`` returns its pairs,
for code whose sums over the pairs must give ASE's bits (ASE's calculators
under ``patch_ase()``, ``NewPrimitiveNeighborList``).

ASE bins the atoms, lists every candidate pair of neighboring bins in a
fixed loop order (bin offsets dz, dy, dx; bins in linear order; the slots
of both bins), drops the self pairs and the pairs across open boundaries,
and groups the candidates by first atom with NumPy's default (unstable)
argsort; the distance test then keeps the pairs in that order. The order
of one atom's pairs therefore depends on the whole candidate array. It is
rebuilt here, without distances: the same bins, the same candidate array
of first atoms (as int64, as ASE's), sorted by the same NumPy call, and
each of brellix's pairs (the same set as ASE's) placed at its candidate's
rank.
"""

from __future__ import annotations

import numpy as np
from ase.geometry import complete_cell

from .single import primitive_neighbor_list

# Limits of the rebuilt order's memory: (bin offset, atom) groups of
# candidates, and candidates (three arrays of 8 bytes each: 2.4 GB at the
# limit). Beyond either, ASE's own search needs minutes and several times
# that memory; such a list, and one with non-finite positions, keeps
# brellix's order.
_MAX_CANDIDATE_GROUPS = 2e7
_MAX_CANDIDATES = 1e8


def _max_cutoff(cutoff) -> float:
    if isinstance(cutoff, dict):
        return float(max(cutoff.values()))
    if np.isscalar(cutoff):
        return float(cutoff)  # type: ignore[arg-type]
    return float(2 * np.max(np.asarray(cutoff)))


def _bins(pbc, cell, positions, cutoff, use_scaled_positions, max_nbins):
    """Bins per axis, bin reach per axis, each atom's bin (per axis) and
    cell shift, as ASE computes them."""
    face = np.array([1 / x if x > 0 else 1 for x in np.linalg.norm(np.linalg.pinv(cell).T,
                                                                     axis=1)])
    bin_size = max(_max_cutoff(cutoff), 3)
    nbins_c = np.maximum((face / bin_size).astype(int), [1, 1, 1])
    while np.prod(nbins_c) > max_nbins:
        nbins_c = np.maximum(nbins_c // 2, [1, 1, 1])
    reach = np.ceil(bin_size * nbins_c / face).astype(int)
    for c in range(3):
        if nbins_c[c] == 1 and not pbc[c]:
            reach[c] = 0
    if use_scaled_positions:
        scaled = positions
    else:
        scaled = np.linalg.solve(complete_cell(cell).T, positions.T).T
    bin_ic = np.floor(scaled * nbins_c).astype(int)
    shift_ic = np.zeros_like(bin_ic)
    for c in range(3):
        if pbc[c]:
            shift_ic[:, c], bin_ic[:, c] = divmod(bin_ic[:, c], nbins_c[c])
        else:
            bin_ic[:, c] = np.clip(bin_ic[:, c], 0, nbins_c[c] - 1)
    return nbins_c, reach, bin_ic, shift_ic


def ase_pair_order(i, j, S, pbc, cell, positions, cutoff, self_interaction=False,
                   use_scaled_positions=False, max_nbins=1e6):
    """The permutation that puts the pairs (i, j, S), the whole list ASE's
    primitive_neighbor_list gives for these arguments, in ASE's order."""
    if len(i) == 0:
        return np.arange(0)
    pbc = np.asarray(pbc, dtype=bool).reshape(3)
    cell = np.asarray(cell, dtype=np.float64)
    positions = np.asarray(positions, dtype=np.float64)
    if not (np.isfinite(positions).all() and np.isfinite(cell).all()):
        return np.arange(len(i))
    with np.errstate(all="ignore"):
        nbins_c, reach, bin_ic, shift_ic = _bins(pbc, cell, positions, cutoff,
                                                  use_scaled_positions, max_nbins)
    loop_count = float(np.prod(2.0 * reach + 1))
    if not loop_count * len(positions) <= _MAX_CANDIDATE_GROUPS:
        return np.arange(len(i))  # no list ASE would finish: brellix's order
    nbins = int(np.prod(nbins_c))
    bin_i = bin_ic[:, 0] + nbins_c[0] * (bin_ic[:, 1] + nbins_c[1] * bin_ic[:, 2])
    by_bin = np.argsort(bin_i)  # ASE's sort: the atoms of each bin in its slot order
    position = np.empty_like(by_bin)
    position[by_bin] = np.arange(len(by_bin))
    counts = np.bincount(bin_i, minlength=nbins)
    starts = np.concatenate(([0], np.cumsum(counts)[:-1]))
    bx, by, bz = np.unravel_index(np.arange(nbins), tuple(nbins_c), order="F")
    atom_bin = bin_i[by_bin]
    # Candidates per (bin offset, atom in slot order): the atoms of the
    # neighbor bin, none where the offset crosses an open boundary, the
    # atom itself left out at offset 0 without self-interaction.
    loops = [(dx, dy, dz) for dz in range(-reach[2], reach[2] + 1)
             for dy in range(-reach[1], reach[1] + 1) for dx in range(-reach[0], reach[0] + 1)]
    partners = np.empty((len(loops), len(by_bin)), dtype=np.int64)
    for k, (dx, dy, dz) in enumerate(loops):
        sx, nx = np.divmod(bx + dx, nbins_c[0])
        sy, ny = np.divmod(by + dy, nbins_c[1])
        sz, nz = np.divmod(bz + dz, nbins_c[2])
        per_bin = counts[nx + nbins_c[0] * (ny + nbins_c[1] * nz)]
        for c, shift in enumerate((sx, sy, sz)):
            if not pbc[c]:
                per_bin = np.where(shift == 0, per_bin, 0)
        partners[k] = per_bin[atom_bin]
        if (dx, dy, dz) == (0, 0, 0) and not self_interaction:
            partners[k] -= 1
    if partners.sum() > _MAX_CANDIDATES:
        return np.arange(len(i))
    first = np.repeat(np.tile(by_bin.astype(np.int64), len(loops)), partners.ravel())
    rank = np.empty(len(first), dtype=np.int64)
    rank[np.argsort(first)] = np.arange(len(first))  # ASE's sort, on ASE's array
    group_start = (np.cumsum(partners.ravel()) - partners.ravel()).reshape(partners.shape)

    # each pair's candidate: its bin offset, its first atom's group, the
    # second atom's slot
    j_bin = bin_ic[j]
    offset = (S - shift_ic[i] + shift_ic[j]) * nbins_c + j_bin - bin_ic[i]
    width = 2 * reach + 1
    loop = ((offset[:, 2] + reach[2]) * width[1] + offset[:, 1] + reach[1]) * width[0] + \
        offset[:, 0] + reach[0]
    slot = position[j] - starts[bin_i[j]]
    if not self_interaction:
        own = position[i] - starts[bin_i[i]]
        slot = slot - ((offset == 0).all(axis=1) & (slot > own))
    found = group_start[loop, position[i]] + slot
    if not (first[found] == i).all():
        raise RuntimeError("a pair is not among ASE's candidates")  # cannot happen
    return np.argsort(rank[found], kind="stable")


def _as_tuple(result, quantities):
    return (result,) if len(quantities) == 1 else tuple(result)


def primitive_neighbor_list_in_ase_order(quantities, pbc, cell, positions, cutoff, numbers=None,
                                         self_interaction=False, use_scaled_positions=False,
                                         max_nbins=1e6):
    """ASE's ``primitive_neighbor_list``, searched by brellix, the pairs in
    ASE's order: what ``patch_ase()`` installs, so that ASE's own code that
    sums over the pairs (``neighbor_list``, Morse) gives ASE's bits."""
    extra = "".join(q for q in "ijS" if q not in quantities)
    result = _as_tuple(primitive_neighbor_list(quantities + extra, pbc, cell, positions, cutoff,
                                               numbers=numbers, self_interaction=self_interaction,
                                               use_scaled_positions=use_scaled_positions,
                                               max_nbins=max_nbins), quantities + extra)
    named = dict(zip(quantities + extra, result))
    order = ase_pair_order(named["i"], named["j"], named["S"], pbc, cell, positions, cutoff,
                           self_interaction, use_scaled_positions, max_nbins)
    wanted = [named[q][order] for q in quantities]
    return wanted[0] if len(wanted) == 1 else tuple(wanted)


def neighbor_list_in_ase_order(quantities, a, cutoff, self_interaction=False, max_nbins=1e6):
    """ASE's ``neighbor_list`` over ``primitive_neighbor_list_in_ase_order``."""
    return primitive_neighbor_list_in_ase_order(quantities, a.pbc, a.get_cell(complete=True),
                                                a.positions, cutoff, numbers=a.numbers,
                                                self_interaction=self_interaction,
                                                max_nbins=max_nbins)
