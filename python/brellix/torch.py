"""Neighbor lists of CPU tensors, with gradients (``pip install brellix[torch]``).

``neighbor_list(positions, cell, pbc, cutoff)`` finds the pairs with
brellix's compiled search, on NumPy views of the tensors' memory (no copy
where NumPy can share it). The search also gives the distance vectors
``D = positions[j] - positions[i] + S @ cell``; a small autograd function
carries their gradients to the positions (forces) and to the cell (strain
derivatives, stress) by that formula, and the distances ``d`` are their
lengths, taken in torch. The pairs themselves are integers: no gradient
flows through the choice of pairs.

This module is plain Python over the compiled search; nothing of brellix is
built against torch, and ``import brellix`` never imports torch.
"""

from __future__ import annotations

import numpy as np
import torch

from .neighbors.batch import neighbor_list_batch
from .neighbors.single import primitive_neighbor_list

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
    vectors = "d" in quantities or "D" in quantities
    asked = "ijSD" if vectors else "ijS"
    if ptr is None:
        i, j, S, *D = primitive_neighbor_list(asked, pbc_np, cell_np,
                                              pos_np.astype(np.float64, copy=False), cutoff,
                                              self_interaction=self_interaction,
                                              max_neighbors=max_neighbors)
        structure = None
    else:
        graph = neighbor_list_batch(asked, pos_np, cell_np, pbc_np, _plain(ptr), cutoff,
                                    self_interaction=self_interaction,
                                    max_neighbors=max_neighbors)
        i, j, S, structure = graph["i"], graph["j"], graph["S"], graph["structure"]
        D = [graph["D"]] if vectors else []
    edge_index = torch.from_numpy(np.stack([i, j]))
    shifts = torch.from_numpy(S)
    out = {}
    if "i" in quantities or "j" in quantities:
        out["edge_index"] = edge_index
    if "S" in quantities:
        out["shifts"] = shifts
    if vectors:
        owner = None if structure is None else torch.from_numpy(structure)
        if positions.requires_grad or cell.requires_grad:
            values = _PairVectors.apply(positions, cell, D[0], edge_index, shifts, owner)
        else:
            values = torch.from_numpy(D[0]).to(positions.dtype)
        if "D" in quantities:
            out["D"] = values
        if "d" in quantities:
            out["d"] = torch.linalg.vector_norm(values, dim=1)
    if structure is not None:
        out["structure"] = torch.from_numpy(structure)
    return out


class _PairVectors(torch.autograd.Function):
    """The pairs' vectors D = positions[j] - positions[i] + S @ cell (of the
    pair's structure), as the compiled search computed them, with their
    gradients: D is linear in the positions and the cell, so a gradient
    g of D gives +g to atom j, -g to atom i and the outer product S g to
    the cell. The backward is made of differentiable operations on g, so
    that forces can be differentiated again (training on forces)."""

    @staticmethod
    def forward(ctx, positions, cell, vectors, edge_index, shifts, structure):
        # `vectors`: the search's NumPy array of D, made a tensor here (a new
        # output, not an input returned)
        ctx.save_for_backward(edge_index, shifts, structure)
        ctx.shapes = (positions.shape, cell.shape)
        return torch.from_numpy(vectors).to(positions.dtype)

    @staticmethod
    def backward(ctx, grad):
        edge_index, shifts, structure = ctx.saved_tensors
        positions_shape, cell_shape = ctx.shapes
        to_positions = to_cell = None
        if ctx.needs_input_grad[0]:
            # scatter_add over rows of three: much faster on the CPU than index_add
            to_j = edge_index[1].unsqueeze(1).expand(-1, 3)
            to_i = edge_index[0].unsqueeze(1).expand(-1, 3)
            to_positions = grad.new_zeros(positions_shape).scatter_add(0, to_j, grad) \
                .scatter_add(0, to_i, -grad)
        if ctx.needs_input_grad[1]:
            outer = shifts.to(grad.dtype)[:, :, None] * grad[:, None, :]
            to_cell = outer.sum(0) if structure is None else \
                grad.new_zeros(cell_shape).index_add(0, structure, outer)
        return to_positions, to_cell, None, None, None, None


def _plain(value):
    """A tensor's NumPy view, anything else as it is."""
    if isinstance(value, torch.Tensor):
        return value.detach().cpu().numpy()
    return value
