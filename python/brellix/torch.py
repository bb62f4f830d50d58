"""Neighbor lists of CPU tensors, with gradients (``pip install brellix[torch]``).

``neighbor_list(positions, cell, pbc, cutoff)`` finds the pairs with
brellix's compiled search, on NumPy views of the tensors' memory (no copy
where NumPy can share it), and computes the distance vectors ``D`` and
distances ``d`` in torch from ``positions``, ``cell`` and the integer cell
shifts, so that autograd carries gradients to the positions (forces) and to
the cell (strain derivatives, stress). The pairs themselves are integers:
no gradient flows through the choice of pairs.

This module is plain Python over the compiled search; nothing of brellix is
built against torch, and ``import brellix`` never imports torch.
"""

from __future__ import annotations

import numpy as np
import torch

from .neighborlist import neighbor_list_batch, primitive_neighbor_list

__all__ = ["neighbor_list"]

_QUANTITIES = "ijSdD"


def neighbor_list(positions, cell, pbc, cutoff, *, ptr=None, quantities="ijSdD",
                  self_interaction=False, max_neighbors=None):
    """The neighbor list of one structure, or of a batch, as tensors.

    Parameters
    ----------
    positions : torch.Tensor (N, 3), float32 or float64, on the CPU
        Cartesian positions (of all structures one after another with
        ``ptr``).
    cell : torch.Tensor (3, 3), or (B, 3, 3) with ``ptr``
        The cell vectors as rows; the same dtype as ``positions``.
    pbc : bool, sequence of three bools, or (B, 3) with ``ptr``
        Periodic boundary conditions along the cell vectors.
    cutoff : float
        Pairs closer than ``cutoff`` are found (``d < cutoff``, as ASE).
    ptr : torch.Tensor or array (B + 1,) of int, optional
        A batch: structure ``b`` is atoms ``ptr[b]`` to ``ptr[b + 1]``.
        Pairs never join two structures.
    quantities : str
        Letters of "ijSdD": "i" or "j" give ``edge_index``, "S"
        ``shifts``, "d" and "D" the distances and distance vectors.
    self_interaction, max_neighbors
        As in ``brellix.neighborlist.primitive_neighbor_list`` (the pairs
        are chosen in float64, on the positions as given).

    Returns
    -------
    dict of torch.Tensor
        ``edge_index`` int64 (2, E): the atoms i (row 0) and j (row 1) of
        each pair, counted from the first atom; ``shifts`` int64 (E, 3): the
        cell shift S of each pair; ``D`` (E, 3) = positions[j] -
        positions[i] + S @ cell (of the pair's structure); ``d`` (E,) its
        length; ``D`` and ``d`` in the dtype of ``positions``, with
        gradients. With ``ptr``, also ``structure`` int64 (E,): the
        structure of each pair.
    """
    if not isinstance(quantities, str) or not quantities or \
            any(q not in _QUANTITIES for q in quantities):
        raise ValueError(f"quantities must be letters of {_QUANTITIES!r}, got {quantities!r}")
    if not isinstance(positions, torch.Tensor) or not isinstance(cell, torch.Tensor):
        raise TypeError("positions and cell must be torch tensors")
    for name, tensor in (("positions", positions), ("cell", cell)):
        if tensor.device.type != "cpu":
            raise ValueError(f"{name} must be on the CPU, got a tensor on {tensor.device}")
        if tensor.dtype not in (torch.float32, torch.float64):
            raise TypeError(f"{name} must be float32 or float64, got {tensor.dtype}")
    if cell.dtype != positions.dtype:
        raise TypeError(f"cell must have the dtype of positions ({positions.dtype}), "
                        f"got {cell.dtype}")
    # NumPy views of the tensors' memory (float32 positions are widened by
    # the search itself, which decides pairs in float64).
    pos_np = positions.detach().numpy()
    cell_np = cell.detach().numpy().astype(np.float64, copy=False)
    pbc_np = _plain(pbc)
    if ptr is None:
        i, j, S = primitive_neighbor_list("ijS", pbc_np, cell_np, pos_np.astype(np.float64,
                                          copy=False), cutoff, self_interaction=self_interaction,
                                          max_neighbors=max_neighbors)
        structure = None
    else:
        graph = neighbor_list_batch("ijS", pos_np, cell_np, pbc_np, _plain(ptr), cutoff,
                                    self_interaction=self_interaction,
                                    max_neighbors=max_neighbors)
        i, j, S, structure = graph["i"], graph["j"], graph["S"], graph["structure"]
    edge_index = torch.from_numpy(np.stack([i, j]))
    shifts = torch.from_numpy(S)
    out = {}
    if "i" in quantities or "j" in quantities:
        out["edge_index"] = edge_index
    if "S" in quantities:
        out["shifts"] = shifts
    if "d" in quantities or "D" in quantities:
        src, dst = edge_index[0], edge_index[1]
        offsets = shifts.to(positions.dtype)
        rows = cell if structure is None else cell[torch.from_numpy(structure)]
        # S @ cell summed in one fixed order, so that a structure of a batch
        # gets the bits of its own call.
        image = (offsets[:, 0:1] * rows[..., 0, :] + offsets[:, 1:2] * rows[..., 1, :]
                 + offsets[:, 2:3] * rows[..., 2, :])
        D = positions[dst] - positions[src] + image
        if "D" in quantities:
            out["D"] = D
        if "d" in quantities:
            out["d"] = torch.linalg.vector_norm(D, dim=1)
    if structure is not None:
        out["structure"] = torch.from_numpy(structure)
    return out


def _plain(value):
    """A tensor's NumPy view, anything else as it is."""
    if isinstance(value, torch.Tensor):
        return value.detach().cpu().numpy()
    return value
