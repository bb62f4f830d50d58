"""Attribute-by-attribute comparison of Atoms read by brellix and by ASE."""

import struct

import numpy as np


def same_value(x, y, where):
    assert type(x) is type(y), (where, type(x), type(y), x, y)
    if isinstance(x, np.ndarray):
        assert (x.dtype, x.shape) == (y.dtype, y.shape), where
        if x.dtype == np.float64:  # bit for bit, NaN and -0.0 included
            assert np.array_equal(x.view(np.uint64), y.view(np.uint64)), where
        else:
            assert np.array_equal(x, y), where
    elif isinstance(x, (float, np.floating)):  # bit for bit, NaN and -0.0 included
        assert struct.pack("<d", x) == struct.pack("<d", y), (where, x, y)
    elif isinstance(x, (list, tuple)):
        assert len(x) == len(y), where
        for k, (a, b) in enumerate(zip(x, y)):
            same_value(a, b, f"{where}[{k}]")
    elif isinstance(x, dict):
        same_dict(x, y, where)
    else:
        assert x == y, (where, x, y)


def same_dict(x: dict, y: dict, where):
    assert list(x) == list(y), (where, list(x), list(y))
    for key in x:
        same_value(x[key], y[key], f"{where}[{key!r}]")


def same_atoms(ours, theirs, where="atoms"):
    """Everything ASE's reader sets: arrays, cell, pbc, info, constraints and
    calculator results, with types."""
    same_dict(ours.arrays, theirs.arrays, f"{where}.arrays")
    same_value(ours.cell.array, theirs.cell.array, f"{where}.cell")
    same_value(ours.pbc, theirs.pbc, f"{where}.pbc")
    same_value(ours.get_celldisp(), theirs.get_celldisp(), f"{where}.celldisp")
    same_dict(ours.info, theirs.info, f"{where}.info")
    assert [type(c) for c in ours.constraints] == [type(c) for c in theirs.constraints], where
    for k, (a, b) in enumerate(zip(ours.constraints, theirs.constraints)):
        assert a.todict() == b.todict() or str(a.todict()) == str(b.todict()), (where, k)
    assert type(ours.calc) is type(theirs.calc), where
    if theirs.calc is not None:
        same_dict(ours.calc.results, theirs.calc.results, f"{where}.calc.results")
        calc_atoms_ours, calc_atoms_theirs = ours.calc.atoms, theirs.calc.atoms
        same_dict(calc_atoms_ours.arrays, calc_atoms_theirs.arrays, f"{where}.calc.atoms.arrays")
        same_value(calc_atoms_ours.cell.array, calc_atoms_theirs.cell.array, f"{where}.calc.cell")
        same_value(calc_atoms_ours.pbc, calc_atoms_theirs.pbc, f"{where}.calc.pbc")
        same_dict(calc_atoms_ours.info, calc_atoms_theirs.info, f"{where}.calc.atoms.info")
        assert list(vars(ours.calc)) == list(vars(theirs.calc)), where
